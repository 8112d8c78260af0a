// PFS0 and HFS0 partition tables: the flat containers of decrypted packages,
// gamecard partitions and NCA PartitionFS sections.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "native/inventory_limits.h"
#include "native/source_window.h"

namespace ordwick {

struct PartitionEntry {
    std::string name;     // UTF-8, without its terminator
    uint64_t offset = 0;  // absolute offset of the entry's first byte in the source
    uint64_t size = 0;

    bool operator==(const PartitionEntry&) const = default;
};

inline constexpr uint64_t kPartitionHeaderSize = 16;
inline constexpr uint64_t kPfs0EntrySize = 24;
inline constexpr uint64_t kHfs0EntrySize = 64;

// Reads the table between `start` and `end` (absolute offsets; every byte of the
// table and of every entry lies in [start, end)) and returns its entries in table
// order. Entry data is never read.
ParseResult<std::vector<PartitionEntry>> parse_partition_table(SourceWindow& window, uint64_t start,
                                                               uint64_t end, bool is_hfs0,
                                                               const InventoryLimits& limits);

}  // namespace ordwick
