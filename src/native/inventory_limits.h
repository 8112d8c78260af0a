// The fixed limits of the source inventory and of every other user of the
// console-package parsers.
#pragma once

#include <cstdint>

namespace ordwick {

struct InventoryLimits {
    uint64_t max_partition_string_table_bytes = 0x100000;  // PFS0/HFS0 string tables
    uint64_t max_native_metadata_bytes = 0x400000;         // CNMT, RomFS tables, icons
    uint64_t max_strict_section_bytes = 0x40000000;        // largest hash-verified section
    uint64_t max_sources = 100'000;
    uint32_t max_partition_entries = 4096;
    uint32_t max_directory_depth = 8;
    bool strict = false;  // verify NCA hash trees ("pack" and "add")
};

// The record every inventory uses; `strict` as the command asks.
inline InventoryLimits default_inventory_limits(bool strict) {
    InventoryLimits limits;
    limits.strict = strict;
    return limits;
}

}  // namespace ordwick
