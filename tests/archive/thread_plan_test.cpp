// The sizing of a write's threads from the processor count.
#include "archive/thread_plan.h"

#include <gtest/gtest.h>

namespace ordwick {
namespace {

TEST(WriteThreadPlan, ThreadsOfEveryKindAreSizedTogether) {
    struct Case {
        unsigned processors;
        bool verify;
        uint32_t scans_wanted;
        uint32_t scans, compression, hash, verification, read_ahead;
    };
    const Case cases[] = {
        {0, true, 0, 0, 1, 1, 1, 1},  // unknown: one processor
        {1, true, 0, 0, 1, 1, 1, 1},
        {1, false, 0, 0, 1, 1, 0, 1},
        {2, true, 0, 0, 2, 1, 1, 1},
        {3, true, 0, 0, 2, 1, 1, 1},
        {4, true, 0, 0, 3, 1, 1, 2},
        {4, false, 0, 0, 3, 1, 0, 2},
        {6, true, 0, 0, 4, 1, 1, 3},
        {8, true, 0, 0, 4, 2, 1, 4},
        {15, true, 0, 0, 4, 3, 1, 7},
        {16, true, 0, 0, 4, 3, 2, 8},
        {64, true, 0, 0, 4, 3, 2, 16},
        {1024, false, 0, 0, 4, 3, 0, 16},
        // Recipe scans beside the write: one always runs; the rest take only
        // the processors the write leaves over.
        {1, true, 1, 1, 1, 1, 1, 1},
        {2, true, 1, 1, 2, 1, 1, 1},
        {3, true, 2, 1, 2, 1, 1, 1},
        {4, true, 2, 1, 2, 1, 1, 2},
        {4, false, 2, 1, 2, 1, 0, 2},
        {4, true, 1, 1, 2, 1, 1, 2},
        {6, true, 3, 1, 4, 1, 1, 3},
        {8, true, 4, 2, 4, 2, 1, 4},
        {8, true, 1, 1, 4, 2, 1, 4},
        {15, true, 7, 7, 4, 3, 1, 7},
        {16, true, 8, 8, 4, 3, 2, 8},
        {64, true, 32, 32, 4, 3, 2, 16},
    };
    for (const Case& c : cases) {
        const WriteThreadPlan plan = plan_write_threads(c.processors, c.verify, c.scans_wanted);
        SCOPED_TRACE(testing::Message() << c.processors << " processors, verify " << c.verify
                                        << ", " << c.scans_wanted << " scans wanted");
        EXPECT_EQ(plan.recipe_scan_lanes, c.scans);
        EXPECT_EQ(plan.compression_workers, c.compression);
        EXPECT_EQ(plan.hash_lanes, c.hash);
        EXPECT_EQ(plan.verification_lanes, c.verification);
        EXPECT_EQ(plan.read_ahead_threads, c.read_ahead);
        // The compression workers, the writing thread and lanes (each counted
        // as half a processor, rounded down) and the scans (two such threads
        // each) never ask for more than the processors where they allow it:
        // from three processors on, or four beside scans, since two workers
        // and one scan always run. Up to five processors they fill them.
        const uint32_t busy = plan.compression_workers +
                              (1 + plan.hash_lanes + plan.verification_lanes) / 2 +
                              plan.recipe_scan_lanes;
        if (c.processors >= (c.scans_wanted == 0 ? 3u : 4u)) {
            EXPECT_LE(busy, c.processors);
        }
        if (c.processors >= (c.scans_wanted == 0 ? 3u : 4u) && c.processors <= 5) {
            EXPECT_EQ(busy, c.processors);
        }
        // Once the scans end, the write grows to the plan without them, which
        // keeps the same bound.
        EXPECT_EQ(plan.workers_after_scans,
                  plan_write_threads(c.processors, c.verify, 0).compression_workers);
        EXPECT_GE(plan.workers_after_scans, plan.compression_workers);
    }
}

}  // namespace
}  // namespace ordwick
