// The QEL entry reader: a bounded window of the QEL file, optionally decoded as
// a Zstandard stream, hashed and counted against the entry's declared size and digest.
#include "import/qel_entry_reader.h"

#include <zstd.h>

#include <algorithm>

#include "base/virtual_source.h"
#include "import/qel_format.h"

namespace ordwick {

namespace {

// The next `remaining` bytes of an opened file.
class BoundedFileSource final : public ByteSource {
  public:
    // The window starts at the handle's current position, so the caller seeks to the entry's data
    // before handing the file over.
    BoundedFileSource(SourceReader file, uint64_t length)
        : file_(std::move(file)), remaining_(length) {}
    // The minimum is taken in 64 bits before the cast, so the result fits size_t because it never
    // exceeds the buffer. With 100 bytes left and a 4096-byte buffer it asks for 100; once the
    // window is used up it returns 0 without touching the file.
    IoResult<size_t> read(MutableByteSpan buffer) override {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), remaining_));
        if (n == 0)
            return 0;
        size_t got = OW_TRY(file_.read(buffer.first(n)));
        // Counts what arrived, not what was asked for, since a file read may come back short.
        remaining_ -= got;
        return got;
    }

  private:
    SourceReader file_;
    uint64_t remaining_;
};

struct DStreamFree {
    void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
};

// Decodes a sequence of Zstandard frames read from `inner`.
class ZstdStreamSource final : public ByteSource {
  public:
    ZstdStreamSource(std::unique_ptr<ByteSource> inner,
                     std::unique_ptr<ZSTD_DStream, DStreamFree> stream)
        : inner_(std::move(inner)), stream_(std::move(stream)), input_(ZSTD_DStreamInSize()) {}

    // Returns as soon as the decoder has produced anything, so a short count is normal. For a
    // buffer with room, 0 means that the input has ended on a frame boundary.
    IoResult<size_t> read(MutableByteSpan buffer) override {
        if (buffer.empty())
            return 0;
        ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
        for (;;) {
            // in_ points into input_, so the buffer may be refilled only when each of its bytes
            // has been consumed. After the inner source reports its end it isn't read again, but
            // the decoder still runs so that output it holds back can be flushed.
            if (in_.pos == in_.size && !input_ended_) {
                size_t got = OW_TRY(inner_->read(input_));
                input_ended_ = got == 0;
                in_ = ZSTD_inBuffer{input_.data(), got, 0};
            }
            const size_t consumed_before = in_.pos;
            // The result is 0 when a frame is fully decoded and flushed, an error code, or
            // otherwise a hint that more is to come. Input after a finished frame starts the next
            // one, so two frames back to back come out as one stream.
            const size_t code = ZSTD_decompressStream(stream_.get(), &out, &in_);
            if (ZSTD_isError(code))
                return std::unexpected(IoError::other(ZSTD_getErrorName(code)));
            // A call that made no progress says nothing about the frame.
            if (in_.pos != consumed_before || out.pos > 0)
                frame_complete_ = code == 0;
            if (out.pos > 0)
                break;
            // No input is left and this round gave no output, so the decoder's state decides: a
            // finished frame is a normal end, an open one means the stored data was cut off.
            if (in_.pos == in_.size && input_ended_) {
                if (!frame_complete_)
                    return std::unexpected(IoError::other("incomplete Zstandard frame"));
                return 0;
            }
        }
        return out.pos;
    }

  private:
    std::unique_ptr<ByteSource> inner_;
    std::unique_ptr<ZSTD_DStream, DStreamFree> stream_;
    Bytes input_;
    ZSTD_inBuffer in_{nullptr, 0, 0};
    bool input_ended_ = false;
    bool frame_complete_ = true;  // no frame started yet
};

}  // namespace

IoError qel_read_error(std::string_view entry_name, std::string_view message) {
    return IoError::other("QEL: " + std::string(entry_name) + ": " + std::string(message));
}

// Gathers all that is needed to open the entry later without the index. The values are matched by
// position, so their order must follow the fields of QelSourceFile.
QelSourceFile qel_source_file(const QelFile& file, std::shared_ptr<const std::string> qel_path) {
    return QelSourceFile{file.name,         std::move(qel_path), file.data_offset, file.stored_size,
                         file.decoded_size, file.content_sha256, file.codec};
}

QelEntryReader::QelEntryReader(std::string entry_name, std::unique_ptr<ByteSource> inner,
                               uint64_t size, const Digest& expected, CancelToken cancel)
    : entry_name_(std::move(entry_name)),
      inner_(std::move(inner)),
      remaining_(size),
      cancel_(std::move(cancel)),
      expected_(expected) {}

// Works in two phases: first it hands out and hashes the declared bytes, then a further call looks
// for surplus data and compares the digest. A consumer that stops right at the declared size has
// verified nothing; it needs one more read with a buffer that has room.
IoResult<size_t> QelEntryReader::read(MutableByteSpan buffer) {
    if (buffer.empty())
        return 0;
    if (is_cancelled(cancel_))
        return std::unexpected(IoError::other("import cancelled"));
    if (remaining_ > 0) {
        const size_t n = static_cast<size_t>(
            std::min<uint64_t>({remaining_, buffer.size(), uint64_t{kQelMaxReadBytes}}));
        const size_t got = OW_TRY(inner_->read(buffer.first(n)));
        // The source ended while declared bytes were still owed.
        if (got == 0)
            return std::unexpected(qel_read_error(entry_name_, "truncated"));
        hasher_.update(buffer.first(got));
        remaining_ -= got;
        return got;
    }
    if (finished_)
        return 0;
    // One byte of room is enough to detect surplus output. Interruptions are retried here, while
    // those in the first phase go back to the caller.
    uint8_t extra = 0;
    for (;;) {
        auto got = inner_->read(MutableByteSpan(&extra, 1));
        if (!got && got.error().is_interrupted())
            continue;
        if (!got)
            return std::unexpected(got.error());
        if (*got != 0)
            return std::unexpected(qel_read_error(entry_name_, "decodes past its size"));
        break;
    }
    if (hasher_.finish() != expected_)
        return std::unexpected(qel_read_error(entry_name_, "size or SHA-256 mismatch"));
    // Set only after the digest matched, so later reads return 0 without finishing the hash again.
    finished_ = true;
    return 0;
}

Result<std::unique_ptr<ByteSource>> decode_qel_stored(std::unique_ptr<ByteSource> stored,
                                                      uint8_t codec, uint64_t decoded_size) {
    // An empty entry has no stored bytes and so no frame to decode, whatever its codec says.
    if (codec != 1 || decoded_size == 0)
        return stored;
    std::unique_ptr<ZSTD_DStream, DStreamFree> stream(ZSTD_createDStream());
    if (!stream)
        return std::unexpected(io_error(IoError::other("unable to create a Zstandard decoder")));
    const size_t code = ZSTD_initDStream(stream.get());
    if (ZSTD_isError(code))
        return std::unexpected(io_error(IoError::other(ZSTD_getErrorName(code))));
    return std::make_unique<ZstdStreamSource>(std::move(stored), std::move(stream));
}

Result<std::unique_ptr<QelEntryReader>> open_qel_entry(const QelSourceFile& entry,
                                                       CancelToken cancel) {
    SourceReader file = OW_TRY(qel_io(open_source_or_file(*entry.qel_path)));
    // The seek must come before the handle moves into the window. The window is bounded by the
    // stored size, the reader by the decoded size; the two differ for compressed entries.
    OW_TRY(qel_io(file.seek_set(entry.data_offset)));
    std::unique_ptr<ByteSource> inner = OW_TRY(
        decode_qel_stored(std::make_unique<BoundedFileSource>(std::move(file), entry.stored_size),
                          entry.codec, entry.decoded_size));
    return std::make_unique<QelEntryReader>(entry.entry_name, std::move(inner), entry.decoded_size,
                                            entry.content_sha256, std::move(cancel));
}

Result<Bytes> read_qel_entry_bytes(const QelSourceFile& entry, CancelToken cancel) {
    auto reader = OW_TRY(open_qel_entry(entry, std::move(cancel)));
    Bytes content(static_cast<size_t>(entry.decoded_size));
    OW_TRY(qel_io(read_exact(*reader, content)));
    // The reader proves size and digest on the read that finds the end.
    uint8_t probe = 0;
    OW_TRY(qel_io(reader->read(MutableByteSpan(&probe, 1))));
    return content;
}

}  // namespace ordwick
