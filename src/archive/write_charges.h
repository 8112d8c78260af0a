// The memory charges that a write makes per record while it streams and
// serializes, in one place: the charge sites use them, and so does the plan of
// what a write will still charge once its compression pool runs.
#pragma once

#include <cstdint>

namespace ordwick {

// Flattening a tree: per directory, per tree root, per entry, and per file or
// directory together with its full path.
inline constexpr uint64_t kDirectoryRecordCharge = 64;
inline constexpr uint64_t kRootIdentityCharge = 64;
inline constexpr uint64_t kDirectoryEntryCharge = 48;
inline constexpr uint64_t kFileSourceCharge = 96;
inline constexpr uint64_t kDirectoryPathCharge = 64;
// A written file: its record and same-path entry, and per block its reference.
inline constexpr uint64_t kFileRecordCharge = 128;
inline constexpr uint64_t kBlockReferenceCharge = 4;
// A new block: its block record, plus 4 bytes per integrity granule.
inline constexpr uint64_t kBlockMetadataCharge = 40;
inline constexpr uint64_t kGranuleCharge = 4;
// A distinct interned name: twice its length plus this.
inline constexpr uint64_t kInternedStringCharge = 48;

}  // namespace ordwick
