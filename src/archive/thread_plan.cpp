// The sizing of a write's threads from the processor count.
#include "archive/thread_plan.h"

#include <algorithm>

#include "platform/process.h"

namespace ordwick {

namespace {
constexpr uint32_t kMaxCompressionWorkers = 4;
constexpr uint32_t kMaxHashLanes = 3;
constexpr uint32_t kMaxVerificationLanes = 2;
constexpr uint32_t kMaxReadAheadThreads = 16;
}  // namespace

WriteThreadPlan plan_write_threads(unsigned processors, bool verify) {
    const uint32_t p = std::max(processors, 1u);
    WriteThreadPlan plan;
    plan.hash_lanes = std::clamp<uint32_t>(p / 4, 1, kMaxHashLanes);
    plan.verification_lanes = verify ? std::clamp<uint32_t>(p / 8, 1, kMaxVerificationLanes) : 0;
    // The writing thread and the lanes, each as half a processor (rounded
    // down), leave the rest to compression; from two processors on, two
    // workers compress while the light threads fit between them.
    const uint32_t reserved = (1 + plan.hash_lanes + plan.verification_lanes) / 2;
    const uint32_t rest = p > reserved ? p - reserved : 1;
    plan.compression_workers =
        std::clamp<uint32_t>(std::max(rest, std::min(p, 2u)), 1, kMaxCompressionWorkers);
    plan.read_ahead_threads = std::clamp<uint32_t>(p / 2, 1, kMaxReadAheadThreads);
    return plan;
}

WriteThreadPlan write_thread_plan(const WriterOptions& options) {
    return plan_write_threads(available_processors(), options.verify != 0);
}

}  // namespace ordwick
