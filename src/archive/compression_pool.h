// The ordered compression pool: named worker threads on fixed compression
// contexts, fed through one bounded job channel, whose results the writing
// thread collects in submission order and writes strictly in block order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "archive/block_compression.h"
#include "archive/layout.h"
#include "archive/output_writer.h"
#include "archive/stored_twins.h"
#include "archive/write_statistics.h"
#include "base/error.h"
#include "base/options.h"
#include "platform/thread.h"

namespace ordwick {

inline constexpr size_t kMaxPoolSlots = 64;
inline constexpr size_t kWorkerStackBytes = 524'288;
// Per-worker charge beyond chunk and frame: the workspace, stack and buffers.
inline constexpr uint64_t kWorkerFixedCharge = 42'471'424;
inline constexpr uint32_t kAutomaticWorkerCap = 4;

// Where a collected result goes: the output and the write's block records.
struct BlockSink {
    OutputWriter& writer;
    std::vector<BlockRecord>& blocks;
};

// What a worker runs for one block; compress_block_job unless a test replaces it.
using BlockJobFunction = std::function<Result<BlockOutcome>(FixedWorkerContext&, ByteSpan,
                                                            const WriterOptions&, RoundTripState&)>;

// Job size S = chunk + bound(chunk) + 512 and slots = min(queue budget / S, 64).
uint64_t compression_job_size(const WriterOptions& options);
uint64_t compression_slots(const WriterOptions& options);
// `workers` 0: the compression workers of the write's thread plan, which sizes
// them together with the lanes beside them (at most 4), counting those that
// wait for the recipe scans beside the write to end.
uint32_t pool_worker_count(const WriterOptions& options);
// Of `count` automatic workers, those that wait until the recipe scans beside
// the write have ended (the options' gate opens): the ones beyond what the
// plan gives the write while the scans run. None for a given count.
uint32_t held_worker_count(const WriterOptions& options, uint32_t count);
// The worker count of work that runs beside no write (reading, extracting,
// restoring, proving): the given `workers`, else the processors up to 4. No
// hash or verification lanes share the processors with it.
uint32_t standalone_worker_count(const WriterOptions& options);

class CompressionPool;

// Starts `options.workers` (at least 2) workers named "tq-zstd-<i>" with
// 512 KiB stacks, charging the queue and the fixed contexts to `memory`; the
// last `held` of them take no job before the options' recipe-scans gate opens.
// A failure stops and joins every worker started so far.
Result<std::unique_ptr<CompressionPool>> start_compression_pool(const WriterOptions& options,
                                                                WriterMemory& memory,
                                                                BlockJobFunction job = {},
                                                                uint32_t held = 0);

// The worker-count rule of a write: no pool without `compress` or with fewer
// than two workers (blocks are then compressed on the writing thread). Under the
// automatic count a failed start is retried with one worker fewer, dropping that
// attempt's memory charges; an explicit count returns the first failure. Only a
// successful start's charges reach `memory`. Every count, automatic or given,
// leaves `held_back` bytes of the memory limit free: the charges that the write
// makes after the pool starts, so that more workers never take the room that
// those charges need and a given count fails before any work when they would.
Result<std::unique_ptr<CompressionPool>> start_block_compression(const WriterOptions& options,
                                                                 WriterMemory& memory,
                                                                 BlockJobFunction job = {},
                                                                 uint64_t held_back = 0);

// A stored block that a job's chunk may equal (see stored_twins.h).
struct StoredTwinJob {
    const StoredTwins* twins = nullptr;
    StoredTwin twin;
};

// Polls cancellation, writes the oldest pending block first when every slot is
// taken, and sends the job, which keeps the chunk's buffer until its result has
// been written. With a `twin`, the worker first compares the chunk with it and
// stores the twin's payload when they are equal, compressing only otherwise.
Status submit_compression_job(CompressionPool& pool, uint32_t block_id, HeldChunk chunk,
                              const WriterOptions& options, WriteStatistics& statistics,
                              BlockSink sink, std::optional<StoredTwinJob> twin = std::nullopt);
// The same for bytes that the caller keeps no longer than the call: the job
// gets a copy of them.
Status submit_compression_job(CompressionPool& pool, uint32_t block_id, ByteSpan bytes,
                              const WriterOptions& options, WriteStatistics& statistics,
                              BlockSink sink, std::optional<StoredTwinJob> twin = std::nullopt);
// Writes pending blocks in order while the oldest pending id is at most `limit`.
Status drain_compression_results(CompressionPool& pool, uint32_t limit, BlockSink sink,
                                 const WriterOptions& options, WriteStatistics& statistics);
// Takes the pool out of `pool` (the write has none from then on), writes every
// pending block and stops it; then, with or without a pool, checks that
// `block_ids_issued` blocks reached the output.
Status finish_compression_pool(std::unique_ptr<CompressionPool>& pool, uint64_t block_ids_issued,
                               BlockSink sink, const WriterOptions& options,
                               WriteStatistics& statistics);

class CompressionPool {
  public:
    CompressionPool(const CompressionPool&) = delete;
    CompressionPool& operator=(const CompressionPool&) = delete;
    // Stops the pool: stop flag set, job channel closed, every worker joined in
    // start order; results still on their way and queued jobs are discarded.
    ~CompressionPool();

    uint32_t worker_count() const { return static_cast<uint32_t>(workers_.size()); }
    uint64_t slots() const { return slots_; }
    uint64_t job_size() const { return job_size_; }
    size_t pending_count() const { return pending_size_; }

    struct Shared;
    struct Pending;

  private:
    friend Result<std::unique_ptr<CompressionPool>> start_compression_pool(const WriterOptions&,
                                                                           WriterMemory&,
                                                                           BlockJobFunction,
                                                                           uint32_t);
    friend Status submit_compression_job(CompressionPool&, uint32_t, HeldChunk,
                                         const WriterOptions&, WriteStatistics&, BlockSink,
                                         std::optional<StoredTwinJob>);
    friend Status drain_compression_results(CompressionPool&, uint32_t, BlockSink,
                                            const WriterOptions&, WriteStatistics&);
    CompressionPool();
    void stop();
    Status receive_oldest(BlockSink sink, const WriterOptions& options,
                          WriteStatistics& statistics);

    std::shared_ptr<Shared> shared_;
    std::vector<Thread> workers_;
    std::vector<Pending> pending_;  // ring of `slots_` entries, oldest at `pending_head_`
    size_t pending_head_ = 0;
    size_t pending_size_ = 0;
    uint64_t slots_ = 0;
    uint64_t job_size_ = 0;
};

}  // namespace ordwick
