// The buffered output writer of a new archive and the counted exact read.
#include "archive/output_writer.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "base/checksum.h"
#include "base/writeback.h"
#include "platform/thread.h"

namespace ordwick {

namespace {

constexpr uint8_t kZeros[4096] = {};

Status write_file(File& file, ByteSpan bytes) {
    if (auto r = file.write_all(bytes); !r)
        return std::unexpected(io_error(r.error()));
    return {};
}

}  // namespace

// The helper thread and the full segments it writes, oldest first.
struct OutputWriter::Background {
    struct Job {
        ByteSpan bytes;
        uint64_t offset = 0;  // their file offset
        CancelToken cancel;   // of the write that handed them over
    };
    File* file = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> jobs;  // handed over, not yet written
    size_t in_flight = 0;  // segments handed over and not yet in the file
    std::unique_ptr<WritebackStarter> writeback;
    bool stopping = false;
    std::optional<WriterError> failure;  // the first failed write; later segments are dropped
    Thread thread;

    void run() {
        std::unique_lock lock(mutex);
        while (true) {
            changed.wait(lock, [&] { return !jobs.empty() || stopping; });
            // Segments in flight are written even when stopping: their owner waits for them.
            if (jobs.empty())
                return;
            const Job job = jobs.front();
            jobs.pop_front();
            const bool skip = failure.has_value() || (job.cancel && job.cancel->is_set());
            lock.unlock();
            Status written;
            if (!skip)
                written = write_file(*file, job.bytes);
            if (written && !skip && writeback)
                writeback->reached(job.offset + job.bytes.size());
            lock.lock();
            if (!written && !failure)
                failure = written.error();
            if (skip && !failure)
                failure = cancelled_error("archive write cancelled");
            in_flight -= 1;
            changed.notify_all();
        }
    }
};

OutputWriter::OutputWriter(File& file)
    : file_(&file), buffer_(new uint8_t[kOutputBufferSize]), background_(new Background) {
    background_->file = &file;
}

OutputWriter::~OutputWriter() {
    {
        std::lock_guard lock(background_->mutex);
        background_->stopping = true;
    }
    background_->changed.notify_all();
    background_->thread.join();
}

Status OutputWriter::stop_writeback() {
    // No segment is on its way any more, so the helper thread no longer
    // touches the write-back.
    OW_TRY(wait_in_flight(0));
    std::unique_ptr<WritebackStarter> writeback;
    {
        std::lock_guard lock(background_->mutex);
        writeback = std::move(background_->writeback);
    }
    if (!writeback)
        return {};
    if (std::optional<IoError> failed = writeback->stop())
        return std::unexpected(io_error(*failed));
    return {};
}

void OutputWriter::start_writeback_every(uint64_t step) {
    std::lock_guard lock(background_->mutex);
    background_->writeback.reset();
    if (step != 0)
        background_->writeback = std::make_unique<WritebackStarter>(*file_, step);
}

// Waits until at most `at_most` segments are on their way to the file (their
// count then goes to `in_flight`); the first failure of any background write,
// which stays with the writer.
Status OutputWriter::wait_in_flight(size_t at_most, size_t* in_flight) {
    Background& b = *background_;
    std::unique_lock lock(b.mutex);
    b.changed.wait(lock, [&] { return b.in_flight <= at_most; });
    if (in_flight)
        *in_flight = b.in_flight;
    if (b.failure)
        return std::unexpected(*b.failure);
    return {};
}

// Sends the full segment being filled to the helper thread and starts filling
// the next one, once it is free. Without a helper thread the segment is
// written here.
Status OutputWriter::hand_off(const WriterOptions& options) {
    OW_TRY(wait_in_flight(kSegments - 2));
    Background& b = *background_;
    const ByteSpan full(filling(), buffered_);
    if (!b.thread.joinable()) {
        auto started = Thread::start("tq-output", 0, [&b] { b.run(); });
        if (started)
            b.thread = std::move(*started);
    }
    if (!b.thread.joinable()) {
        OW_TRY(write_file(*file_, full));
        if (b.writeback)
            b.writeback->reached(position_);
    } else {
        std::lock_guard lock(b.mutex);
        b.jobs.push_back(Background::Job{full, position_ - buffered_, options.cancel});
        b.in_flight += 1;
        b.changed.notify_all();
    }
    filling_ = (filling_ + 1) % kSegments;
    buffered_ = 0;
    return {};
}

Status flush_output(OutputWriter& w) {
    OW_TRY(w.wait_in_flight(0));
    if (w.buffered_ == 0)
        return {};
    OW_TRY(write_file(*w.file_, ByteSpan(w.filling(), w.buffered_)));
    // Everything is in the file now; the segment filled next starts afresh.
    w.buffered_ = 0;
    return {};
}

Status write_output_bytes(OutputWriter& w, ByteSpan bytes, const WriterOptions& options) {
    OW_TRY(check_write_cancelled(options));
    uint64_t next = OW_TRY(checked_add(w.position_, bytes.size(), "archive position overflow"));
    if (next > options.max_archive_size) {
        return fail(WriterErrorKind::ResourceLimit, "output archive exceeds configured size limit");
    }
    while (!bytes.empty()) {
        const size_t take = std::min(bytes.size(), OutputWriter::kSegment - w.buffered_);
        std::memcpy(w.filling() + w.buffered_, bytes.data(), take);
        w.buffered_ += take;
        w.position_ += take;
        bytes = bytes.subspan(take);
        if (w.buffered_ == OutputWriter::kSegment)
            OW_TRY(w.hand_off(options));
    }
    return {};
}

Status pad_output(OutputWriter& w, uint64_t alignment, const WriterOptions& options) {
    uint64_t target = OW_TRY(align_up(w.position(), alignment));
    while (w.position() < target) {
        uint64_t n = std::min<uint64_t>(target - w.position(), sizeof kZeros);
        OW_TRY(write_output_bytes(w, ByteSpan(kZeros, n), options));
    }
    return {};
}

Status write_block(OutputWriter& w, uint32_t block_id, BlockRecord& record, BlockCodec codec,
                   ByteSpan payload, const WriterOptions& options, WriteStatistics& statistics,
                   std::optional<uint32_t> payload_crc) {
    if (block_id != w.blocks_written_) {
        return fail(WriterErrorKind::Integrity, "blocks were not written in ID order");
    }
    Stopwatch timer;
    OW_TRY(pad_output(w, kSectionAlignment, options));
    uint64_t end =
        OW_TRY(checked_add(w.position_, payload.size(), "temporary disk accounting overflow"));
    OW_TRY(check_temp_disk_budget(options, end));
    record.payload_offset = w.position_;
    record.codec = codec;
    if (payload.size() > UINT32_MAX)
        return fail(WriterErrorKind::ResourceLimit, "stored block exceeds u32");
    record.stored_size = static_cast<uint32_t>(payload.size());
    OW_TRY(write_output_bytes(w, payload, options));
    if (options.verify)
        w.payload_crcs_.push_back(payload_crc ? *payload_crc : crc32c(payload));
    w.blocks_written_ += 1;
    timer.add_to(statistics.block_write_time);
    return {};
}

Status read_back_written(OutputWriter& w, uint64_t offset, MutableByteSpan destination) {
    uint64_t end;
    if (__builtin_add_overflow(offset, destination.size(), &end) || end > w.position_) {
        return fail(WriterErrorKind::Integrity, "read past written data");
    }
    // Bytes before the segments in flight are in the file; the rest are still
    // in the segments in flight (full ones, in order before the one being
    // filled) or in the one being filled, which stay untouched until the next
    // hand-off.
    size_t in_flight = 0;
    OW_TRY(w.wait_in_flight(OutputWriter::kSegments, &in_flight));
    const uint64_t filling_start = w.position_ - w.buffered_;
    const uint64_t memory_start = filling_start - in_flight * OutputWriter::kSegment;
    const size_t first_segment = w.filling_ + OutputWriter::kSegments - in_flight;
    uint8_t* out = destination.data();
    uint64_t at = offset;
    if (at < memory_start) {
        const size_t n = static_cast<size_t>(std::min(end, memory_start) - at);
        // A positioned read leaves the file position where the writer needs it.
        if (auto r = w.file_->read_exact_at(MutableByteSpan(out, n), at); !r)
            return std::unexpected(io_error(r.error()));
        out += n;
        at += n;
    }
    while (at < end) {
        const uint64_t index = (at - memory_start) / OutputWriter::kSegment;
        const uint64_t within = (at - memory_start) % OutputWriter::kSegment;
        const size_t n = static_cast<size_t>(std::min(end - at, OutputWriter::kSegment - within));
        std::memcpy(out, w.segment(first_segment + index) + within, n);
        out += n;
        at += n;
    }
    return {};
}

Status read_exact_counted(ByteSource& reader, MutableByteSpan buffer, const WriterOptions& options,
                          bool count) {
    size_t filled = 0;
    while (true) {
        OW_TRY(check_write_cancelled(options));
        if (filled == buffer.size())
            return {};
        auto n = reader.read(buffer.subspan(filled));
        if (!n) {
            if (n.error().is_interrupted())
                continue;
            return std::unexpected(io_error(n.error()));
        }
        if (*n == 0)
            return fail(WriterErrorKind::Io, "unexpected end of file");
        filled += *n;
        if (count && options.progress)
            add_progress_done(*options.progress, *n);
    }
}

}  // namespace ordwick
