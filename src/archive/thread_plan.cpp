// The sizing of a write's threads from the processor count.
#include "archive/thread_plan.h"

#include <algorithm>

#include "base/once_gate.h"
#include "platform/process.h"

namespace ordwick {

namespace {
constexpr uint32_t kMaxCompressionWorkers = 4;
constexpr uint32_t kMaxHashLanes = 3;
constexpr uint32_t kMaxVerificationLanes = 2;
constexpr uint32_t kMaxReadAheadThreads = 16;
}  // namespace

WriteThreadPlan plan_write_threads(unsigned processors, bool verify, uint32_t scans) {
    const uint32_t p = std::max(processors, 1u);
    WriteThreadPlan plan;
    plan.hash_lanes = std::clamp<uint32_t>(p / 4, 1, kMaxHashLanes);
    plan.verification_lanes = verify ? std::clamp<uint32_t>(p / 8, 1, kMaxVerificationLanes) : 0;
    // The writing thread and the lanes, each as half a processor (rounded
    // down), leave the rest to compression; from two processors on, two
    // workers compress while the light threads fit between them.
    const uint32_t light = (1 + plan.hash_lanes + plan.verification_lanes) / 2;
    auto workers_beside = [&](uint32_t reserved) {
        const uint32_t rest = p > reserved ? p - reserved : 1;
        return std::clamp<uint32_t>(std::max(rest, std::min(p, 2u)), 1, kMaxCompressionWorkers);
    };
    // The scans take the processors the write alone leaves over, at least one.
    const uint32_t used = light + workers_beside(light);
    plan.recipe_scan_lanes = std::min(scans, std::max(p > used ? p - used : 0, 1u));
    plan.compression_workers = workers_beside(light + plan.recipe_scan_lanes);
    plan.workers_after_scans = workers_beside(light);
    plan.read_ahead_threads = std::clamp<uint32_t>(p / 2, 1, kMaxReadAheadThreads);
    return plan;
}

WriteThreadPlan write_thread_plan(const WriterOptions& options) {
    const bool scans_ended = options.recipe_scans_ended && options.recipe_scans_ended->is_open();
    return plan_write_threads(available_processors(), options.verify != 0,
                              scans_ended ? 0 : options.recipe_scan_lanes);
}

}  // namespace ordwick
