// The ordered compression pool: sizing, the worker-count rule, named threads,
// strict block order under uneven costs, and every failure joining every worker.
#include "archive/compression_pool.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "archive/thread_plan.h"
#include "base/once_gate.h"
#include "block_store_fixture.h"
#include "platform/process.h"

namespace ordwick {
namespace {

using testing::error;
using testing::OutputFixture;
using testing::random_bytes;
using testing::settled_threads_named;
using testing::text_bytes;

TEST(CompressionPool, JobSizeAndSlots) {
    WriterOptions options;
    // A job is charged for its input chunk, the worst-case frame and 512 bytes more: 262,144 +
    // 263,168 + 512 = 525,824. The 1 MiB case below follows the same sum: 1,048,576 + 1,052,672 +
    // 512.
    EXPECT_EQ(compression_job_size(options), 525'824u);
    EXPECT_EQ(compression_slots(options), 63u);
    options.chunk_size = 1048576;
    EXPECT_EQ(compression_job_size(options), 2'101'760u);
    EXPECT_EQ(compression_slots(options), 15u);
    options.chunk_size = 65536;
    options.queue_budget = 1024 * kMiB;
    // A budget of 1 GiB would hold thousands of jobs of this size, so the 64 here is a fixed cap
    // and not the result of the division.
    EXPECT_EQ(compression_slots(options), 64u);
}

TEST(CompressionPool, QueueBudgetTooSmallForTheWorkers) {
    WriterOptions options;
    options.chunk_size = 1048576;
    // 16,777,216 / 2,101,760 is a little under 8 and rounds down to 7, one slot short of the eight
    // workers asked for.
    options.queue_budget = 16 * kMiB;  // 7 slots
    options.workers = 8;
    WriterMemory memory = WriterMemory::for_options(options);
    auto r = start_block_compression(options, memory);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error(WriterErrorKind::InvalidInput,
                               "compression queue byte budget is too small for the worker count"));
    // The refusal leaves nothing charged to the accountant.
    EXPECT_EQ(memory.current, 0u);

    // Zero asks for an automatic count. The same seven slots are enough for it, since it is at
    // most four here.
    options.workers = 0;
    options.memory_limit = 4 * kGiB;
    // The accountant is made again because the memory limit has just changed.
    memory = WriterMemory::for_options(options);
    auto automatic = start_block_compression(options, memory).value();
    uint32_t expected = std::min(available_processors(), 4u);
    // An automatic count of one gives a null pool, as on a machine with a single processor, so
    // null is read as one worker.
    EXPECT_EQ(automatic ? automatic->worker_count() : 1u, expected);
}

TEST(CompressionPool, NoPoolWithoutCompressionOrWithOneWorker) {
    WriterOptions options;
    WriterMemory memory = WriterMemory::for_options(options);
    options.workers = 1;
    // A null pool is a successful result and not an error. Callers have to test the pointer as
    // well as the Result.
    EXPECT_EQ(start_block_compression(options, memory).value(), nullptr);
    options.workers = 4;
    // Switching compression off wins over a worker count that would otherwise start a pool.
    options.compress = 0;
    EXPECT_EQ(start_block_compression(options, memory).value(), nullptr);
    EXPECT_EQ(memory.current, 0u);
}

TEST(CompressionPool, NamedWorkersAreJoinedWhenDropped) {
    WriterOptions options;
    options.workers = 3;
    WriterMemory memory = WriterMemory::for_options(options);
    {
        auto pool = start_block_compression(options, memory).value();
        ASSERT_NE(pool, nullptr);
        // The helper matches by prefix: the full name finds one thread, while "tq-zstd-" finds all
        // three. Numbering starts at 0, so the last of three workers is 2.
        EXPECT_EQ(settled_threads_named("tq-zstd-0", 1), 1);
        EXPECT_EQ(settled_threads_named("tq-zstd-2", 1), 1);
        EXPECT_EQ(settled_threads_named("tq-zstd-", 3), 3);
        uint64_t per_worker =
            options.chunk_size + ZSTD_compressBound(options.chunk_size) + 42'471'424;
        // The whole queue is charged at start, before a job exists: 63 slots take 33,126,912 bytes
        // and three workers 42,996,736 each, 162,117,120 in all.
        EXPECT_EQ(memory.current, 525'824u * 63 + 3 * per_worker);
    }
    // The pool went out of scope just above, and its destruction has to wait for the threads to
    // end.
    EXPECT_EQ(settled_threads_named("tq-zstd-", 0), 0);
}

// A memory limit that holds three workers but not four.
TEST(CompressionPool, AutomaticCountRetriesWithFewerWorkers) {
    // The automatic count also depends on the processors. With fewer than four, the first attempt
    // could already ask for three workers or less, and no retry would be seen.
    if (available_processors() < 4)
        GTEST_SKIP() << "needs four processors";
    WriterOptions options;
    uint64_t per_worker = options.chunk_size + ZSTD_compressBound(options.chunk_size) + 42'471'424;
    uint64_t queue = compression_job_size(options) * compression_slots(options);
    // A nonzero starting amount shows that a failed attempt goes back to what was charged before
    // it, and does not simply reset the accountant to zero.
    const uint64_t already = 1000;
    // Half a worker of slack keeps the limit clear of both edges: three workers fit, and a fourth
    // misses by about half its size.
    options.memory_limit = already + queue + 3 * per_worker + per_worker / 2;
    WriterMemory memory{already, already, options.memory_limit};

    auto pool = start_block_compression(options, memory).value();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->worker_count(), 3u);
    EXPECT_EQ(memory.current,
              already + queue + 3 * per_worker);  // the failed attempt's charges are gone
    // The threads of this pool have to be gone before the last check of the test, which expects
    // none with the prefix.
    pool.reset();

    // A count given by the caller is not lowered to fit. The same limit that made the automatic
    // choice settle for three is now an error.
    options.workers = 4;
    // A separate accountant starts again from the same 1000 bytes, so the result does not depend
    // on what the first pool charged.
    WriterMemory explicit_memory{already, already, options.memory_limit};
    auto failed = start_block_compression(options, explicit_memory);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              error(WriterErrorKind::ResourceLimit,
                    "writer memory estimate exceeds configured limit while accounting fixed worker "
                    "contexts, reusable frames and stacks"));
    EXPECT_EQ(explicit_memory.current, already);
    EXPECT_EQ(settled_threads_named("tq-zstd-", 0), 0);
}

// Submits `count` blocks of `block_size` bytes made by `make` and finishes the
// pool, returning the blocks and the result.
struct PoolRun {
    std::vector<Bytes> inputs;
    std::vector<BlockRecord> records;
    Status result;
};

// The options must lead to a real pool, with compression on and at least two workers, because the
// pool pointer is dereferenced without a null test. An empty job function leaves the pool with its
// standard job.
PoolRun run_pool(OutputFixture& out, WriterOptions options, size_t count, BlockJobFunction job,
                 const std::function<Bytes(size_t)>& make) {
    PoolRun run;
    WriterMemory memory = WriterMemory::for_options(options);
    WriteStatistics stats;
    auto pool = start_block_compression(options, memory, std::move(job));
    if (!pool) {
        run.result = std::unexpected(pool.error());
        return run;
    }
    // The records get their final size before the sink is built over them and are not resized
    // afterwards. Block i then fills record i.
    run.records.resize(count);
    BlockSink sink{out.writer, run.records};
    for (size_t i = 0; i < count; ++i) {
        run.inputs.push_back(make(i));
        // The submitter supplies the logical size; decode_block later uses it to size its output
        // and to check the decompressed length.
        run.records[i].logical_size = static_cast<uint32_t>(run.inputs[i].size());
        auto submitted = submit_compression_job(**pool, static_cast<uint32_t>(i), run.inputs[i],
                                                options, stats, sink);
        if (!submitted) {
            run.result = submitted;
            return run;  // the pool is dropped here, joining its workers
        }
    }
    // Finishing takes the owning pointer itself and clears it, which the next line checks.
    run.result = finish_compression_pool(*pool, count, sink, options, stats);
    EXPECT_EQ(*pool, nullptr);
    return run;
}

// Payload offsets count from the start of the file, including whatever was written before the
// first block. A Raw payload is the block itself; the other payloads are decompressed.
Bytes decode_block(const Bytes& file, const BlockRecord& r) {
    if (r.codec == BlockCodec::Raw) {
        return Bytes(file.begin() + r.payload_offset,
                     file.begin() + r.payload_offset + r.stored_size);
    }
    Bytes out(r.logical_size);
    size_t n =
        ZSTD_decompress(out.data(), out.size(), file.data() + r.payload_offset, r.stored_size);
    // ZSTD_decompress reports an error as a very large size, so this one comparison catches a
    // corrupt frame as well as a wrong length.
    EXPECT_EQ(n, r.logical_size);
    return out;
}

TEST(CompressionPool, StrictBlockOrderUnderUnevenCosts) {
    OutputFixture out;
    WriterOptions options;
    options.workers = 8;
    options.zstd_level = 9;
    // Early blocks are slow, later ones fast, so later blocks finish first.
    std::mutex order_mutex;
    std::vector<uint32_t> finish_order;
    BlockJobFunction uneven = [&](FixedWorkerContext& c, ByteSpan b, const WriterOptions& o,
                                  RoundTripState& rt) {
        // The block index travels in the first two bytes, low byte first, where the generator
        // below puts it. The job is not handed an index of its own.
        uint32_t tag = b[0] | (b[1] << 8);
        // Block 0 sleeps 20,000 µs and block 1 only 7919 % 3000 = 1919 µs, so with eight workers
        // block 1 can end well before block 0. Block 7 sleeps 20,000 + 1433 µs.
        std::this_thread::sleep_for(
            std::chrono::microseconds((tag % 7 == 0 ? 20'000 : 0) + (tag * 7919) % 3000));
        auto outcome = compress_block_job(c, b, o, rt);
        // The lock is taken only after compression, so workers still compress in parallel and the
        // list records the order in which jobs end.
        std::lock_guard lock(order_mutex);
        finish_order.push_back(tag);
        return outcome;
    };
    auto make = [](size_t i) {
        // Text blocks cost a full compression, random ones only the probe.
        Bytes b = i % 3 == 0 ? random_bytes(262144 - (i % 5) * 1000, i)
                             : text_bytes(100'000 + i * 997, i);
        b[0] = static_cast<uint8_t>(i);
        b[1] = static_cast<uint8_t>(i >> 8);
        return b;
    };
    // These bytes stand in front of the first block. Their length is a multiple of 16, so the
    // first payload starts at exactly 8192.
    ASSERT_TRUE(write_output_bytes(out.writer, Bytes(8192, 0), options));
    PoolRun run = run_pool(out, options, 200, uneven, make);
    ASSERT_TRUE(run.result) << run.result.error().message;
    // Output still held by the writer must reach the file before the file is read back.
    ASSERT_TRUE(flush_output(out.writer));
    Bytes file = out.file_bytes();
    uint64_t previous_end = 8192;
    size_t frames = 0;
    for (size_t i = 0; i < run.records.size(); ++i) {
        const BlockRecord& r = run.records[i];
        // Each payload starts at the next multiple of 16 after the one before it. An end at 8195
        // gives 8210 / 16 = 513, so 8208; an end at 8192 stays there. A swapped pair of blocks
        // would break this chain.
        EXPECT_EQ(r.payload_offset, (previous_end + 15) / 16 * 16) << i;
        previous_end = r.payload_offset + r.stored_size;
        // The comparison adds one for each compressed block. Of the 200 blocks 133 are text, so
        // the bound of 100 below shows that most of the text was really stored as frames.
        frames += r.codec == BlockCodec::Zstandard;
        EXPECT_EQ(decode_block(file, r), run.inputs[i]) << i;
    }
    EXPECT_GT(frames, 100u);
    // The workers did finish out of order; the archive still holds block order.
    EXPECT_FALSE(std::is_sorted(finish_order.begin(), finish_order.end()));
    EXPECT_EQ(settled_threads_named("tq-zstd-", 0), 0);
}

// Each case pairs a way of failing with the exact error the caller must see. The options are
// changed first and the job is built from them, so a job can capture what it needs, such as the
// cancel token.
TEST(CompressionPool, EveryFailureEndsTheWriteAndJoinsEveryWorker) {
    struct Case {
        const char* name;
        std::function<void(WriterOptions&)> configure;
        std::function<BlockJobFunction(WriterOptions&)> job;
        WriterError expected;
    } cases[] = {
        {"a job throws", [](WriterOptions&) {},
         [](WriterOptions&) -> BlockJobFunction {
             return
                 [](FixedWorkerContext& c, ByteSpan b, const WriterOptions& o, RoundTripState& rt) {
                     // An exception must not leave the worker thread. It reaches the caller as a
                     // fixed Integrity error, and the text "boom" is not passed on.
                     if (b[0] == 30)
                         throw std::runtime_error("boom");
                     return compress_block_job(c, b, o, rt);
                 };
         },
         error(WriterErrorKind::Integrity, "compression worker panicked")},
        {"a job fails", [](WriterOptions&) {},
         [](WriterOptions&) -> BlockJobFunction {
             return
                 [](FixedWorkerContext& c, ByteSpan b, const WriterOptions& o, RoundTripState& rt) {
                     // A failure returned by the job, unlike an exception, keeps its own kind and
                     // message all the way to the caller.
                     if (b[0] == 17)
                         return Result<BlockOutcome>(fail(WriterErrorKind::ResourceLimit,
                                                          "bounded Zstandard "
                                                          "worker failed: x"));
                     return compress_block_job(c, b, o, rt);
                 };
         },
         error(WriterErrorKind::ResourceLimit, "bounded Zstandard worker failed: x")},
        {"token set mid-stream", [](WriterOptions&) {},
         [](WriterOptions& options) -> BlockJobFunction {
             // The job's copy of the token points to the same flag as the options, so setting it
             // from a worker cancels the write.
             CancelToken token = options.cancel;
             return [token](FixedWorkerContext& c, ByteSpan b, const WriterOptions& o,
                            RoundTripState& rt) {
                 if (b[0] == 40)
                     token->set();
                 return compress_block_job(c, b, o, rt);
             };
         },
         error(WriterErrorKind::Cancelled, "archive write cancelled")},
        {"size limit reached", [](WriterOptions& o) { o.max_archive_size = 8192 + 2'000'000; },
         [](WriterOptions&) -> BlockJobFunction { return {}; },
         error(WriterErrorKind::ResourceLimit, "output archive exceeds configured size limit")},
        {"disk budget reached", [](WriterOptions& o) { o.temp_disk_budget = 8192 + 1'000'000; },
         [](WriterOptions&) -> BlockJobFunction { return {}; },
         error(WriterErrorKind::ResourceLimit,
               "combined temporary files exceed configured disk budget")},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutputFixture out;
        WriterOptions options;
        options.workers = 4;
        options.queue_budget = 8 * kMiB;  // 15 slots, so the writer waits on results mid-stream
        c.configure(options);
        // These 8192 bytes count towards both limits in the table. With incompressible blocks of
        // 262,144 bytes, the eighth block passes the archive limit (8 × 262,144 = 2,097,152) and
        // the fourth the disk budget (1,048,576).
        ASSERT_TRUE(write_output_bytes(out.writer, Bytes(8192, 0), options));
        PoolRun run = run_pool(out, options, 120, c.job(options), [](size_t i) {
            Bytes b = random_bytes(262144, i);
            // With 120 blocks the index fits in one byte, so each value tested by the jobs above
            // picks out exactly one block.
            b[0] = static_cast<uint8_t>(i);
            return b;
        });
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error(), c.expected);
        EXPECT_LT(out.writer.blocks_written(), 120u);
        EXPECT_EQ(settled_threads_named("tq-zstd-", 0), 0);
    }
}

TEST(CompressionPool, DroppedWithJobsInFlight) {
    OutputFixture out;
    WriterOptions options;
    options.workers = 2;
    WriterMemory memory = WriterMemory::for_options(options);
    WriteStatistics stats;
    std::vector<BlockRecord> records(40);
    std::atomic<int> started{0};
    BlockJobFunction slow = [&](FixedWorkerContext& c, ByteSpan b, const WriterOptions& o,
                                RoundTripState& rt) {
        // Counting happens before the sleep, so a job that a worker has merely begun is included.
        started.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return compress_block_job(c, b, o, rt);
    };
    {
        auto pool = start_block_compression(options, memory, slow).value();
        Bytes block = text_bytes(262144, 3);
        for (uint32_t i = 0; i < 40; ++i) {
            ASSERT_TRUE(submit_compression_job(*pool, i, block, options, stats,
                                               BlockSink{out.writer, records}));
        }
        // The 40 jobs fit in the 63 slots, so submitting did not have to wait for results. Blocks
        // stay pending until their results are taken, even if a worker has finished them.
        EXPECT_EQ(pool->pending_count(), 40u);
        // Pending bytes are counted at the full job size, 40 × 525,824 = 21,032,960, and not at
        // the size of the block submitted.
        EXPECT_EQ(stats.peak_pending_bytes, 40u * 525'824);
    }
    EXPECT_EQ(settled_threads_named("tq-zstd-", 0), 0);
    EXPECT_LT(started.load(), 40);  // queued jobs were dropped unprocessed
    // Results that workers had finished are discarded with the pool; dropping it writes nothing.
    EXPECT_EQ(out.writer.blocks_written(), 0u);
}

// Beside recipe scans, the workers that the scans' processors would run wait
// until the scans' gate opens, and take jobs from then on; a pool dropped
// before it opens still joins them.
TEST(CompressionPool, WorkersHeldForRecipeScansTakeJobsOnceTheScansEnd) {
    OutputFixture out;
    WriterOptions options;
    options.workers = 2;
    options.recipe_scans_ended = std::make_shared<OnceGate>();
    WriterMemory memory = WriterMemory::for_options(options);
    WriteStatistics stats;
    std::vector<BlockRecord> records(10);
    std::mutex mutex;
    std::condition_variable changed;
    // Collects the thread that ran each job, which shows how many workers took part. The mutex
    // guards it and the counters while jobs run.
    std::set<std::thread::id> threads;
    int running = 0;
    int most_running = 0;
    bool meet = false;  // a job waits until two have run at once
    bool met = true;
    BlockJobFunction job = [&](FixedWorkerContext& c, ByteSpan b, const WriterOptions& o,
                               RoundTripState& rt) {
        std::unique_lock lock(mutex);
        threads.insert(std::this_thread::get_id());
        running += 1;
        most_running = std::max(most_running, running);
        // Wakes a job that is waiting for a second one to arrive.
        changed.notify_all();
        // Waiting releases the mutex, which lets the second job in to raise the count to 2. The
        // 60-second bound turns a worker that does not come into a failed check instead of a hang,
        // and the && keeps an earlier failure.
        if (meet) {
            met = changed.wait_for(lock, std::chrono::seconds(60), [&] {
                return most_running == 2;
            }) && met;
        }
        // While `meet` is false the mutex is held from the increment to here, so `running` cannot
        // pass 1. That leaves `most_running` at 1 for the second phase, whose wait depends on it.
        running -= 1;
        lock.unlock();
        return compress_block_job(c, b, o, rt);
    };
    // The last argument is the number of workers held back, here one of the two.
    auto pool = start_compression_pool(options, memory, job, 1).value();
    // The held worker already exists as a thread; it only takes no jobs yet.
    EXPECT_EQ(settled_threads_named("tq-zstd-", 2), 2);
    const Bytes block = text_bytes(65536, 5);
    BlockSink sink{out.writer, records};
    for (uint32_t i = 0; i < 8; ++i)
        ASSERT_TRUE(submit_compression_job(*pool, i, block, options, stats, sink));
    ASSERT_TRUE(drain_compression_results(*pool, 7, sink, options, stats));
    EXPECT_EQ(threads.size(), 1u);  // the held worker took none
    EXPECT_EQ(most_running, 1);

    meet = true;
    options.recipe_scans_ended->open();
    // Exactly two jobs follow. The first to start waits for the other, so they can complete
    // without a timeout only if both workers take one.
    for (uint32_t i = 8; i < 10; ++i)
        ASSERT_TRUE(submit_compression_job(*pool, i, block, options, stats, sink));
    // The count covers the eight earlier blocks too. Finishing also ends the workers, so `met` and
    // `threads` can be read below without the mutex.
    ASSERT_TRUE(finish_compression_pool(pool, 10, sink, options, stats));
    EXPECT_TRUE(met);
    EXPECT_EQ(threads.size(), 2u);

    // A new gate is needed because the first one has been opened.
    options.recipe_scans_ended = std::make_shared<OnceGate>();
    WriterMemory again = WriterMemory::for_options(options);
    auto dropped = start_compression_pool(options, again, {}, 1).value();
    EXPECT_EQ(settled_threads_named("tq-zstd-", 2), 2);
    // The held worker is still waiting at the closed gate. Dropping the pool has to wake it, or
    // joining it would hang.
    dropped.reset();
    EXPECT_EQ(settled_threads_named("tq-zstd-", 0), 0);
}

// The automatic count beside running scans counts the held workers: those of
// the plan without scans, of which the ones beyond the scans' plan wait.
TEST(CompressionPool, AutomaticCountBesideScansHoldsTheScansShare) {
    WriterOptions options;
    options.recipe_scan_lanes = 1;
    options.recipe_scans_ended = std::make_shared<OnceGate>();
    const WriteThreadPlan plan = write_thread_plan(options);
    const uint32_t count = pool_worker_count(options);
    EXPECT_EQ(count, std::min(plan.workers_after_scans, kAutomaticWorkerCap));
    // Only workers beyond the plan's share are held: a count of 4 with a share of 3 holds 1. The
    // comparison keeps the unsigned subtraction from wrapping when the count is smaller.
    EXPECT_EQ(held_worker_count(options, count),
              count > plan.compression_workers ? count - plan.compression_workers : 0);
    // The plan looks at the gate, so the same options give a different answer once it is open.
    options.recipe_scans_ended->open();
    EXPECT_EQ(write_thread_plan(options).compression_workers, plan.workers_after_scans);
    EXPECT_EQ(held_worker_count(options, count), 0u);
    options.workers = 3;
    // The gate is closed again, so the zero below comes from the given count and not from an open
    // gate.
    options.recipe_scans_ended = std::make_shared<OnceGate>();
    EXPECT_EQ(held_worker_count(options, 3), 0u);  // a given count holds none back
}

TEST(CompressionPool, FinishChecksThatEveryBlockArrived) {
    OutputFixture out;
    WriterOptions options;
    WriteStatistics stats;
    std::vector<BlockRecord> records;
    // Finishing accepts a null pool, as when no pool was started, and still compares the number of
    // blocks written with the expected count: one missing block fails, zero expected blocks pass.
    std::unique_ptr<CompressionPool> none;
    EXPECT_EQ(
        finish_compression_pool(none, 1, BlockSink{out.writer, records}, options, stats).error(),
        error(WriterErrorKind::Integrity, "not every block reached the archive"));
    EXPECT_TRUE(finish_compression_pool(none, 0, BlockSink{out.writer, records}, options, stats));
}

}  // namespace
}  // namespace ordwick
