// Reclaiming freed space after an in-place edit that removed snapshots: both
// slots are made to describe the new generation, then every whole 64 KiB
// cluster between its blocks is deallocated. Best effort: any obstacle gives 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/layout.h"
#include "base/options.h"
#include "platform/file.h"

namespace ordwick {

inline constexpr uint64_t kReclaimCluster = 0x10000;

// A used range [start, end) of the new generation.
using UsedRange = std::pair<uint64_t, uint64_t>;
// A reclaimable gap: (start, length), both ends on cluster boundaries.
using ReclaimGap = std::pair<uint64_t, uint64_t>;

// The gap between `cursor` rounded up and `range`'s start rounded down to a
// cluster, when not empty; the cursor moves to the range's end.
std::optional<ReclaimGap> reclaimable_gap(uint64_t& cursor, uint64_t cluster,
                                          const UsedRange& range);

// Every gap before and between `used` (ascending), up to `data_end`.
std::vector<ReclaimGap> reclaimable_gaps(const std::vector<UsedRange>& used, uint64_t data_end);

struct ReclaimRequest {
    std::string archive_path;
    HeaderSlotBytes header{};  // the new generation's header
    unsigned commit_slot = 1;
    uint64_t end = 0;  // the new generation's archive size
    uint64_t data_end = 0;
    std::vector<UsedRange> used;
};

// Runs the reclaim through the edit's writable handle `writable` (which it
// closes) and returns the bytes of allocation released, or 0.
uint64_t reclaim_freed_space(File& writable, const ReclaimRequest& request,
                             const WriterOptions& options);

}  // namespace ordwick
