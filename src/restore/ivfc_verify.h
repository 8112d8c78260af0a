// The IVFC hash tree of a native RomFS section: header checks, the workspace
// bound, and the block-by-block verification of every level.
#pragma once

#include <cstdint>

#include "base/bytes.h"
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

// One level as the checks of a tree leave it: where it lies, how many of its
// blocks are verified, and where their expected digests are.
struct IvfcLevelPlan {
    uint32_t index = 0;  // the level's number, as the messages name it
    IvfcLevel level;
    uint64_t blocks = 0;         // blocks verified
    uint64_t digests = 0;        // bytes of their expected digests
    uint64_t parent_offset = 0;  // where those digests lie; level 0 uses the master hash
};

// Reads one block of a level into a buffer of the block size, zero-padded, and
// checks it against its expected digest, which it reads through a 32 KiB page
// of the parent level. Polls cancellation first.
class IvfcBlockCheck {
  public:
    IvfcBlockCheck(const NcaHashData& hash_data, const IvfcLevelPlan& plan);
    Status load(BktrSectionReader& section, uint64_t b, const WriterOptions& options);
    // The last block loaded, zero-padded to the block size.
    ByteSpan block() const { return block_; }
    const IvfcLevelPlan& plan() const { return plan_; }

  private:
    Digest master_{};
    IvfcLevelPlan plan_;
    Bytes block_;
    Bytes page_;
    uint64_t cached_page_ = UINT64_MAX;
};

// Every check of `verify_ivfc_levels`, in its order, and the verification of
// every level above the data level; gives the data level, whose blocks are
// left to verify.
Result<IvfcLevelPlan> verify_ivfc_hash_levels(const NcaHashData& hash_data,
                                              BktrSectionReader& section,
                                              const WriterOptions& options);
// Verifies the blocks of one level in order.
Status verify_ivfc_level_blocks(const NcaHashData& hash_data, const IvfcLevelPlan& plan,
                                BktrSectionReader& section, const WriterOptions& options);

}  // namespace ordwick
