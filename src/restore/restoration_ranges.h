// Restoration ranges: which logical bytes of each archive file an extracted
// folder holds (verbatim, as block digests or as LZ4 encodings), merged into
// one ordered list per file and cut into the piece plan of one archive block.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"
#include "reader/archive_index.h"
#include "restore/extraction_types.h"

namespace ordwick {

// One exported snapshot: its identity and its folder below the extracted folder.
struct ExtractedSnapshot {
    Digest identity{};
    std::string folder;
};

using RestorationRanges = std::map<uint32_t, std::vector<RestorationRange>>;

// One entry of a block's piece plan.
struct RangePiece {
    enum class Kind : uint8_t { Literal = 0, FileRange = 1, DerivedHash = 2, DerivedLz4 = 3 };
    Kind kind = Kind::Literal;
    std::string path;     // the extracted file (not for Literal)
    uint64_t offset = 0;  // Literal: from the window's start; else the file offset
    uint64_t length = 0;
    uint32_t hash_block_size = 0;  // DerivedHash
    uint8_t skip = 0;              // DerivedHash
    uint32_t source_length = 0;    // DerivedLz4
    uint32_t encoded_length = 0;
    uint32_t encoded_offset = 0;
    uint8_t hash_log = 0;
    bool operator==(const RangePiece&) const = default;
};

// The ranges of every archive file that the snapshots' extraction wrote,
// normalised (sorted by start, free of overlaps). Fails with `Integrity`
// "restoration snapshot absent" for an identity the archive lacks, and with
// `ResourceLimit` "restoration ranges exceed memory budget (N bytes)" when
// the ranges' measure passes a third of the memory limit.
Result<RestorationRanges> collect_restoration_ranges(
    const std::string& archive_path, const ArchiveIndex& index,
    const std::vector<ExtractedSnapshot>& snapshots, const ExtractionBudget& budget,
    const WriterOptions& options);

// The measure one range adds to the ranges' memory account.
uint64_t restoration_range_measure(const RestorationRange& range);

// Sorts (equal starts: the longer first) and sweeps so that every byte is
// taken from the range that reaches furthest; trimmed ranges keep locating
// their bytes.
void normalise_restoration_ranges(std::vector<RestorationRange>& ranges);

// Appends the triple (a, b, c) as deltas to the previous triple; returns the
// number of bytes appended.
size_t push_range_delta(Lz4LiteralList& list, uint32_t a, uint32_t b, uint32_t c);
// One unsigned LEB128 value at `cursor` (shifts taken modulo 32), advancing it.
uint32_t read_leb128(ByteSpan bytes, size_t& cursor);

// The number of leading ranges whose end is at most `x`.
size_t find_range_end(const std::vector<RestorationRange>& ranges, uint64_t x);

// The pieces of the window [window_start, window_start + window_length) of
// an archive file, in order, covering it exactly once.
std::vector<RangePiece> decode_restoration_ranges(const std::vector<RestorationRange>& ranges,
                                                  uint64_t window_start, uint64_t window_length);

}  // namespace ordwick
