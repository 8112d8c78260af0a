// Restoration ranges of a block-compressed RomFS: stored entries as plain
// ranges, LZ4 blocks that the deterministic encoder reproduces as LZ4 pieces,
// and otherwise each LZ4 block's literal runs.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"
#include "native/nca_compression.h"
#include "restore/bktr_section_reader.h"
#include "restore/extraction_types.h"
#include "restore/native_extraction.h"
#include "restore/romfs_walk.h"

namespace ordwick {

// The state of one compressed RomFS's recording.
struct CompressedRangeContext {
    std::vector<RomfsEntry> files;   // the non-empty files, sorted by offset (stable)
    std::vector<uint8_t> hash_logs;  // reproducing hash_log values, most recent first
    uint32_t full_searches = 8;      // allowance of full hash_log searches
    const WriterOptions* options = nullptr;
    std::optional<RestorationRange> pending;
    uint64_t pending_marker = 0;
    std::vector<RestorationRange>* out = nullptr;
    uint64_t marker = 0;  // the LZ4 block being recorded
    uint32_t nca_index = 0;
    const RecordedFiles* recorded = nullptr;
    uint64_t memory = 0;
    uint64_t limit = 0;  // a third of the extraction's remaining budget
};

// Offsets: `stored_offset` in the plain section, `virtual_offset` in the
// decompressed view.
struct DecodedLz4Block {
    ByteSpan decoded;
    ByteSpan stored;
    uint64_t stored_offset = 0;
    uint64_t virtual_offset = 0;
};
struct LiteralRunPiece {
    uint64_t stored_offset = 0;
    uint64_t virtual_offset = 0;
    uint64_t length = 0;
    uint64_t marker = 0;
};
struct StoredEntryPiece {
    uint64_t stored_offset = 0;
    uint64_t virtual_offset = 0;
    uint64_t length = 0;
};

// Each returns whether the piece was settled; a decoded block that no cached
// or searched hash_log reproduces is not.
Result<bool> record_compressed_ranges(CompressedRangeContext& context,
                                      const BktrSectionReader& section,
                                      const DecodedLz4Block& block);
Result<bool> record_compressed_ranges(CompressedRangeContext& context,
                                      const BktrSectionReader& section, const LiteralRunPiece& run);
Result<bool> record_compressed_ranges(CompressedRangeContext& context,
                                      const BktrSectionReader& section,
                                      const StoredEntryPiece& entry);
void flush_pending_range(CompressedRangeContext& context);

// Walks the compression entries in order (the data level at `data_offset` of
// `section`, the view `view_size` bytes long), reading and decoding the LZ4
// blocks that are not wholly in recorded files, and flushes the last pending
// range. Cancellation is `Cancelled` "NCA compression read cancelled".
Status record_compressed_section(CompressedRangeContext& context, BktrSectionReader& section,
                                 uint64_t data_offset, const std::vector<CompressionEntry>& entries,
                                 uint64_t view_size);

}  // namespace ordwick
