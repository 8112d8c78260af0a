// The recipe scan of a source package: its entries, one sequential read of the
// file in 4 MiB pieces, the run detector for the gaps, and the hash thread
// that computes the whole-file SHA-256 beside the reading.
#include "restore/source_scan.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <tuple>

#include "base/checksum.h"
#include "base/virtual_source.h"
#include "native/package_tree.h"
#include "native/scan_issue.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace ordwick {

namespace {

// A channel between one sender and one receiver; `capacity` 0 is unbounded.
// Either side may close its end: a receive then drains what is queued and
// ends, a send fails.
template <typename T>
class Channel {
  public:
    explicit Channel(size_t capacity) : capacity_(capacity) {}

    bool send(T value) {
        std::unique_lock lock(mutex_);
        changed_.wait(
            lock, [&] { return receiver_closed_ || capacity_ == 0 || queue_.size() < capacity_; });
        if (receiver_closed_ || sender_closed_)
            return false;
        queue_.push_back(std::move(value));
        changed_.notify_all();
        return true;
    }

    std::optional<T> receive() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty() || sender_closed_; });
        if (queue_.empty())
            return std::nullopt;
        T value = std::move(queue_.front());
        queue_.pop_front();
        changed_.notify_all();
        return value;
    }

    void close_sender() {
        std::lock_guard lock(mutex_);
        sender_closed_ = true;
        changed_.notify_all();
    }

    void close_receiver() {
        std::lock_guard lock(mutex_);
        receiver_closed_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<T> queue_;
    size_t capacity_;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
};

struct FilledBuffer {
    Bytes bytes;
    size_t length = 0;
};

// The hash thread's side of the scan: hashes what arrives on `data` and hands
// every buffer back on `recycle`.
struct HashThread {
    Channel<FilledBuffer> data{kRecipeScanBuffers};
    Channel<Bytes> recycle{0};
    Digest digest{};
    bool panicked = false;

    void run() {
        try {
            Sha256 hash;
            while (std::optional<FilledBuffer> item = data.receive()) {
                hash.update(ByteSpan(item->bytes).first(item->length));
                if (!recycle.send(std::move(item->bytes)))
                    break;
            }
            digest = hash.finish();
        } catch (...) {
            panicked = true;
        }
        data.close_receiver();
        recycle.close_sender();
    }
};

// Turns the bytes between entries into Literal and Fill pieces. Its state
// persists across buffers and gap regions until the gap is closed.
class RunDetector {
  public:
    explicit RunDetector(std::vector<ScanPiece>& pieces) : pieces_(pieces) {}

    void feed(ByteSpan bytes) {
        const uint8_t* p = bytes.data();
        const uint8_t* end = p + bytes.size();
        while (p < end) {
            if (run_length_ == 0 || *p != run_byte_) {
                end_run();
                run_byte_ = *p;
            }
            const uint8_t byte = run_byte_;
            const uint8_t* stop = std::find_if(p, end, [byte](uint8_t b) { return b != byte; });
            run_length_ += static_cast<uint64_t>(stop - p);
            p = stop;
        }
    }

    void close() {
        end_run();
        emit_literal();
    }

  private:
    void end_run() {
        if (run_length_ >= kRecipeFillMinimum) {
            emit_literal();
            pieces_.push_back(RecipeSegment{RecipeSegmentKind::Fill, run_byte_, run_length_, {}});
        } else {
            pending_literal_ += run_length_;
        }
        run_length_ = 0;
    }

    void emit_literal() {
        if (pending_literal_ == 0)
            return;
        if (!pieces_.empty()) {
            auto* last = std::get_if<RecipeSegment>(&pieces_.back());
            if (last && last->kind == RecipeSegmentKind::Literal) {
                last->length += pending_literal_;
                pending_literal_ = 0;
                return;
            }
        }
        pieces_.push_back(RecipeSegment{RecipeSegmentKind::Literal, 0, pending_literal_, {}});
        pending_literal_ = 0;
    }

    std::vector<ScanPiece>& pieces_;
    uint64_t pending_literal_ = 0;
    uint64_t run_length_ = 0;
    uint8_t run_byte_ = 0;
};

// A range of the source that may be stored in an archive as one file.
struct PackageRange {
    uint64_t offset = 0;
    uint64_t size = 0;
    std::string name;
};

constexpr char kUpdatePartitionEntry[] = "system-update-partition.hfs0";

// The package's units of nonzero size and a gamecard's update partition, in
// offset order, checked against each other.
Result<std::vector<PackageRange>> sorted_entries(const std::string& path) {
    const InventoryLimits limits = default_inventory_limits(false);
    const SourcePackage package = analyse_source_package(path, limits);
    // A read that failed is the source's failure: the entries it hid are not
    // bytes between entries.
    if (const ScanIssue* issue = find_read_failure(package.issues))
        return fail(WriterErrorKind::Io, path + ": " + issue->message);
    std::vector<PackageRange> entries;
    for (const NativeUnit& unit : package.units) {
        if (unit.size != 0)
            entries.push_back({unit.offset, unit.size, unit.name});
    }
    auto update = read_gamecard_update_partition(path, limits);
    if (!update && update.error().kind == ParseErrorKind::Io)
        return fail(WriterErrorKind::Io, path + ": " + update.error().message);
    if (!update)
        return fail(WriterErrorKind::InvalidInput, update.error().display());
    if (*update) {
        const PartitionEntry& root = (*update)->root_entry;
        entries.push_back({root.offset, root.size, kUpdatePartitionEntry});
    }
    if (entries.empty())
        return fail(WriterErrorKind::InvalidInput, "source has no recognised package entries");
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return std::tie(a.offset, a.size, a.name) < std::tie(b.offset, b.size, b.name);
    });
    for (size_t i = 1; i < entries.size(); ++i) {
        const PackageRange& first = entries[i - 1];
        uint64_t end = 0;
        if (__builtin_add_overflow(first.offset, first.size, &end) || end > entries[i].offset)
            return fail(WriterErrorKind::InvalidInput, "source package entries overlap");
    }
    return entries;
}

// The walk over the file; the hash thread runs beside it and is joined by the caller.
class ScanWalk {
  public:
    ScanWalk(SourceReader& source, HashThread& hash, const WriterOptions& options,
             std::vector<ScanPiece>& pieces)
        : source_(source), hash_(hash), options_(options), pieces_(pieces), gaps_(pieces) {}

    Status run(const std::vector<PackageRange>& entries, uint64_t length) {
        uint64_t position = 0;
        size_t next = 0;
        while (position < length) {
            OW_TRY(recipe_cancelled(options_));
            if (next < entries.size() && position == entries[next].offset) {
                const PackageRange& entry = entries[next++];
                Sha256 entry_hash;
                OW_TRY(read_region(entry.size, &entry_hash));
                gaps_.close();
                pieces_.push_back(ScanEntry{entry.name, entry.size, entry_hash.finish()});
                position += entry.size;
            } else {
                const uint64_t end = next < entries.size() ? entries[next].offset : length;
                OW_TRY(read_region(end - position, nullptr));
                position = end;
            }
        }
        gaps_.close();
        return {};
    }

  private:
    // Reads `size` bytes in pieces of at most 4 MiB, feeding each to the entry
    // hash (an entry) or the run detector (a gap) and then to the hash thread.
    Status read_region(uint64_t size, Sha256* entry_hash) {
        while (size > 0) {
            std::optional<Bytes> buffer = hash_.recycle.receive();
            if (!buffer)
                return fail(WriterErrorKind::InvalidInput, "hash thread stopped");
            const size_t length = static_cast<size_t>(std::min<uint64_t>(size, buffer->size()));
            MutableByteSpan piece = MutableByteSpan(*buffer).first(length);
            if (auto read = read_exact(source_, piece); !read)
                return std::unexpected(io_error(read.error()));
            if (entry_hash)
                entry_hash->update(piece);
            else
                gaps_.feed(piece);
            if (!hash_.data.send(FilledBuffer{std::move(*buffer), length}))
                return fail(WriterErrorKind::InvalidInput, "hash thread stopped");
            size -= length;
        }
        return {};
    }

    SourceReader& source_;
    HashThread& hash_;
    const WriterOptions& options_;
    std::vector<ScanPiece>& pieces_;
    RunDetector gaps_;
};

// Buffers no longer than the source, so that the scans of many small packages
// running at once take no more memory than those packages.
Result<std::vector<Bytes>> scan_buffers(uint64_t source_size) {
    const size_t size =
        static_cast<size_t>(std::clamp<uint64_t>(source_size, 1, kRecipeScanBufferBytes));
    try {
        return std::vector<Bytes>(kRecipeScanBuffers, Bytes(size));
    } catch (const std::bad_alloc&) {
        return fail(WriterErrorKind::ResourceLimit, "unable to reserve recipe scan buffers");
    }
}

}  // namespace

Status recipe_cancelled(const WriterOptions& options) {
    if (cancel_requested(&options.cancel))
        return fail(WriterErrorKind::Cancelled, "cancelled");
    return {};
}

Result<SourceScan> scan_source_package(const std::string& path, const WriterOptions& options) {
    SourceScan scan;
    scan.path = path;
    scan.started = monotonic_seconds();
    const std::vector<PackageRange> entries = OW_TRY(sorted_entries(path));

    auto source = open_source_or_file(path);
    if (!source)
        return std::unexpected(io_error(source.error()));
    auto length = source->size();
    if (!length)
        return std::unexpected(io_error(length.error()));
    if (File* file = source->file()) {
        auto stamp = file_stamp(*file);
        if (!stamp)
            return std::unexpected(io_error(stamp.error()));
        scan.source_stamp = *stamp;
    }
    const PackageRange& last = entries.back();
    if (last.offset + last.size > *length)  // no overflow: checked when sorting
        return fail(WriterErrorKind::InvalidInput, "source package entry extends past the file");
    scan.source_size = *length;

    std::vector<Bytes> buffers = OW_TRY(scan_buffers(*length));
    HashThread hash;
    for (Bytes& buffer : buffers)
        hash.recycle.send(std::move(buffer));
    auto thread = Thread::start("tq-recipe-hash", 0, [&hash] { hash.run(); });
    if (!thread)
        return std::unexpected(io_error(thread.error()));

    Status walked = ScanWalk(*source, hash, options, scan.pieces).run(entries, *length);
    // The recycle channel is unbounded, so the hash thread drains every queued
    // buffer before it sees the end of the data.
    hash.data.close_sender();
    thread->join();
    if (hash.panicked)
        return fail(WriterErrorKind::InvalidInput, "hash thread panicked");
    if (!walked && walked.error().kind == WriterErrorKind::Io)
        return fail(WriterErrorKind::Io, path + ": " + walked.error().message);
    if (!walked)
        return std::unexpected(walked.error());
    scan.source_sha256 = hash.digest;
    return scan;
}

}  // namespace ordwick
