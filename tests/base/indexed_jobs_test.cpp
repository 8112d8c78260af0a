// Numbered jobs on worker threads: every number runs once, and the failure
// returned is the one of the lowest number, whatever the worker count.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/indexed_jobs.h"

namespace ordwick {
namespace {

// Runs jobs that count their own executions in one atomic per number, then checks the counts once
// the run has returned. The same approach covers one-off runs and a kept team, for zero workers,
// zero jobs and more workers than jobs; a separate table checks how many jobs a memory allowance
// permits.
TEST(IndexedJobs, EveryNumberRunsOnceOnAnyWorkerCount) {
    for (const uint32_t workers : {0u, 1u, 4u, 64u}) {
        for (const size_t count : {size_t{0}, size_t{1}, size_t{200}}) {
            SCOPED_TRACE(testing::Message() << workers << " workers, " << count << " jobs");
            std::vector<std::atomic<int>> runs(count);
            Status done = run_indexed_jobs(count, workers, "tq-test", [&](size_t i) -> Status {
                runs[i].fetch_add(1);
                return {};
            });
            ASSERT_TRUE(done.has_value());
            for (size_t i = 0; i < count; ++i)
                EXPECT_EQ(runs[i].load(), 1) << i;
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
    // The result is room divided by cost, capped at `wanted` and raised to at least one: 350 / 100
    // gives 3 and 99 / 100 gives 1. A cost of zero allows all 8 without dividing, and wanting none
    // still gives 1.
    for (const Case& c : {Case{8, 1000, 100, 8}, Case{8, 350, 100, 3}, Case{8, 99, 100, 1},
                          Case{8, 0, 100, 1}, Case{8, 0, 0, 8}, Case{0, 1000, 100, 1}}) {
        SCOPED_TRACE(testing::Message() << c.wanted << " " << c.room << " " << c.per_job);
        EXPECT_EQ(affordable_jobs(c.wanted, c.room, c.per_job), c.jobs);
    }
}

TEST(IndexedJobs, TheLowestFailingNumberIsReturned) {
    for (const uint32_t workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        std::vector<std::atomic<int>> runs(100);
        Status done = run_indexed_jobs(100, workers, "tq-test", [&](size_t i) -> Status {
            runs[i].fetch_add(1);
            // Numbers 37 and 38 can run at the same time on four workers, so 38 may fail first;
            // the result must still be 37.
            if (i == 37 || i == 38 || i == 90)
                return fail(WriterErrorKind::Io, "job " + std::to_string(i));
            return {};
        });
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().message, "job 37");
        // All lower numbers must have run, or a lower failure could have been missed. Nothing is
        // asserted about higher ones, which may or may not have started.
        for (size_t i = 0; i < 37; ++i)
            EXPECT_EQ(runs[i].load(), 1) << i;
    }
}

// A kept team runs batch after batch: every number of a batch once, each on a
// worker number below the team's size, and a failing batch returns its lowest
// failing number without spoiling the batches after it.
TEST(IndexedJobs, KeptTeamRunsEveryBatchLikeSeparateRuns) {
    for (const uint32_t workers : {0u, 1u, 4u}) {
        SCOPED_TRACE(workers);
        JobTeam team(workers, "tq-test");
        ASSERT_GE(team.size(), 1u);
        // The team may be smaller than requested but never empty, so for zero workers the two
        // bounds force a size of exactly one.
        ASSERT_LE(team.size(), std::max(workers, 1u));
        for (size_t batch = 0; batch < 50; ++batch) {
            // Cycles through 0 to 6 jobs, so empty batches fall between the others on the same
            // team.
            const size_t count = batch % 7;
            std::vector<std::atomic<int>> runs(count);
            std::atomic<bool> outside{false};
            // True for batches 4, 19, 34 and 39. Needing more than three jobs means at least
            // numbers 2 and 3 fail, so there is a lowest to choose.
            const bool failing = batch % 5 == 4 && count > 3;
            Status done = team.run(count, [&](size_t i, uint32_t worker) -> Status {
                runs[i].fetch_add(1);
                if (worker >= team.size())
                    outside = true;
                if (failing && i >= 2)
                    return fail(WriterErrorKind::Io, "job " + std::to_string(i));
                return {};
            });
            EXPECT_FALSE(outside.load());
            if (failing) {
                ASSERT_FALSE(done.has_value());
                EXPECT_EQ(done.error().message, "job 2");
                for (size_t i = 0; i < 2; ++i)
                    EXPECT_EQ(runs[i].load(), 1) << i;
                // Jobs after number 2 may not have run, so the full count below does not apply;
                // the next batch then reuses the team after a failure.
                continue;
            }
            ASSERT_TRUE(done.has_value()) << done.error().message;
            for (size_t i = 0; i < count; ++i)
                EXPECT_EQ(runs[i].load(), 1) << batch << " " << i;
        }
    }
}

}  // namespace
}  // namespace ordwick
