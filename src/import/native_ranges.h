// The placement rules that the NSO and NPDM validators share: a range must lie
// inside its parent, and the ranges of one structure must not overlap.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"

namespace ordwick {

// A half-open byte range [offset, offset + size).
struct NativeRange {
    uint64_t offset = 0;
    uint64_t size = 0;
};

// InvalidInput "native structure range exceeds its parent" unless offset <= L and
// size <= L - offset for a parent of length L (no sum is formed, so nothing overflows).
Status check_range_inside(uint64_t offset, uint64_t size, uint64_t parent_length);

// InvalidInput "native structure regions overlap" when two non-empty ranges share a
// byte. Touching ranges and empty ranges do not overlap. `ranges` is sorted in place.
Status check_ranges_disjoint(std::vector<NativeRange>& ranges);

}  // namespace ordwick
