// The BKTR tables of an update's RomFS section: the metadata integrity check,
// the relocation table, the choice and checks of its exact base, and the
// bounds of every run.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/options.h"
#include "native/nca_header.h"
#include "native/source_window.h"
#include "reader/archive_index.h"
#include "restore/bktr_section_reader.h"

namespace ordwick {

inline constexpr uint64_t kBucketNodeSize = 16384;
inline constexpr uint32_t kMaxRelocationBuckets = 2046;
inline constexpr uint32_t kMaxRelocationsPerBucket = 818;
inline constexpr uint64_t kBktrMetadataBlockSize = 232;

// Checks the 232-byte block that the section's metadata integrity descriptor
// names (its SHA-256, its layers, where the patch info's tables lie) and then
// the hash tree it describes over the patch NCA, rebased onto the window
// [section start + relocation table offset, section start + descriptor offset).
// `patch` reads the patch NCA from its first byte; it is only borrowed.
Status verify_bktr_metadata(SeekableSource& patch, const NcaSection& section,
                            const NcaMetadataHashInfo& descriptor, const NcaPatchInfo& patch_info,
                            const WriterOptions& options);

struct RelocationTable {
    std::vector<RelocationEntry> entries;
    uint64_t virtual_size = 0;
};

// Reads and checks the relocation table of a BKTR section of the NCA that
// `patch_nca` reads (offsets from the NCA's first byte), within R / 8 bytes.
Result<RelocationTable> parse_relocation_table(SourceWindow& patch_nca, const NcaSection& section,
                                               const NcaPatchInfo& patch_info,
                                               uint64_t remaining_budget);

// The list position of the NCA's only RomFS section (filesystem type 0), none,
// or `InvalidInput` "multiple RomFS sections are unsupported; export raw NCAs".
Result<std::optional<size_t>> single_romfs_section(const NcaHeader& header);

// Steps of `resolve_bktr_base` that need no reading:
// the base snapshot row named by the snapshot's one `RequiredBase` dependency,
// with the same platform, application ID and Program ID (both absent or equal).
Result<const SnapshotRow*> find_bktr_base_snapshot(const ArchiveIndex& index,
                                                   const SnapshotRow& snapshot);
// The base NCA's RomFS section, after the checks on its header and on every
// base run's extent (list position of the section in `base_header`).
Result<size_t> check_bktr_base_section(const NcaHeader& base_header,
                                       const std::vector<RelocationEntry>& entries,
                                       uint64_t virtual_size);

// Every patch run must lie inside the patch section.
Status check_relocation_bounds(const std::vector<RelocationEntry>& entries, uint64_t virtual_size,
                               uint64_t patch_section_size);

}  // namespace ordwick
