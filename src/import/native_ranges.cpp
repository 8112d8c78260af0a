// Range placement and overlap checks of native executable structures.
#include "import/native_ranges.h"

#include <algorithm>

namespace ordwick {

Status check_range_inside(uint64_t offset, uint64_t size, uint64_t parent_length) {
    if (offset > parent_length || size > parent_length - offset)
        return std::unexpected(invalid_input_error("native structure range exceeds its parent"));
    return {};
}

Status check_ranges_disjoint(std::vector<NativeRange>& ranges) {
    std::erase_if(ranges, [](const NativeRange& r) { return r.size == 0; });
    std::sort(ranges.begin(), ranges.end(), [](const NativeRange& a, const NativeRange& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.size < b.size;
    });
    // Every range was checked against its parent, so offset + size cannot wrap.
    for (size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].offset < ranges[i - 1].offset + ranges[i - 1].size)
            return std::unexpected(invalid_input_error("native structure regions overlap"));
    }
    return {};
}

}  // namespace ordwick
