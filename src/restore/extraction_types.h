// The records shared by the native extraction and its range recording: the
// extraction mode, the memory budget record and one recorded range.
#pragma once

#include <cstdint>
#include <string>

namespace ordwick {

enum class ExtractionMode : uint8_t {
    RecordRanges = 0,  // write nothing, record which stored bytes each file holds
    WriteFiles = 1,    // write the "exefs" and "romfs" folders
};

// The memory an extraction may use: `used` is already committed elsewhere.
struct ExtractionBudget {
    uint64_t used = 0;
    uint64_t limit = 0;
};

// Bytes of an extracted file that equal stored bytes of an archive file.
struct RestorationRange {
    std::string path;         // relative to the extracted folder
    uint32_t file_index = 0;  // the archive file whose logical bytes are described
    uint64_t start = 0;       // first byte in that archive file
    uint64_t length = 0;
    uint64_t file_offset = 0;      // where the data starts in the extracted file
    uint32_t hash_block_size = 0;  // 0: a plain copy; else digests of blocks of this size
    uint8_t hash_skip = 0;         // leading bytes of the first digest not in the range
    bool operator==(const RestorationRange&) const = default;
};

}  // namespace ordwick
