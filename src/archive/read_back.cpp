// Reads a written archive back and compares it with what the writer planned.
#include "archive/read_back.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/thread.h"

namespace ordwick {

namespace {

Status integrity(const char* message) {
    return fail(WriterErrorKind::Integrity, message);
}

Status read_at(const File& file, MutableByteSpan buffer, uint64_t offset) {
    auto read = file.read_exact_at(buffer, offset);
    if (!read)
        return std::unexpected(io_error(read.error()));
    return {};
}

Result<Digest> hash_range(const File& file, uint64_t offset, uint64_t length,
                          const WriterOptions& options) {
    Sha256 hash;
    OW_TRY(hash_file_range(file, offset, length, hash, options));
    return hash.finish();
}

// Reads consecutive ranges through a large buffer in two halves and computes
// their CRC-32C straight from it. While the CRC runs over one half, a helper
// thread named "tq-read-back" reads the bytes that follow into the other half.
// A jump that stays inside the buffered window (the zero padding between
// payloads) reuses the buffer; any other jump, or a read ahead that did not
// reach the wanted offset, reads afresh at the new offset.
class SequentialReader {
  public:
    explicit SequentialReader(const File& file) : file_(file), buffer_(kReadBackBufferBytes) {}
    ~SequentialReader() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    SequentialReader(const SequentialReader&) = delete;
    SequentialReader& operator=(const SequentialReader&) = delete;

    Result<uint32_t> crc(uint64_t offset, uint64_t length) {
        uint32_t crc = 0;
        for (uint64_t done = 0; done < length;) {
            const uint64_t at = offset + done;
            if (!holds(current_, at) && !take_read_ahead(at)) {
                auto n = file_.read_at(half(current_), at);
                if (!n)
                    return std::unexpected(io_error(n.error()));
                if (*n == 0)
                    return std::unexpected(io_error(IoError::unexpected_eof()));
                window_[current_] = Window{at, *n};
                start_read_ahead();
            }
            const Window& w = window_[current_];
            const size_t from = static_cast<size_t>(at - w.start);
            const size_t take =
                static_cast<size_t>(std::min<uint64_t>(w.filled - from, length - done));
            crc = crc32c_extend(crc, ByteSpan(half(current_).data() + from, take));
            done += take;
        }
        return crc;
    }

  private:
    struct Window {
        uint64_t start = 0;
        size_t filled = 0;
    };
    static constexpr size_t kHalf = kReadBackBufferBytes / 2;

    MutableByteSpan half(size_t h) { return MutableByteSpan(buffer_.data() + h * kHalf, kHalf); }
    bool holds(size_t h, uint64_t at) const {
        return at >= window_[h].start && at < window_[h].start + window_[h].filled;
    }

    // Asks the helper to read the bytes after the current half into the other.
    void start_read_ahead() {
        if (!thread_.joinable() && !thread_failed_) {
            auto started = Thread::start("tq-read-back", 0, [this] { read_ahead_loop(); });
            if (started)
                thread_ = std::move(*started);
            else
                thread_failed_ = true;
        }
        if (!thread_.joinable())
            return;
        const Window& w = window_[current_];
        std::lock_guard lock(mutex_);
        ahead_offset_ = w.start + w.filled;
        window_[current_ ^ 1] = Window{};
        busy_ = true;
        changed_.notify_all();
    }
    // Waits for the read ahead; when it holds `at` its half becomes current and
    // the next read ahead starts. A failed or short read ahead is not used.
    bool take_read_ahead(uint64_t at) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !busy_; });
        }
        if (!holds(current_ ^ 1, at))
            return false;
        current_ ^= 1;
        start_read_ahead();
        return true;
    }
    void read_ahead_loop() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [&] { return busy_ || stopping_; });
            if (!busy_)
                return;
            const uint64_t offset = ahead_offset_;
            const MutableByteSpan into = half(current_ ^ 1);
            lock.unlock();
            auto n = file_.read_at(into, offset);
            lock.lock();
            if (n && *n > 0)
                window_[current_ ^ 1] = Window{offset, *n};
            busy_ = false;
            changed_.notify_all();
        }
    }

    const File& file_;
    Bytes buffer_;
    Window window_[2];
    size_t current_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t ahead_offset_ = 0;
    bool busy_ = false;  // a read ahead is under way; the other half is the helper's
    bool stopping_ = false;
    bool thread_failed_ = false;
    Thread thread_;
};

// Adds to the done counter whatever of share × read / total is not yet added.
class ShareProgress {
  public:
    ShareProgress(const WriterOptions& options, uint64_t share, uint64_t total)
        : progress_(options.progress.get()), share_(share), total_(total) {}

    void reached(uint64_t read) {
        uint64_t target =
            total_ == 0
                ? share_
                : static_cast<uint64_t>(static_cast<unsigned __int128>(share_) * read / total_);
        advance_to(target);
    }
    void finish() { advance_to(share_); }

  private:
    void advance_to(uint64_t target) {
        if (target > added_) {
            if (progress_)
                add_progress_done(*progress_, target - added_);
            added_ = target;
        }
    }
    ProgressState* progress_;
    uint64_t share_;
    uint64_t total_;
    uint64_t added_ = 0;
};

Status verify_block_payloads(const File& output, std::span<const BlockRecord> blocks,
                             std::span<const uint32_t> payload_crcs, const WriterOptions& options,
                             uint64_t verification_share) {
    if (blocks.size() != payload_crcs.size())
        return integrity("output block readback is incomplete");
    uint64_t total = 0;
    for (const BlockRecord& block : blocks)
        total += block.stored_size;
    SequentialReader reader(output);
    ShareProgress progress(options, verification_share, total);
    uint64_t read = 0;
    for (size_t id = 0; id < blocks.size(); ++id) {
        OW_TRY(check_write_cancelled(options));
        const BlockRecord& block = blocks[id];
        const uint32_t crc = OW_TRY(reader.crc(block.payload_offset, block.stored_size));
        if (crc != payload_crcs[id]) {
            return integrity("output block payload differs from what was written");
        }
        read += block.stored_size;
        progress.reached(read);
    }
    progress.finish();
    return {};
}

Status verify_media(const File& output, uint64_t media_offset, uint64_t media_size,
                    std::span<const StagedMedia> media, const WriterOptions& options) {
    uint8_t found[kMediaDescriptorSize];
    Bytes expected = media_header_bytes(media_size, static_cast<uint32_t>(media.size()));
    OW_TRY(read_at(output, MutableByteSpan(found, kMediaHeaderSize), media_offset));
    if (std::memcmp(found, expected.data(), kMediaHeaderSize) != 0) {
        return integrity("output Media header mismatch");
    }
    for (size_t i = 0; i < media.size(); ++i) {
        const StagedMedia& record = media[i];
        expected = media_descriptor_bytes(record);
        uint64_t at = media_offset + kMediaHeaderSize + uint64_t{kMediaDescriptorSize} * i;
        OW_TRY(read_at(output, MutableByteSpan(found, kMediaDescriptorSize), at));
        if (std::memcmp(found, expected.data(), kMediaDescriptorSize) != 0) {
            return integrity("output Media descriptor mismatch");
        }
        if (options.verify) {
            Digest digest = OW_TRY(
                hash_range(output, media_offset + record.region_offset, record.size, options));
            if (digest != record.digest)
                return integrity("output Media payload hash mismatch");
        }
    }
    return {};
}

}  // namespace

Status hash_file_range(const File& file, uint64_t offset, uint64_t length, Sha256& hash,
                       const WriterOptions& options) {
    Bytes piece(static_cast<size_t>(std::min<uint64_t>(kMediaCopyPiece, length)));
    for (uint64_t done = 0; done < length;) {
        OW_TRY(check_write_cancelled(options));
        size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), length - done));
        OW_TRY(read_at(file, MutableByteSpan(piece.data(), n), offset + done));
        hash.update(ByteSpan(piece.data(), n));
        done += n;
    }
    return {};
}

Status verify_written_archive(const File& output, const HeaderSlotBytes& planned,
                              std::span<const StagedMedia> media,
                              std::span<const BlockRecord> blocks,
                              std::span<const uint32_t> payload_crcs, const WriterOptions& options,
                              uint64_t verification_share) {
    namespace at = header_slot_offset;
    auto u64 = [&](size_t offset) { return load_u64le(planned.data() + offset); };
    auto digest = [&](size_t offset) {
        Digest d;
        std::memcpy(d.data(), planned.data() + offset, d.size());
        return d;
    };

    HeaderSlotBytes slot;
    for (uint64_t offset : {kHeaderSlot0Offset, kHeaderSlot1Offset}) {
        OW_TRY(read_at(output, MutableByteSpan(slot), offset));
        if (slot != planned)
            return integrity("output header slot differs from the serialization plan");
    }

    auto info = output.info();
    if (!info)
        return std::unexpected(io_error(info.error()));
    if (info->size != u64(at::archive_size)) {
        return integrity("output physical size differs from the serialization plan");
    }

    const size_t sections[2][3] = {{at::catalog_offset, at::catalog_size, at::catalog_digest},
                                   {at::manifest_offset, at::manifest_size, at::manifest_digest}};
    for (const auto& section : sections) {
        Digest found = OW_TRY(hash_range(output, u64(section[0]), u64(section[1]), options));
        if (found != digest(section[2]))
            return integrity("output section hash mismatch");
    }

    uint64_t index_length = OW_TRY(checked_table_size(u64(at::block_count), kBlockIndexEntrySize));
    Sha256 index;
    OW_TRY(hash_file_range(output, u64(at::block_index_offset), index_length, index, options));
    OW_TRY(hash_file_range(output, u64(at::integrity_offset), u64(at::integrity_size), index,
                           options));
    if (index.finish() != digest(at::index_digest))
        return integrity("output index hash mismatch");

    if (options.verify) {
        OW_TRY(verify_block_payloads(output, blocks, payload_crcs, options, verification_share));
    }
    if (!media.empty()) {
        OW_TRY(verify_media(output, u64(at::media_offset), u64(at::media_size), media, options));
    }
    return check_write_cancelled(options);
}

}  // namespace ordwick
