// The walk of a RomFS image's directory and file tables into a flat, checked
// list of entries with portable paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/seekable_source.h"

namespace ordwick {

struct RomfsEntry {
    enum class Kind : uint8_t { Directory, File };
    Kind kind = Kind::File;
    std::string path;     // below the RomFS root, "/"-separated
    uint64_t offset = 0;  // file: its first byte in the virtual section
    uint64_t size = 0;    // file: its length
    bool operator==(const RomfsEntry&) const = default;
};

inline constexpr uint64_t kRomfsHeaderSize = 80;
inline constexpr uint64_t kRomfsMaxPathBytes = 64 * 1024 * 1024;
inline constexpr uint64_t kRomfsMaxEntries = 999'999;  // entries before the last one taken

// Reads the header and both tables of the RomFS at [data_offset, data_offset +
// data_size) of `section` (a reader of the whole virtual section) and walks
// them depth-first, pre-order: a directory, its files, then its children's
// subtrees. Refuses cycles, misplaced entries, names that are not portable or
// that collide ignoring ASCII case, data outside the image, and tables or
// paths beyond the budget `remaining_budget` allows. Reads nothing but the
// header and the two tables.
Result<std::vector<RomfsEntry>> walk_romfs(SeekableSource& section, uint64_t section_size,
                                           uint64_t data_offset, uint64_t data_size,
                                           uint64_t remaining_budget);

}  // namespace ordwick
