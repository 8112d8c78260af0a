// Checking and verifying IVFC hash trees over a section reader.
#include "restore/ivfc_verify.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/checksum.h"

namespace ordwick {

namespace {

// Checks an IVFC hash tree from the top level down: each block is zero-padded, hashed with SHA-256
// and compared with a digest held one level up, or with the master hash for level 0. Descriptor
// checks come first and produce a plan per level, which a block check then follows block by block.
// The data level is planned but not verified by the hash-level pass, so a caller can check its
// blocks later, while copying them. A block check keeps its block and digest page between loads
// and moves its section reader, so neither may be shared by threads running at once.
constexpr uint64_t kDigestSize = 32;
constexpr uint64_t kDigestPage = 32768;
// The most blocks whose digest bytes still fit in 64 bits: (2^59 - 1) * 32 = 2^64 - 32. Block
// counts are compared with this before they are multiplied.
constexpr uint64_t kMaxHashBlocks = (uint64_t{1} << 59) - 1;
constexpr size_t kMasterHashOffset = 192;

// Levels 0 .. count - 1 that a descriptor list may name without running into
// the master hash.
uint32_t described_levels(uint32_t level_count) {
    // The count may be unchecked here; 0 - 1 would wrap and pass the clamp below as 6 levels.
    if (level_count < 2)
        return 0;
    return std::min(level_count - 1, kIvfcMaxLevels - 1);
}

// Rounds up without adding to `length`, which could wrap near 2^64. For 1025 bytes at power 9 the
// result is 2 + 1 = 3. `power` must be below 64, so callers range-check it first.
uint64_t ceil_blocks(uint64_t length, uint32_t power) {
    return (length >> power) + ((length & ((uint64_t{1} << power) - 1)) != 0 ? 1 : 0);
}

bool valid_power(uint32_t power) {
    return power >= kIvfcMinBlockPower && power <= kIvfcMaxBlockPower;
}

// Seeks every time because data blocks and digest pages are read alternately through the same
// reader.
Status read_at(BktrSectionReader& section, uint64_t offset, MutableByteSpan buffer) {
    if (auto seeked = section.section_seek(SeekFrom::start(offset)); !seeked)
        return std::unexpected(io_error(seeked.error()));
    if (auto done = read_exact(section, buffer); !done)
        return std::unexpected(io_error(done.error()));
    return {};
}

}  // namespace

uint32_t ivfc_level_count(const NcaHashData& hash_data) {
    return load_u32le(hash_data.data() + 12);
}

IvfcLevel ivfc_level(const NcaHashData& hash_data, uint32_t i) {
    // Descriptors are 24 bytes apart from byte 16: number 6 covers bytes 160 to 183, while number
    // 7 would run into the master hash at 192.
    const uint8_t* d = hash_data.data() + 16 + 24 * static_cast<size_t>(i);
    return {load_u64le(d), load_u64le(d + 8), load_u32le(d + 16)};
}

Result<RomfsLevel> check_romfs_header(const NcaHashData& hash_data, uint64_t virtual_size) {
    if (std::memcmp(hash_data.data(), "IVFC", 4) != 0)
        return fail(WriterErrorKind::InvalidInput, "unsupported RomFS integrity format");
    const uint32_t count = ivfc_level_count(hash_data);
    if (count < kIvfcMinLevels || count > kIvfcMaxLevels)
        return fail(WriterErrorKind::Integrity, "invalid IVFC level count");
    const IvfcLevel data = ivfc_level(hash_data, count - 2);
    uint64_t end;
    // A sum that wraps would look small and pass the size test, so overflow is rejected first.
    // Ending exactly at `virtual_size` is allowed.
    if (__builtin_add_overflow(data.offset, data.size, &end) || end > virtual_size)
        return fail(WriterErrorKind::Integrity, "RomFS exceeds virtual section");
    return RomfsLevel{data.offset, data.size};
}

Status check_ivfc_workspace(const NcaHashData& hash_data, uint64_t remaining_budget) {
    uint32_t largest = 0;
    const uint32_t levels = described_levels(ivfc_level_count(hash_data));
    for (uint32_t i = 0; i < levels; ++i)
        largest = std::max(largest, ivfc_level(hash_data, i).block_power);
    // The power is tested first so that the shift is defined, and the budget is halved rather than
    // the need doubled. Power 14 needs 16384 + 32768 = 49152 bytes, hence a budget of at least
    // 98304.
    if (largest > kIvfcMaxBlockPower ||
        remaining_budget / 2 < (uint64_t{1} << largest) + kDigestPage) {
        return fail(WriterErrorKind::ResourceLimit,
                    "IVFC workspace exceeds remaining memory budget");
    }
    return {};
}

IvfcBlockCheck::IvfcBlockCheck(const NcaHashData& hash_data, const IvfcLevelPlan& plan)
    : plan_(plan), block_(static_cast<size_t>(uint64_t{1} << plan.level.block_power), 0) {
    std::memcpy(master_.data(), hash_data.data() + kMasterHashOffset, kDigestSize);
}

// `b` must be below the plan's block count, or `here.size - at` can wrap. After a failure
// `block()` may hold partial or mismatching bytes and must not be served.
Status IvfcBlockCheck::load(BktrSectionReader& section, uint64_t b, const WriterOptions& options) {
    OW_TRY(check_write_cancelled(options));
    const IvfcLevel& here = plan_.level;
    const uint64_t bs = block_.size();
    const uint64_t at = b * bs;
    const size_t n = static_cast<size_t>(std::min(here.size - at, bs));
    // The buffer still holds the previous block, whose tail would otherwise enter the hash. With
    // 1300 bytes in 512-byte blocks, block 2 reads 276 bytes and zeroes 236.
    std::fill(block_.begin() + static_cast<ptrdiff_t>(n), block_.end(), uint8_t{0});
    OW_TRY(read_at(section, here.offset + at, MutableByteSpan(block_).first(n)));

    const uint8_t* expected = master_.data();
    if (plan_.index > 0) {
        // A page holds 1024 whole digests, so none straddles two pages. Block 1500 has its digest
        // at 48000: page start 32768, 15232 bytes in.
        const uint64_t digest_at = b * kDigestSize;
        const uint64_t page_start = digest_at / kDigestPage * kDigestPage;
        if (page_start != cached_page_) {
            page_.resize(static_cast<size_t>(std::min(plan_.digests - page_start, kDigestPage)));
            // Forgets the page before overwriting it, so that a failed read cannot leave the old
            // page number on changed bytes. UINT64_MAX is no multiple of the page size and matches
            // no page.
            cached_page_ = UINT64_MAX;
            OW_TRY(read_at(section, plan_.parent_offset + page_start, page_));
            cached_page_ = page_start;
        }
        expected = page_.data() + (digest_at - page_start);
    }
    const Digest actual = sha256(block_);
    if (std::memcmp(actual.data(), expected, kDigestSize) != 0) {
        return fail(WriterErrorKind::Integrity, "IVFC level " + std::to_string(plan_.index) +
                                                    " block " + std::to_string(b) +
                                                    " hash mismatch");
    }
    return {};
}

Status verify_ivfc_level_blocks(const NcaHashData& hash_data, const IvfcLevelPlan& plan,
                                BktrSectionReader& section, const WriterOptions& options) {
    // One check serves the whole level, so consecutive blocks reuse its digest page.
    IvfcBlockCheck check(hash_data, plan);
    for (uint64_t b = 0; b < plan.blocks; ++b)
        OW_TRY(check.load(section, b, options));
    return {};
}

Result<IvfcLevelPlan> verify_ivfc_hash_levels(const NcaHashData& hash_data,
                                              BktrSectionReader& section,
                                              const WriterOptions& options) {
    const uint32_t master_size = load_u32le(hash_data.data() + 8);
    if (master_size < 1 || master_size > kDigestSize)
        return fail(WriterErrorKind::InvalidInput, "unsupported IVFC master hash size");
    const uint32_t count = ivfc_level_count(hash_data);
    if (count < kIvfcMinLevels || count > kIvfcMaxLevels)
        return fail(WriterErrorKind::Integrity, "invalid IVFC level count");
    const uint32_t levels = count - 1;  // levels 0 .. L - 2

    std::vector<IvfcLevel> level(levels);
    std::vector<uint64_t> length(levels);
    for (uint32_t i = 0; i < levels; ++i) {
        level[i] = ivfc_level(hash_data, i);
        length[i] = level[i].size;
    }
    // Only the digests that the children use are verified.
    for (uint32_t n = levels - 1; n >= 1; --n) {
        if (!valid_power(level[n].block_power))
            return fail(WriterErrorKind::Integrity, "invalid IVFC child block size");
        // `length[n]` has already been cut to what level n + 1 needs, which is why this loop runs
        // from the data level upwards.
        const uint64_t blocks = ceil_blocks(length[n], level[n].block_power);
        if (blocks > kMaxHashBlocks)
            return fail(WriterErrorKind::Integrity, "IVFC hash extent overflow");
        const uint64_t needed = blocks * kDigestSize;
        if (length[n - 1] < needed)
            return fail(WriterErrorKind::Integrity, "IVFC parent table too small");
        // For 1 MiB of data at power 14 there are 64 blocks, so 2048 bytes of the parent count; at
        // the same power that is one block, needing 32 bytes of the level above.
        length[n - 1] = needed;
    }

    for (uint32_t i = 0;; ++i) {
        const IvfcLevel& here = level[i];
        uint64_t end;
        // Also covers level 0's power, which the loop above does not reach. The bounds use the
        // descriptor's full size, not the shortened length.
        if (!valid_power(here.block_power) ||
            __builtin_add_overflow(here.offset, here.size, &end) || end > section.size()) {
            return fail(WriterErrorKind::Integrity, "invalid IVFC level bounds");
        }
        const uint64_t bs = uint64_t{1} << here.block_power;
        if (bs > options.memory_limit / 8)
            return fail(WriterErrorKind::ResourceLimit, "IVFC block exceeds memory budget");
        const uint64_t blocks = ceil_blocks(length[i], here.block_power);
        if (blocks > kMaxHashBlocks)
            return fail(WriterErrorKind::Integrity, "IVFC size overflow");
        const uint64_t digests = blocks * kDigestSize;
        // `master_size` is at most 32, so level 0 can have one block at most, and then only with a
        // size of exactly 32.
        if (i == 0 && digests > master_size)
            return fail(WriterErrorKind::Integrity, "IVFC master table too small");
        if (i > 0 && digests > level[i - 1].size)
            return fail(WriterErrorKind::Integrity, "IVFC parent table too small");
        const IvfcLevelPlan plan{i, here, blocks, digests, i > 0 ? level[i - 1].offset : 0};
        // The loop's only successful exit. With a count of 2, level 0 is itself the data level and
        // is returned before any block is hashed.
        if (i + 1 == levels)
            return plan;
        // Runs before the next level's bounds are examined, so a mismatch here is reported ahead
        // of bad bounds further down.
        OW_TRY(verify_ivfc_level_blocks(hash_data, plan, section, options));
    }
}

Status verify_ivfc_levels(const NcaHashData& hash_data, BktrSectionReader& section,
                          const WriterOptions& options) {
    const IvfcLevelPlan data = OW_TRY(verify_ivfc_hash_levels(hash_data, section, options));
    return verify_ivfc_level_blocks(hash_data, data, section, options);
}

}  // namespace ordwick
