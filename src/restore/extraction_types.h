// The records shared by the native extraction and its range recording: the
// extraction mode, the note sink, the memory budget record and one recorded range.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "reader/written_files.h"

namespace ordwick {

enum class ExtractionMode : uint8_t {
    RecordRanges = 0,  // write nothing, record which stored bytes each file holds
    WriteFiles = 1,    // write the "exefs" and "romfs" folders
};

// Where the notes of an extraction for its user go, one line each; an empty one
// drops them.
using ExtractionNotes = std::function<void(std::string_view)>;

// The note of a base that needs its update and is written as its stored NCA
// files instead of an ExeFS/RomFS tree.
inline constexpr std::string_view kIncompleteBaseNote =
    "This base requires its update. Preserving the base as NCA files; the update is extracted as "
    "playable ExeFS/RomFS.";

// The memory an extraction may use: `used` is already committed elsewhere.
struct ExtractionBudget {
    uint64_t used = 0;
    uint64_t limit = 0;
};

// The literal runs of one stored LZ4 block that an extracted file holds, as
// unsigned LEB128 delta triples (archive offset from `base`, offset from the
// range's file offset, length); `prev_a`/`prev_b` are the last triple's first
// two values. Only appended to while its range is pending.
struct Lz4LiteralList {
    uint64_t base = 0;
    Bytes deltas;
    uint32_t prev_a = 0;
    uint32_t prev_b = 0;
};

// Part of the deterministic LZ4 encoding of `source_length` extracted bytes
// that reproduces a stored LZ4 block of `encoded_length` bytes.
struct Lz4Piece {
    uint64_t stored_start = 0;    // archive-file offset of the range's first byte
    uint32_t encoded_offset = 0;  // that byte's offset inside the encoding
    uint32_t source_length = 0;
    uint32_t encoded_length = 0;
    uint8_t hash_log = 0;
};

// Bytes of an extracted file that equal stored bytes of an archive file. At
// most one of `hash_block_size`, `lz4_literals` and `lz4_piece` is set; the
// shared LZ4 data is read-only once the range is complete.
struct RestorationRange {
    std::string path;         // relative to the extracted folder
    uint32_t file_index = 0;  // the archive file whose logical bytes are described
    uint64_t start = 0;       // first byte in that archive file
    uint64_t length = 0;
    uint64_t file_offset = 0;      // where the data starts in the extracted file
    uint32_t hash_block_size = 0;  // 0: a plain copy; else digests of blocks of this size
    uint8_t hash_skip = 0;         // leading bytes of the first digest not in the range
    std::shared_ptr<Lz4LiteralList> lz4_literals;
    std::shared_ptr<const Lz4Piece> lz4_piece;
    bool operator==(const RestorationRange&) const = default;
};

// A plain copy: `length` bytes at `start` of archive file `file_index` equal
// the extracted file's bytes at `file_offset`.
inline RestorationRange plain_range(std::string path, uint32_t file_index, uint64_t start,
                                    uint64_t length, uint64_t file_offset) {
    RestorationRange range;
    range.path = std::move(path);
    range.file_index = file_index;
    range.start = start;
    range.length = length;
    range.file_offset = file_offset;
    return range;
}

}  // namespace ordwick
