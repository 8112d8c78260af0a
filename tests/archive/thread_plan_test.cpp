// The sizing of a write's threads from the processor count.
#include "archive/thread_plan.h"

#include <gtest/gtest.h>

namespace ordwick {
namespace {

TEST(WriteThreadPlan, ThreadsOfEveryKindAreSizedTogether) {
    struct Case {
        unsigned processors;
        bool verify;
        uint32_t compression, hash, verification, read_ahead;
    };
    const Case cases[] = {
        {0, true, 1, 1, 1, 1},  // unknown: one processor
        {1, true, 1, 1, 1, 1},  {1, false, 1, 1, 0, 1},  {2, true, 2, 1, 1, 1},
        {3, true, 2, 1, 1, 1},  {4, true, 3, 1, 1, 2},   {4, false, 3, 1, 0, 2},
        {6, true, 4, 1, 1, 3},  {8, true, 4, 2, 1, 4},   {15, true, 4, 3, 1, 7},
        {16, true, 4, 3, 2, 8}, {64, true, 4, 3, 2, 16}, {1024, false, 4, 3, 0, 16},
    };
    for (const Case& c : cases) {
        const WriteThreadPlan plan = plan_write_threads(c.processors, c.verify);
        SCOPED_TRACE(testing::Message() << c.processors << " processors, verify " << c.verify);
        EXPECT_EQ(plan.compression_workers, c.compression);
        EXPECT_EQ(plan.hash_lanes, c.hash);
        EXPECT_EQ(plan.verification_lanes, c.verification);
        EXPECT_EQ(plan.read_ahead_threads, c.read_ahead);
        // From three processors on, the compression workers and the writing
        // thread and lanes (each counted as half a processor, rounded down)
        // never ask for more than the processors; up to five they fill them.
        const uint32_t busy =
            plan.compression_workers + (1 + plan.hash_lanes + plan.verification_lanes) / 2;
        if (c.processors >= 3) {
            EXPECT_LE(busy, c.processors);
        }
        if (c.processors >= 3 && c.processors <= 5) {
            EXPECT_EQ(busy, c.processors);
        }
    }
}

}  // namespace
}  // namespace ordwick
