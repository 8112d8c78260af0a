// Worker threads of the ordered compression pool, its bounded job channel, the
// one-shot result channels and the writing thread's side: submit, receive,
// drain, finish and stop.
#include "archive/compression_pool.h"
#include "archive/thread_plan.h"
#include "archive/verification_lanes.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "base/checksum.h"
#include "base/once_gate.h"
#include "platform/process.h"

namespace ordwick {

namespace {

// The result channel of one block: written once by a worker, read once by the
// writing thread. Dropping the sending end without a result closes it.
struct ResultSlot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Result<BlockOutcome>> value;
    bool sender_gone = false;
};

class ResultSender {
  public:
    explicit ResultSender(std::shared_ptr<ResultSlot> slot) : slot_(std::move(slot)) {}
    ResultSender(ResultSender&&) noexcept = default;
    // Assigning over a live sender would drop its channel without closing it and
    // leave the receiver waiting for ever; nothing needs it, so it is not offered.
    ResultSender& operator=(ResultSender&&) = delete;
    ~ResultSender() { close(std::nullopt); }

    void send(Result<BlockOutcome> result) { close(std::move(result)); }

  private:
    void close(std::optional<Result<BlockOutcome>> result) {
        if (!slot_)
            return;
        // When nobody waits any more the result is simply dropped with the slot.
        if (slot_.use_count() > 1) {
            std::lock_guard lock(slot_->mutex);
            slot_->value = std::move(result);
            slot_->sender_gone = true;
            slot_->ready.notify_one();
        }
        slot_.reset();
    }
    std::shared_ptr<ResultSlot> slot_;
};

struct CompressionJob {
    ResultSender result;
    HeldChunk chunk;
    std::optional<StoredTwinJob> twin;  // a stored block that may hold these bytes
};

// The outcome that stores a twin's payload, when the twin holds exactly the
// chunk's bytes; nothing when the chunk must be compressed.
Result<std::optional<BlockOutcome>> take_stored_twin(const StoredTwinJob& job, ByteSpan chunk,
                                                     RoundTripState& state) {
    Bytes payload;
    if (!OW_TRY(job.twins->matches(job.twin, chunk, payload, state)))
        return std::optional<BlockOutcome>();
    BlockOutcome outcome;
    if (job.twin.codec == BlockCodec::Zstandard)
        outcome.frame = std::move(payload);
    outcome.stored_twin = true;
    return std::optional<BlockOutcome>(std::move(outcome));
}

}  // namespace

// State shared by the writing thread and every worker.
struct CompressionPool::Shared {
    std::mutex mutex;
    std::condition_variable job_ready;
    std::condition_variable room;
    std::deque<CompressionJob> jobs;
    size_t capacity = 0;
    bool closed = false;  // the job sender is gone
    uint32_t live_workers = 0;
    std::atomic<bool> stop{false};
    // The gate that held workers wait at; woken when `stop` is set.
    std::shared_ptr<OnceGate> gate;
    // Present while they run; made before the first worker and stopped after
    // the last one is joined.
    std::unique_ptr<VerificationLanes> verification;

    // False when no worker is left to take the job.
    bool send(CompressionJob&& job) {
        std::unique_lock lock(mutex);
        room.wait(lock, [&] { return jobs.size() < capacity || live_workers == 0; });
        if (live_workers == 0)
            return false;
        jobs.push_back(std::move(job));
        job_ready.notify_one();
        return true;
    }
    // The next job, or nothing once the channel is closed and empty.
    std::optional<CompressionJob> receive() {
        std::unique_lock lock(mutex);
        job_ready.wait(lock, [&] { return !jobs.empty() || closed; });
        if (jobs.empty())
            return std::nullopt;
        CompressionJob job = std::move(jobs.front());
        jobs.pop_front();
        room.notify_one();
        return job;
    }
    void close() {
        std::lock_guard lock(mutex);
        closed = true;
        job_ready.notify_all();
    }
    void worker_ended() {
        std::lock_guard lock(mutex);
        live_workers -= 1;
        room.notify_all();
    }
};

struct CompressionPool::Pending {
    uint32_t block_id = 0;
    std::shared_ptr<ResultSlot> slot;
};

namespace {

// Everything one worker owns.
struct WorkerContext {
    WriterOptions options;
    FixedWorkerContext fixed;
    RoundTripState round_trip;
    std::shared_ptr<CompressionPool::Shared> shared;
    BlockJobFunction job;
    bool held = false;  // takes no job before the gate opens
};

void compression_worker_loop(WorkerContext& worker) {
    if (worker.held && worker.shared->gate)
        worker.shared->gate->wait(worker.shared->stop);
    while (true) {
        std::optional<CompressionJob> job = worker.shared->receive();
        if (!job)
            break;
        if (worker.shared->stop.load(std::memory_order_acquire))
            break;  // the job is dropped unprocessed
        Result<BlockOutcome> result =
            fail(WriterErrorKind::Integrity, "compression worker panicked");
        VerificationLanes* lanes = worker.shared->verification.get();
        const bool verify_later = lanes && !worker.job && worker.options.verify;
        try {
            const ByteSpan bytes = job->chunk.bytes();
            Result<std::optional<BlockOutcome>> twin = std::optional<BlockOutcome>();
            if (job->twin)
                twin = take_stored_twin(*job->twin, bytes, worker.round_trip);
            if (!twin)
                result = std::unexpected(std::move(twin.error()));
            else if (*twin)
                result = std::move(**twin);
            else
                result = worker.job
                             ? worker.job(worker.fixed, bytes, worker.options, worker.round_trip)
                             : compress_block_job(worker.fixed, bytes, worker.options,
                                                  worker.round_trip, !verify_later);
            if (result) {
                result->input = std::move(job->chunk);
                // A raw block has no frame to prove; its CRC is taken here
                // while its bytes are at hand. A twin's frame was proven by
                // decoding it to the chunk.
                if (verify_later && !result->frame.empty() && !result->stored_twin) {
                    lanes->submit(std::move(*result), [sender = std::move(job->result)](
                                                          Result<BlockOutcome> verified) mutable {
                        sender.send(std::move(verified));
                    });
                    continue;
                }
                // The read-back compares against it; the worker has the bytes at hand.
                if (worker.options.verify) {
                    result->payload_crc = crc32c(result->frame.empty() ? result->input.bytes()
                                                                       : ByteSpan(result->frame));
                }
            }
        } catch (...) {
            result = fail(WriterErrorKind::Integrity, "compression worker panicked");
        }
        job->result.send(std::move(result));
    }
    worker.shared->worker_ended();
}

Status receive_compression_result(uint32_t block_id, ResultSlot& slot, BlockSink sink,
                                  const WriterOptions& options, WriteStatistics& statistics) {
    std::optional<Result<BlockOutcome>> received;
    {
        std::unique_lock lock(slot.mutex);
        slot.ready.wait(lock, [&] { return slot.sender_gone; });
        received = std::move(slot.value);
    }
    if (!received)
        return fail(WriterErrorKind::Integrity, "compression result disconnected");
    if (!*received)
        return std::unexpected(std::move(received->error()));
    BlockOutcome& outcome = **received;
    OW_TRY(check_write_cancelled(options));
    if (outcome.stored_twin) {
        statistics.stored_twin_blocks += 1;
    } else {
        statistics.compressed_blocks += 1;
        statistics.compression_time.add(outcome.compression_time);
        statistics.raise_peak_context(outcome.context_size);
    }
    BlockRecord& record = sink.blocks.at(block_id);
    if (!outcome.frame.empty()) {
        return write_block(sink.writer, block_id, record, BlockCodec::Zstandard, outcome.frame,
                           options, statistics, outcome.payload_crc);
    }
    return write_block(sink.writer, block_id, record, BlockCodec::Raw, outcome.input.bytes(),
                       options, statistics, outcome.payload_crc);
}

}  // namespace

uint64_t compression_job_size(const WriterOptions& options) {
    return options.chunk_size + zstd_compress_bound(options.chunk_size) + 512;
}

uint64_t compression_slots(const WriterOptions& options) {
    return std::min<uint64_t>(options.queue_budget / compression_job_size(options), kMaxPoolSlots);
}

uint32_t pool_worker_count(const WriterOptions& options) {
    if (options.workers != 0)
        return options.workers;
    return std::min(write_thread_plan(options).workers_after_scans, kAutomaticWorkerCap);
}

uint32_t held_worker_count(const WriterOptions& options, uint32_t count) {
    if (options.workers != 0)
        return 0;
    const uint32_t running = write_thread_plan(options).compression_workers;
    return count > running ? count - running : 0;
}

uint32_t standalone_worker_count(const WriterOptions& options) {
    if (options.workers != 0)
        return options.workers;
    return std::min(std::max(available_processors(), 1u), kAutomaticWorkerCap);
}

CompressionPool::CompressionPool() = default;

CompressionPool::~CompressionPool() {
    stop();
}

void CompressionPool::stop() {
    if (shared_) {
        shared_->stop.store(true, std::memory_order_release);
        if (shared_->gate)
            shared_->gate->wake();
        shared_->close();
    }
    for (Thread& worker : workers_)
        worker.join();
    workers_.clear();
    if (shared_ && shared_->verification)
        shared_->verification->stop();
    pending_.clear();
    pending_size_ = 0;
    if (shared_) {
        std::lock_guard lock(shared_->mutex);
        shared_->jobs.clear();
    }
}

Result<std::unique_ptr<CompressionPool>> start_compression_pool(const WriterOptions& options,
                                                                WriterMemory& memory,
                                                                BlockJobFunction job,
                                                                uint32_t held) {
    const uint32_t count = options.workers;
    const uint64_t job_size = compression_job_size(options);
    const uint64_t slots = compression_slots(options);
    if (slots < count) {
        return fail(WriterErrorKind::InvalidInput,
                    "compression queue byte budget is too small for the worker count");
    }
    OW_TRY(charge_writer_memory(memory, job_size * slots,
                                "bounded compression input and ordered results"));
    const uint64_t per_worker =
        options.chunk_size + zstd_compress_bound(options.chunk_size) + kWorkerFixedCharge;
    OW_TRY(charge_writer_memory(memory, saturating_mul(count, per_worker),
                                "fixed worker contexts, reusable frames and stacks"));

    std::unique_ptr<CompressionPool> pool(new CompressionPool());
    pool->shared_ = std::make_shared<CompressionPool::Shared>();
    pool->shared_->capacity = slots;
    pool->shared_->gate = options.recipe_scans_ended;
    pool->slots_ = slots;
    pool->job_size_ = job_size;
    pool->pending_.resize(slots);
    pool->workers_.reserve(count);
    if (options.verify && !job) {
        pool->shared_->verification =
            std::make_unique<VerificationLanes>(options, pool->shared_->stop);
        if (!pool->shared_->verification->running())
            pool->shared_->verification.reset();
    }
    for (uint32_t i = 0; i < count; ++i) {
        // A failure here drops the partly built pool, which joins the workers so far.
        FixedWorkerContext fixed = OW_TRY(FixedWorkerContext::create(options));
        auto worker = std::make_shared<WorkerContext>(WorkerContext{
            options, std::move(fixed), RoundTripState{}, pool->shared_, job, i + held >= count});
        {
            std::lock_guard lock(pool->shared_->mutex);
            pool->shared_->live_workers += 1;
        }
        auto thread = Thread::start("tq-zstd-" + std::to_string(i), kWorkerStackBytes,
                                    [worker] { compression_worker_loop(*worker); });
        if (!thread) {
            pool->shared_->worker_ended();
            return std::unexpected(io_error(thread.error()));
        }
        pool->workers_.push_back(std::move(*thread));
    }
    return pool;
}

Result<std::unique_ptr<CompressionPool>> start_block_compression(const WriterOptions& options,
                                                                 WriterMemory& memory,
                                                                 BlockJobFunction job,
                                                                 uint64_t held_back) {
    if (!options.compress)
        return nullptr;
    for (uint32_t n = pool_worker_count(options); n > 1; --n) {
        WriterOptions attempt = options;
        attempt.workers = static_cast<uint8_t>(n);
        // Every count, automatic or given, leaves room for what the write
        // charges after the pool starts: a pool that fits starts a write that
        // fits, so a larger budget never fails where a smaller one passes.
        WriterMemory charges = memory;
        charges.limit = memory.limit > held_back ? memory.limit - held_back : 0;
        auto pool = start_compression_pool(attempt, charges, job, held_worker_count(options, n));
        if (pool) {
            charges.limit = memory.limit;
            memory = charges;
            return pool;
        }
        if (options.workers != 0)
            return std::unexpected(std::move(pool.error()));
    }
    // Inline compression asks the same room before any work.
    WriterMemory planned = memory;
    OW_TRY(charge_writer_memory(planned, held_back,
                                "records, Manifest and buffers planned for the input"));
    return nullptr;
}

Status CompressionPool::receive_oldest(BlockSink sink, const WriterOptions& options,
                                       WriteStatistics& statistics) {
    Pending oldest = std::move(pending_[pending_head_]);
    pending_head_ = (pending_head_ + 1) % slots_;
    pending_size_ -= 1;
    return receive_compression_result(oldest.block_id, *oldest.slot, sink, options, statistics);
}

Status submit_compression_job(CompressionPool& pool, uint32_t block_id, HeldChunk chunk,
                              const WriterOptions& options, WriteStatistics& statistics,
                              BlockSink sink, std::optional<StoredTwinJob> twin) {
    OW_TRY(check_write_cancelled(options));
    if (pool.pending_size_ == pool.slots_)
        OW_TRY(pool.receive_oldest(sink, options, statistics));
    auto slot = std::make_shared<ResultSlot>();
    if (!pool.shared_->send(CompressionJob{ResultSender(slot), std::move(chunk), twin})) {
        return fail(WriterErrorKind::Integrity, "compression workers disconnected");
    }
    size_t tail = (pool.pending_head_ + pool.pending_size_) % pool.slots_;
    pool.pending_[tail] = CompressionPool::Pending{block_id, std::move(slot)};
    pool.pending_size_ += 1;
    statistics.raise_peak_pending(pool.job_size_ * pool.pending_size_);
    return {};
}

Status submit_compression_job(CompressionPool& pool, uint32_t block_id, ByteSpan bytes,
                              const WriterOptions& options, WriteStatistics& statistics,
                              BlockSink sink, std::optional<StoredTwinJob> twin) {
    HeldChunk copy = OW_TRY(HeldChunk::copy_of(bytes, "unable to reserve compression input"));
    return submit_compression_job(pool, block_id, std::move(copy), options, statistics, sink, twin);
}

Status drain_compression_results(CompressionPool& pool, uint32_t limit, BlockSink sink,
                                 const WriterOptions& options, WriteStatistics& statistics) {
    while (pool.pending_size_ > 0 && pool.pending_[pool.pending_head_].block_id <= limit) {
        OW_TRY(pool.receive_oldest(sink, options, statistics));
    }
    return {};
}

Status finish_compression_pool(std::unique_ptr<CompressionPool>& pool, uint64_t block_ids_issued,
                               BlockSink sink, const WriterOptions& options,
                               WriteStatistics& statistics) {
    std::unique_ptr<CompressionPool> finishing = std::move(pool);
    if (finishing) {
        OW_TRY(drain_compression_results(*finishing, UINT32_MAX, sink, options, statistics));
        finishing.reset();
    }
    if (sink.writer.blocks_written() != block_ids_issued) {
        return fail(WriterErrorKind::Integrity, "not every block reached the archive");
    }
    return {};
}

}  // namespace ordwick
