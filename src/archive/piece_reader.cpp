// Reading a tree's files in streaming order, in place or on the "tq-input"
// thread, handing every read on to the hash lanes.
#include "archive/piece_reader.h"

#include <algorithm>
#include <new>

#include "archive/layout.h"
#include "archive/output_writer.h"
#include "base/checksum.h"

namespace ordwick {

// The byte budgets are divided by the chunk size, with floors of 2 and 4 for large chunks. With 1
// MiB chunks, deep gives 16 and 12, while shallow gives 1 and 2, raised to 2 and 4. `chunk_size`
// must not be 0.
ReadDepth ReadDepth::for_chunks(uint32_t chunk_size, bool deep) {
    const uint64_t ahead = (deep ? 16 : 1) * kMiB, backlog = (deep ? 12 : 2) * kMiB;
    return ReadDepth{std::max<size_t>(2, ahead / chunk_size),
                     std::max<size_t>(4, backlog / chunk_size)};
}

ReadDepth ReadDepth::within(size_t buffers) const {
    const size_t parts = reads_ahead + hash_backlog;
    if (buffers >= this->buffers() || parts == 0)
        return *this;
    const ReadDepth least = minimum();
    if (buffers <= least.buffers())
        return least;
    // Two buffers are set aside for the reads being filled and stored; the rest is shared in the
    // old proportion. For a depth of 16 and 12 within 14 buffers, room is 12, ahead is 16 * 12 /
    // 28 = 6, and the backlog gets the other 6.
    const size_t room = buffers - 2;  // at least 3
    const size_t ahead = std::clamp<size_t>(reads_ahead * room / parts, least.reads_ahead,
                                            room - least.hash_backlog);
    return ReadDepth{ahead, room - ahead};
}

std::span<const uint32_t> PieceRead::granules_of(size_t offset, size_t size) const {
    // A piece ending inside a granule is refused unless it ends the read, because the CRC held for
    // that granule covers bytes beyond the piece.
    if (granules.empty() || offset % kIntegrityGranule != 0 ||
        (size % kIntegrityGranule != 0 && offset + size != length))
        return {};
    const size_t first = offset / kIntegrityGranule;
    const size_t count = static_cast<size_t>(integrity_entry_count(size));
    if (first + count > granules.size())
        return {};
    return std::span<const uint32_t>(granules).subspan(first, count);
}

// `pool` and `options` are kept by reference and must outlive the reader. The thread starts in the
// body, after every member it uses is constructed.
PieceReader::PieceReader(std::vector<PieceReadJob> jobs, std::optional<ChunkBufferPool>& pool,
                         const WriterOptions& options, ReadDepth depth, ReaderProbe probe)
    : jobs_(std::move(jobs)),
      pool_(pool),
      options_(options),
      depth_(depth),
      probe_(std::move(probe.probe)),
      probe_lent_(probe.ready),
      lanes_(options) {
    if (!jobs_.empty()) {
        // Without the thread every read is made in place.
        auto started = Thread::start("tq-input", 0, [this] { run(); });
        if (started)
            thread_ = std::move(*started);
    }
}

PieceReader::~PieceReader() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // The thread may be asleep in `wait_below`, on the lanes' own condition variable, which
    // `changed_` does not reach; without this the join would have to wait for the backlog to be
    // hashed.
    lanes_.interrupt();
    thread_.join();
}

void PieceReader::finish(WriteStatistics& statistics) {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    lanes_.interrupt();
    // The thread updates `read_time_` and `prepared_` without the lock, so they may be read only
    // after the join. They are then cleared so that a second call adds nothing.
    thread_.join();
    statistics.read_time.add(read_time_);
    statistics.input_time.add(read_time_);
    read_time_ = Duration{};
    statistics.hash_time.add(prepared_.hash_time);
    statistics.compression_time.add(prepared_.compression_time);
    statistics.raise_peak_context(prepared_.peak_context_bytes);
    prepared_ = WriteStatistics{};
}

void PieceReader::lend_probe() {
    {
        std::lock_guard lock(mutex_);
        probe_lent_ = true;
    }
    changed_.notify_all();
}

Result<PieceRead> PieceReader::next() {
    if (!thread_.joinable())
        return read_next();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty() || ended_; });
    // Queued reads are handed out before the end is reported, so a failure queued last still
    // reaches the caller in its place.
    if (ready_.empty())
        return fail(WriterErrorKind::Integrity, "input read past the streamed files");
    Result<PieceRead> read = std::move(ready_.front());
    ready_.pop_front();
    changed_.notify_all();
    return read;
}

void PieceReader::run() {
    while (true) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return ready_.size() < depth_.reads_ahead || stopping_; });
            if (stopping_ || failed_ || job_ == jobs_.size()) {
                ended_ = true;
                changed_.notify_all();
                return;
            }
        }
        Result<PieceRead> read = read_next();
        std::unique_lock lock(mutex_);
        ready_.push_back(std::move(read));
        changed_.notify_all();
        // The untested read is queued before this wait. The writing thread needs it to make the
        // test and call `lend_probe`, so waiting first would deadlock.
        if (awaiting_lend_) {
            changed_.wait(lock, [&] { return probe_lent_ || stopping_; });
            awaiting_lend_ = false;
        }
    }
}

Status PieceReader::read_into(PieceReadJob& job, MutableByteSpan bytes) {
    Stopwatch timer;
    OW_TRY(read_exact_counted(*job.reader, bytes, options_, true));
    read_time_.add(timer.elapsed());
    return {};
}

// The granule CRCs and the first-chunk test of a read, made while its bytes
// are fresh in the cache. Without memory for the granules the store computes
// them itself.
void PieceReader::prepare(PieceRead& read) {
    const ByteSpan bytes = read.bytes();
    Stopwatch timer;
    try {
        read.granules.reserve(static_cast<size_t>(integrity_entry_count(bytes.size())));
        crc32c_granules(bytes, read.granules);
    } catch (const std::bad_alloc&) {
        read.granules.clear();
    }
    timer.add_to(prepared_.hash_time);
    if (!read.first_chunk || !probe_)
        return;
    bool lent;
    {
        std::lock_guard lock(mutex_);
        lent = probe_lent_;
    }
    // Before the lend the read goes out without its test, and the thread then
    // waits for the lend (a read made in place has nothing to wait for).
    if (lent)
        read.first_chunk_frame = probe_(bytes, prepared_);
    else
        awaiting_lend_ = true;
}

Result<PieceRead> PieceReader::read_next() {
    if (failed_ || job_ == jobs_.size())
        return fail(WriterErrorKind::Integrity, "input read past the streamed files");
    // The lambda gathers every early return, so that any failure passes the check below it and
    // sets `failed_`; later calls then stop at once.
    auto result = [&]() -> Result<PieceRead> {
        PieceReadJob& job = jobs_[job_];
        PieceRead read;
        if (!file_digest_)
            file_digest_ = lanes_.start_file();
        const uint64_t left = job.size - done_;
        if (left > 0) {
            if (!pool_)
                return fail(WriterErrorKind::Integrity, "input read without chunk buffers");
            // Waiting before taking a buffer keeps the hash backlog from holding more buffers than
            // the depth allows.
            lanes_.wait_below(depth_.hash_backlog);
            read.first_chunk = done_ == 0 && job.first_chunk_test;
            // With 1 MiB buffers and 256 KiB chunks, a file of 2.5 MiB with the first-chunk test
            // is read as 256 KiB, 1 MiB, 1 MiB and 256 KiB.
            const uint64_t k =
                std::min<uint64_t>(left, read.first_chunk ? job.chunk_size : pool_->buffer_bytes());
            read.buffer =
                OW_TRY(pool_->take("unable to reserve reusable logical input chunk buffer"));
            const MutableByteSpan bytes(read.buffer->data(), static_cast<size_t>(k));
            OW_TRY(read_into(job, bytes));
            read.length = bytes.size();
            lanes_.add(file_digest_, bytes, read.buffer);
            prepare(read);
            done_ += k;
        }
        if (done_ < job.size)
            return read;
        // One more byte is asked for at the declared size: a read of 0 bytes shows the end, while
        // a file that grew is refused. An empty file comes straight here.
        uint8_t probe[1];
        auto extra = job.reader->read(probe);
        if (!extra)
            return std::unexpected(io_error(extra.error()));
        if (*extra != 0) {
            return fail(WriterErrorKind::InvalidInput,
                        "file stream contains bytes beyond its declared logical size");
        }
        job.reader.reset();
        lanes_.finish(file_digest_);
        // The move leaves `file_digest_` null, which makes the next file start a new digest.
        read.digest = std::move(file_digest_);
        read.last = true;
        job_ += 1;
        done_ = 0;
        return read;
    }();
    if (!result)
        failed_ = true;
    return result;
}

}  // namespace ordwick
