// Numbered jobs on worker threads: every number runs once, and the failure
// returned is the one of the lowest number, whatever the worker count.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/indexed_jobs.h"

namespace ordwick {
namespace {

// The jobs run by `run_indexed_jobs`, or by one pool of as many workers that
// serves every run of a test.
using Runner = std::function<Status(size_t, const std::function<Status(size_t)>&)>;

std::vector<std::pair<std::string, Runner>> runners(uint32_t workers) {
    auto pool = std::make_shared<IndexedJobPool>(workers, "tq-test");
    return {{"threads per run",
             [workers](size_t count, const std::function<Status(size_t)>& job) {
                 return run_indexed_jobs(count, workers, "tq-test", job);
             }},
            {"pool", [pool](size_t count, const std::function<Status(size_t)>& job) {
                 return pool->run(count, job);
             }}};
}

TEST(IndexedJobs, EveryNumberRunsOnceOnAnyWorkerCount) {
    for (const uint32_t workers : {0u, 1u, 4u, 64u}) {
        for (const auto& [name, run] : runners(workers)) {
            for (const size_t count : {size_t{0}, size_t{1}, size_t{200}, size_t{3}}) {
                SCOPED_TRACE(testing::Message()
                             << name << ", " << workers << " workers, " << count << " jobs");
                std::vector<std::atomic<int>> runs(count);
                Status done = run(count, [&](size_t i) -> Status {
                    runs[i].fetch_add(1);
                    return {};
                });
                ASSERT_TRUE(done.has_value());
                for (size_t i = 0; i < count; ++i)
                    EXPECT_EQ(runs[i].load(), 1) << i;
            }
        }
    }
}

TEST(IndexedJobs, AffordableJobsFitTheRoomButNeverFallBelowOne) {
    struct Case {
        size_t wanted;
        uint64_t room;
        uint64_t per_job;
        size_t jobs;
    };
    for (const Case& c : {Case{8, 1000, 100, 8}, Case{8, 350, 100, 3}, Case{8, 99, 100, 1},
                          Case{8, 0, 100, 1}, Case{8, 0, 0, 8}, Case{0, 1000, 100, 1}}) {
        SCOPED_TRACE(testing::Message() << c.wanted << " " << c.room << " " << c.per_job);
        EXPECT_EQ(affordable_jobs(c.wanted, c.room, c.per_job), c.jobs);
    }
}

TEST(IndexedJobs, TheLowestFailingNumberIsReturned) {
    for (const uint32_t workers : {1u, 4u}) {
        for (const auto& [name, run] : runners(workers)) {
            // Twice: a pool's failed run leaves it ready for the next.
            for (int round = 0; round < 2; ++round) {
                SCOPED_TRACE(testing::Message() << name << ", " << workers << " workers");
                std::vector<std::atomic<int>> runs(100);
                Status done = run(100, [&](size_t i) -> Status {
                    runs[i].fetch_add(1);
                    if (i == 37 || i == 38 || i == 90)
                        return fail(WriterErrorKind::Io, "job " + std::to_string(i));
                    return {};
                });
                ASSERT_FALSE(done.has_value());
                EXPECT_EQ(done.error().message, "job 37");
                for (size_t i = 0; i < 37; ++i)
                    EXPECT_EQ(runs[i].load(), 1) << i;
            }
        }
    }
}

}  // namespace
}  // namespace ordwick
