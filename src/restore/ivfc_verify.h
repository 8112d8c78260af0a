// The IVFC hash tree of a native RomFS section: header checks, the workspace
// bound, and the block-by-block verification of every level.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/options.h"
#include "native/nca_header.h"
#include "native/nca_verify.h"
#include "restore/bktr_section_reader.h"

namespace ordwick {

inline constexpr uint32_t kIvfcMinLevels = 2;  // the master level and the data level
inline constexpr uint32_t kIvfcMaxLevels = 7;
inline constexpr uint32_t kIvfcMinBlockPower = 9;
inline constexpr uint32_t kIvfcMaxBlockPower = 24;

// One level descriptor of the hash data (level 0 .. L - 2).
struct IvfcLevel {
    uint64_t offset = 0;  // within the (virtual) section
    uint64_t size = 0;
    uint32_t block_power = 0;
};

// The level count L including the master level (u32 at 12).
uint32_t ivfc_level_count(const NcaHashData& hash_data);
// Level i's descriptor; i must be below 7 (only those fit before the master hash).
IvfcLevel ivfc_level(const NcaHashData& hash_data, uint32_t i);

// The data level (level L - 2): `InvalidInput` "unsupported RomFS integrity
// format" without the "IVFC" magic, `Integrity` "invalid IVFC level count" for
// L outside 2..=7, `Integrity` "RomFS exceeds virtual section" when the level
// does not lie inside the virtual section.
Result<RomfsLevel> check_romfs_header(const NcaHashData& hash_data, uint64_t virtual_size);

// The largest block-size power over levels 0 .. L - 2 must be at most 24 and
// its block plus a 32 KiB digest page must fit in half of `remaining_budget`:
// else `ResourceLimit` "IVFC workspace exceeds remaining memory budget".
Status check_ivfc_workspace(const NcaHashData& hash_data, uint64_t remaining_budget);

// Verifies every block of every level against its parent's digests (level 0
// against the master hash), each block zero-padded to the block size. Polls
// cancellation once per block ("archive write cancelled"); read failures are
// `Io` with the reader's text; a mismatch is `Integrity` "IVFC level I block B
// hash mismatch".
Status verify_ivfc_levels(const NcaHashData& hash_data, BktrSectionReader& section,
                          const WriterOptions& options);

}  // namespace ordwick
