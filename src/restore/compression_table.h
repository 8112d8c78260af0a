// The compression table of an NCA section stored with block compression: its
// bucket tree is read and checked, and becomes the decompressed view.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/options.h"
#include "native/nca_compression.h"
#include "native/nca_header.h"
#include "restore/bktr_section_reader.h"

namespace ordwick {

inline constexpr uint32_t kCompressionEntriesPerBucket = 682;
inline constexpr uint64_t kCompressionEntryCharge = 48;
inline constexpr uint64_t kCompressionFixedCharge = 196'608;  // stored and decoded block buffers

struct CompressedView {
    std::unique_ptr<CompressedSectionReader> reader;
    uint64_t decompressed_size = 0;
    std::vector<CompressionEntry> entries;  // the checked table, for range recording
};

// Reads the table that `info` places at `data_offset` + its table offset of
// `plain` (a plain window of the section), checks every bucket and entry, and
// builds the reader of the decompressed view over `plain`, which it takes.
// Charges n x 48 + 192 KiB of index against `remaining_budget`, lowering it.
// The cancel token is read once per bucket ("NCA compression read cancelled").
Result<CompressedView> parse_compression_table(std::unique_ptr<BktrSectionReader> plain,
                                               uint64_t data_offset, uint64_t data_size,
                                               const NcaCompressionInfo& info,
                                               const CancelToken& cancel,
                                               uint64_t& remaining_budget);

// True when the section's 40-byte compression info is all zero (no table).
bool compression_info_is_empty(const NcaCompressionInfo& info);

}  // namespace ordwick
