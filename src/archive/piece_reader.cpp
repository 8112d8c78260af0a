// Reading a tree's files in streaming order, in place or on the "tq-input"
// thread, with the first-chunk test of each file.
#include "archive/piece_reader.h"

#include <algorithm>

#include "archive/file_streaming.h"
#include "archive/output_writer.h"

namespace ordwick {

PieceReader::PieceReader(std::vector<PieceReadJob> jobs, std::optional<ChunkBufferPool>& pool,
                         ChunkStore& chunks, const WriterOptions& options, bool threaded)
    : jobs_(std::move(jobs)), pool_(pool), chunks_(chunks), options_(options), lanes_(options) {
    if (!jobs_.empty())
        piece_size_ = jobs_[0].chunk_size;
    if (threaded && !jobs_.empty()) {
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
    thread_.join();
    statistics.read_time.add(times_.read_time);
    statistics.input_time.add(times_.input_time);
    statistics.compression_time.add(times_.compression_time);
    statistics.raise_peak_context(times_.peak_context_bytes);
    times_ = WriteStatistics{};
}

Result<PieceRead> PieceReader::next() {
    if (!thread_.joinable())
        return read_next();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty() || ended_; });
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
            changed_.wait(lock, [&] { return ready_.size() < kPieceReadsAhead || stopping_; });
            if (stopping_ || failed_ || job_ == jobs_.size()) {
                ended_ = true;
                changed_.notify_all();
                return;
            }
        }
        Result<PieceRead> read = read_next();
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(read));
        changed_.notify_all();
    }
}

Status PieceReader::read_into(PieceReadJob& job, MutableByteSpan bytes) {
    Stopwatch timer;
    OW_TRY(read_exact_counted(*job.reader, bytes, options_, true));
    const Duration elapsed = timer.elapsed();
    times_.read_time.add(elapsed);
    times_.input_time.add(elapsed);
    return {};
}

Result<PieceRead> PieceReader::read_next() {
    if (failed_ || job_ == jobs_.size())
        return fail(WriterErrorKind::Integrity, "input read past the streamed files");
    auto result = [&]() -> Result<PieceRead> {
        PieceReadJob& job = jobs_[job_];
        PieceRead read;
        if (!file_digest_)
            file_digest_ = lanes_.start_file();
        const uint64_t left = job.size - done_;
        if (left > 0) {
            lanes_.wait_below(kHashBacklog);
            const bool test = done_ == 0 && job.first_chunk_test;
            if (!pool_)
                return fail(WriterErrorKind::Integrity, "input read without chunk buffers");
            const uint64_t whole_pieces = pool_->buffer_bytes() / piece_size_ * piece_size_;
            const uint64_t k = std::min<uint64_t>(left, test ? job.chunk_size : whole_pieces);
            read.buffer =
                OW_TRY(pool_->take("unable to reserve reusable logical input chunk buffer"));
            const MutableByteSpan bytes(read.buffer->data(), static_cast<size_t>(k));
            OW_TRY(read_into(job, bytes));
            if (test) {
                const uint64_t o = OW_TRY(chunks_.first_chunk_frame_size(bytes, times_));
                if (o < k && (k - o) * 10000 >= k * options_.min_gain_bp)
                    piece_size_ = options_.compressed_chunk_size;
                read.tested = true;
            }
            read.length = bytes.size();
            lanes_.add(file_digest_, bytes, read.buffer);
            done_ += k;
        }
        read.chunk_size = piece_size_;
        if (done_ < job.size)
            return read;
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
        read.digest = std::move(file_digest_);
        read.last = true;
        job_ += 1;
        done_ = 0;
        if (job_ < jobs_.size())
            piece_size_ = jobs_[job_].chunk_size;
        return read;
    }();
    if (!result)
        failed_ = true;
    return result;
}

}  // namespace ordwick
