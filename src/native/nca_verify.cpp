// Hash-tree layouts and block-by-block verification of NCA sections.
#include "native/nca_verify.h"

#include <algorithm>
#include <cstring>

#include "base/checksum.h"

namespace ordwick {

namespace {

// IVFC hash data fields.
constexpr size_t kIvfcMasterHashSize = 0x08;
// The count takes in the master hash as a layer of its own, so a header with N layers describes N
// - 1 levels. With 7 layers the levels are 0 to 5, and level 5 holds the data.
constexpr size_t kIvfcLayerCount = 0x0C;
// Level descriptors follow each other from here. The six that 7 layers allow end at 0x10 + 6 * 24
// = 0xA0, below the master hash at 0xC0.
constexpr size_t kIvfcLevels = 0x10;
constexpr size_t kIvfcLevelSize = 24;
constexpr size_t kIvfcMasterHash = 0xC0;

// Logo partition of a sparse base Program.
constexpr const char* kLogoNames[] = {"NintendoLogo.png", "StartupMovie.gif"};
// Entries per node of a BKTR-style table, and the node size.
constexpr uint64_t kTableEntriesPerNode = 682;
// A table takes one node more than its entries fill, so the smallest table with an entry spans two
// nodes, 0x8000 bytes.
constexpr uint64_t kTableNodeSize = 0x4000;

// One level descriptor exactly as the header gives it. Nothing is checked here: block_log2 must be
// tested for 9..24 before it is used as a shift, and the range against the section before a read.
struct IvfcLevel {
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t block_log2 = 0;
};

// Decodes 20 of the descriptor's 24 bytes. The index is not checked, so callers must first hold
// the layer count to 7, which keeps t at 5 or below.
IvfcLevel ivfc_level(const NcaHashData& hash_data, uint32_t t) {
    ByteSpan d = ByteSpan(hash_data).subspan(kIvfcLevels + kIvfcLevelSize * t, kIvfcLevelSize);
    return {le_u64_at(d, 0), le_u64_at(d, 8), le_u32_at(d, 16)};
}

// True when [offset, offset + size) lies inside a section of `section_size` bytes.
bool inside_section(uint64_t offset, uint64_t size, uint64_t section_size) {
    // The sum is tested for overflow before it is compared, since a wrapped end would look small.
    // A range that ends exactly at the section's end passes, and so does an empty one there.
    uint64_t end;
    return !__builtin_add_overflow(offset, size, &end) && end <= section_size;
}

// The expected span may run on past this digest, so callers can pass the rest of a table from the
// wanted entry on. Fewer than 32 bytes count as a mismatch rather than being read past their end.
bool digest_equals(const Digest& digest, ByteSpan expected) {
    return expected.size() >= 32 && std::memcmp(digest.data(), expected.data(), 32) == 0;
}

}  // namespace

// Both references point into the header, which must outlive the pair. An index outside either list
// throws from at() instead of returning an error.
std::pair<const NcaSection&, const NcaHashData&> section_and_hash_data(const NcaHeader& header,
                                                                       size_t i) {
    return {header.sections.at(i), header.hash_data.at(i)};
}

// The result indexes the section list and its parallel vectors. It differs from the slot number as
// soon as an earlier slot is absent.
std::optional<size_t> find_section_by_fs_type(const NcaHeader& header, uint8_t fs_type) {
    for (size_t i = 0; i < header.sections.size(); ++i) {
        if (header.sections[i].fs_type == fs_type)
            return i;
    }
    return std::nullopt;
}

// Adds without an overflow check, so the relative offset should already be known to lie in the
// section. A unit at 0x10000 with a section starting at 0xC00 maps relative 0x200 to 0x10E00.
uint64_t section_offset(const NcaHeader& header, size_t i, uint64_t relative) {
    return relative + header.unit_offset + header.sections.at(i).start;
}

// Works from the header alone and reads nothing from the source. A section of another type gives
// an unsupported error and a malformed layout an invalid one; callers may use the returned offsets
// without checking them against the section again.
ParseResult<Sha256Layout> check_sha256_layout(const NcaHeader& header, size_t i) {
    auto [section, hash_data] = section_and_hash_data(header, i);
    if (section.fs_type != kFsTypePartitionFs || section.hash_type != kHashTypeHierarchicalSha256) {
        return std::unexpected(
            parse_unsupported("section is not a HierarchicalSha256 PartitionFS"));
    }
    ByteSpan d(hash_data);
    Sha256Layout layout;
    std::memcpy(layout.master_hash.data(), d.data(), 32);
    layout.block_size = le_u32_at(d, 0x20);
    uint32_t region_count = le_u32_at(d, 0x24);
    // The two regions are the hash table and the data. The lower bound on the block size also
    // rules out zero, which the divisions below depend on.
    if (region_count != 2 || layout.block_size < 512 ||
        (layout.block_size & (layout.block_size - 1)) != 0) {
        return std::unexpected(parse_invalid("unexpected HierarchicalSha256 layout"));
    }
    layout.hash_table_offset = le_u64_at(d, 0x28);
    layout.hash_table_size = le_u64_at(d, 0x30);
    layout.data_offset = le_u64_at(d, 0x38);
    layout.data_size = le_u64_at(d, 0x40);
    if (!inside_section(layout.hash_table_offset, layout.hash_table_size, section.size()) ||
        !inside_section(layout.data_offset, layout.data_size, section.size())) {
        return std::unexpected(parse_invalid("hash region exceeds its section"));
    }
    // The data size is bounded by the section, so the block count times 32 fits.
    uint64_t blocks =
        layout.data_size / layout.block_size + (layout.data_size % layout.block_size != 0 ? 1 : 0);
    // A final partial block needs a digest too: 0x2800 bytes in blocks of 0x1000 make 3 blocks and
    // need 96 table bytes. A longer table is accepted. The verification loop indexes the table
    // without a further check because of this test.
    if (layout.hash_table_size < blocks * 32) {
        return std::unexpected(parse_invalid("hash table is too small for its data"));
    }
    return layout;
}

// Finds the last level of the tree, the one holding the RomFS itself. Only that level's range is
// checked here; the hash levels and the block sizes are left to verify_ivfc_section.
ParseResult<RomfsLevel> locate_ivfc_romfs(const NcaHeader& header, size_t i) {
    auto [section, hash_data] = section_and_hash_data(header, i);
    if (section.fs_type != kFsTypeRomFs || section.hash_type != kHashTypeIvfc) {
        return std::unexpected(parse_unsupported("section is not an IVFC RomFS"));
    }
    if (section.bktr) {
        return std::unexpected(
            parse_unsupported("patch RomFS requires its base content to be read"));
    }
    if (std::memcmp(hash_data.data(), "IVFC", 4) != 0) {
        return std::unexpected(parse_invalid("IVFC magic is missing"));
    }
    uint32_t layers = le_u32_at(hash_data, kIvfcLayerCount);
    // Fewer than 2 layers would make layers - 2 wrap around, and more than 7 would move the
    // descriptor reads towards the master hash and beyond the hash data.
    if (layers < 2 || layers > 7) {
        return std::unexpected(parse_invalid("IVFC layer count is invalid"));
    }
    // With 7 layers this is descriptor 5, read at 0x10 + 24 * 5 = 0x88.
    IvfcLevel data = ivfc_level(hash_data, layers - 2);
    if (!inside_section(data.offset, data.size, section.size())) {
        return std::unexpected(parse_invalid("RomFS level exceeds its section"));
    }
    return RomfsLevel{data.offset, data.size};
}

// Checks the tree from the top: the master hash covers the table, and the table covers the data
// blocks. A wrong digest is a Failed result, while layout and read errors are returned as errors,
// which verify_nca_sections turns into Failed.
ParseResult<SectionCheck> verify_sha256_partition(const NcaHeader& header, SourceWindow& window,
                                                  size_t i, const InventoryLimits& limits) {
    Sha256Layout layout = OW_TRY(check_sha256_layout(header, i));
    // Tested before anything is read, so an oversized section costs no hashing and is reported as
    // not hashed rather than as failed.
    if (layout.data_size > limits.max_strict_section_bytes)
        return SectionCheck::not_hashed();
    Bytes table = OW_TRY(
        read_bounded_range(window, section_offset(header, i, layout.hash_table_offset),
                           layout.hash_table_size, limits.max_strict_section_bytes, "hash table"));
    // The digest covers the whole declared table, spare entries included. It has to match before
    // the table's entries can vouch for any block.
    if (sha256(table) != layout.master_hash) {
        return SectionCheck::failed("HierarchicalSha256 master hash mismatch");
    }
    Bytes block;
    // The block size has no upper limit in the layout check, so the buffer is cut to the data
    // size; a small partition with a huge block size then needs little memory.
    OW_TRY(reserve_zeroed(block, std::min<uint64_t>(layout.block_size, layout.data_size),
                          "HierarchicalSha256 block"));
    for (uint64_t k = 0, at = 0; at < layout.data_size; ++k, at += layout.block_size) {
        // The last block is hashed at its real length, without padding, unlike in the IVFC tree.
        // With 0x2800 bytes and blocks of 0x1000, the third piece is 0x800 bytes long.
        uint64_t n = std::min<uint64_t>(layout.block_size, layout.data_size - at);
        MutableByteSpan piece(block.data(), n);
        OW_TRY(read_range_at(window, section_offset(header, i, layout.data_offset + at), piece));
        if (!digest_equals(sha256(piece), ByteSpan(table).subspan(32 * k))) {
            return SectionCheck::failed("HierarchicalSha256 block " + std::to_string(k) +
                                        " mismatch");
        }
    }
    return SectionCheck::verified();
}

namespace {

// How many leading bytes of level t the level after it takes as its expected
// digests: 32 per block of that level (all of level t when it is shorter). A
// level after it with an invalid block size fails before they are used.
uint64_t digests_for_next_level(const NcaHashData& hash_data, uint32_t t, uint32_t layers,
                                uint64_t size) {
    // The data level has no level after it, so none of its bytes need to be kept.
    if (t + 2 >= layers)
        return 0;
    const IvfcLevel next = ivfc_level(hash_data, t + 1);
    if (next.block_log2 < 9 || next.block_log2 > 24)
        return 0;
    const uint64_t block_size = uint64_t{1} << next.block_log2;
    // For a next level of 0x14000 bytes in blocks of 0x4000 this gives 5 blocks, so 160 bytes are
    // kept. If level t has only 100 bytes, all 100 are kept, and the next round finds 3 whole
    // digests for 5 blocks and fails.
    const uint64_t blocks = next.size / block_size + (next.size % block_size != 0 ? 1 : 0);
    return std::min(size, saturating_mul(blocks, 32));
}

}  // namespace

// Each level is read and hashed block by block; only the digests that the next
// level is checked against are kept, so that a large RomFS is verified within
// one block of memory besides them.
SectionCheck verify_ivfc_section(const NcaHeader& header, SourceWindow& window, size_t i,
                                 const InventoryLimits& limits) {
    // Has to come first: it limits the layer count to 2..7, and the loop below relies on that when
    // it reads the count again.
    auto data_level = locate_ivfc_romfs(header, i);
    if (!data_level)
        return SectionCheck::failed(data_level.error().message);
    if (data_level->size > limits.max_strict_section_bytes)
        return SectionCheck::not_hashed();

    auto [section, hash_data] = section_and_hash_data(header, i);
    uint32_t layers = le_u32_at(hash_data, kIvfcLayerCount);
    // Clamped so that the copy stays within the hash data. A size below 32 leaves no whole digest,
    // and any level 0 that is not empty then fails as having too small a hash table.
    uint32_t master_size = std::min<uint32_t>(le_u32_at(hash_data, kIvfcMasterHashSize), 32);
    Bytes expected(hash_data.begin() + kIvfcMasterHash,
                   hash_data.begin() + kIvfcMasterHash + master_size);
    // Walks from the level under the master hash down to the data level. On entry, expected holds
    // the digests for this level's blocks, taken from the level before, which has already been
    // checked.
    for (uint32_t t = 0; t + 1 < layers; ++t) {
        IvfcLevel level = ivfc_level(hash_data, t);
        const std::string name = "IVFC level " + std::to_string(t);
        // Limits blocks to the range from 512 bytes to 16 MiB, which bounds both the shift and the
        // buffer reserved for each level.
        if (level.block_log2 < 9 || level.block_log2 > 24) {
            return SectionCheck::failed("IVFC block size is invalid");
        }
        // Every level, not only the data level, must lie inside the section, so
        // that a hostile header never makes a read leave it.
        if (!inside_section(level.offset, level.size, section.size())) {
            return SectionCheck::failed(name + " exceeds its section");
        }
        // The data level was compared with the same limit above and ended as not hashed, so this
        // failure concerns the hash levels.
        if (level.size > limits.max_strict_section_bytes) {
            return SectionCheck::failed(
                "IVFC level is " + std::to_string(level.size) + " bytes, above the " +
                std::to_string(limits.max_strict_section_bytes) + "-byte limit");
        }
        const uint64_t start = section_offset(header, i, level.offset);
        if (start + level.size > window.length) {  // no overflow: inside the section
            return SectionCheck::failed("read of " + std::to_string(level.size) + " bytes at " +
                                        hex_prefixed(start) + " exceeds source size " +
                                        hex_prefixed(window.length));
        }
        const uint64_t block_size = uint64_t{1} << level.block_log2;
        const uint64_t blocks = level.size / block_size + (level.size % block_size != 0 ? 1 : 0);
        // The division drops a trailing partial digest. Spare digests are allowed, and the master
        // hash, being a single digest, limits level 0 to one block.
        if (expected.size() / 32 < blocks) {
            return SectionCheck::failed(name + " hash table is too small");
        }
        Bytes next;
        const uint64_t kept = digests_for_next_level(hash_data, t, layers, level.size);
        Bytes block;
        if (auto reserved = reserve_zeroed(block, block_size, "IVFC block"); !reserved) {
            return SectionCheck::failed(reserved.error().message);
        }
        if (auto reserved = reserve_zeroed(next, kept, "IVFC level"); !reserved) {
            return SectionCheck::failed(reserved.error().message);
        }
        for (uint64_t j = 0; j < blocks; ++j) {
            uint64_t at = j * block_size;
            uint64_t n = std::min(block_size, level.size - at);
            auto read = read_range_at(window, start + at, MutableByteSpan(block.data(), n));
            if (!read)
                return SectionCheck::failed(read.error().message);
            // A short last block is hashed as a full block padded with zeros. The fill also
            // removes what the previous block left in the buffer; without it the digest would
            // depend on stale bytes.
            std::fill(block.begin() + n, block.end(), uint8_t{0});
            if (!digest_equals(sha256(block), ByteSpan(expected).subspan(32 * j))) {
                return SectionCheck::failed(name + " block " + std::to_string(j) + " mismatch");
            }
            // Copied only after the block matched, so the next level is compared with checked
            // digests. With 0x5000 bytes to keep and blocks of 0x4000, block 0 gives 0x4000 bytes,
            // block 1 gives 0x1000 and later blocks none.
            if (at < kept)
                std::memcpy(next.data() + at, block.data(), std::min(n, kept - at));
        }
        expected = std::move(next);
    }
    return SectionCheck::verified();
}

// Lists the first PartitionFS section without checking any hash. The table is parsed within the
// data region, and the entry offsets are used by callers as absolute source offsets.
ParseResult<PartitionFs> read_partition_fs(const NcaHeader& header, SourceWindow& window,
                                           const InventoryLimits& limits) {
    auto i = find_section_by_fs_type(header, kFsTypePartitionFs);
    if (!i)
        return std::unexpected(parse_invalid("NCA has no PartitionFS section"));
    Sha256Layout layout = OW_TRY(check_sha256_layout(header, *i));
    uint64_t start = section_offset(header, *i, layout.data_offset);
    PartitionFs result;
    result.section = *i;
    result.entries =
        OW_TRY(parse_partition_table(window, start, start + layout.data_size, false, limits));
    return result;
}

// Works in two passes. The first looks for a single PartitionFS section whose data lacks the PFS0
// magic; the second asks whether a RomFS section declares a compression table whose first node
// does not hold up. Both signs together give the candidate's position.
ParseResult<std::optional<size_t>> detect_sparse_program(const NcaHeader& header,
                                                         SourceWindow& window,
                                                         const InventoryLimits& limits) {
    const std::optional<size_t> none;
    if (header.content_type != NcaContentType::Program)
        return none;

    std::optional<size_t> candidate;
    for (size_t i = 0; i < header.sections.size(); ++i) {
        const NcaSection& section = header.sections[i];
        // One patch, sparse or metadata-hashed section settles the answer for the whole unit,
        // whatever the other sections contain.
        if (header.sparse_or_metadata_hashed[i] || section.bktr)
            return none;
        if (section.fs_type != kFsTypePartitionFs)
            continue;
        Sha256Layout layout = OW_TRY(check_sha256_layout(header, i));
        uint64_t start = section_offset(header, i, layout.data_offset);
        uint8_t magic[4];
        OW_TRY(read_range_at(window, start, magic));
        if (std::memcmp(magic, "PFS0", 4) == 0) {
            auto entries = OW_TRY(
                parse_partition_table(window, start, start + layout.data_size, false, limits));
            // A readable partition is tolerated only if it is the logo partition. Any other one,
            // such as an intact ExeFS, means the unit is not sparse in this sense.
            bool logo = entries.size() == 2 &&
                        std::all_of(entries.begin(), entries.end(), [](const PartitionEntry& e) {
                            return e.name == kLogoNames[0] || e.name == kLogoNames[1];
                        });
            if (!logo)
                return none;
        } else {
            // Two unreadable partitions leave it open which one is the executable, so neither is
            // chosen.
            if (candidate)
                return none;
            candidate = i;
        }
    }
    if (!candidate)
        return none;

    for (size_t i = 0; i < header.sections.size(); ++i) {
        if (header.sections[i].fs_type != kFsTypeRomFs)
            continue;
        RomfsLevel level = OW_TRY(locate_ivfc_romfs(header, i));
        ByteSpan info(header.compression_info[i]);
        uint64_t table_offset = le_u64_at(info, 0);
        uint64_t table_size = le_u64_at(info, 8);
        uint32_t version = le_u32_at(info, 0x14);
        uint64_t entry_count = le_u32_at(info, 0x18);
        bool reserved_zero =
            std::all_of(info.begin() + 0x1C, info.end(), [](uint8_t b) { return b == 0; });
        // Rounds up: 682 entries fill 1 node and 683 need 2. The count was widened to 64 bits, so
        // the addition cannot wrap.
        uint64_t nodes = (entry_count + kTableEntriesPerNode - 1) / kTableEntriesPerNode;
        uint64_t table_end;
        // The table must describe itself consistently before its contents count as evidence. For
        // 683 entries it needs at least 3 * 0x4000 = 0xC000 bytes, and it must end within the
        // RomFS level, which also keeps the 16-byte read below inside that level.
        bool qualifies = std::memcmp(info.data() + 0x10, "BKTR", 4) == 0 && version == 1 &&
                         reserved_zero && entry_count != 0 && nodes < 2047 &&
                         table_size >= (nodes + 1) * kTableNodeSize &&
                         !__builtin_add_overflow(table_offset, table_size, &table_end) &&
                         table_end <= level.size;
        if (!qualifies)
            continue;
        uint8_t node[16];
        OW_TRY(read_range_at(window, section_offset(header, i, level.offset + table_offset), node));
        uint32_t node_index = le_u32_at(node, 0);
        uint32_t node_entries = le_u32_at(node, 4);
        int64_t end_offset = static_cast<int64_t>(le_u64_at(node, 8));
        // A first node that agrees with the header shows that the table is really present, so this
        // RomFS is no sign of sparseness and the search goes on.
        if (node_index == 0 && node_entries == nodes && end_offset > 0)
            continue;
        return candidate;
    }
    return none;
}

// Chooses a check for each section by filesystem, hash and content type; combinations without a
// check count as not applicable. The section at skipped_position is left out when skip is set, as
// are dspf sections, and the outcomes are folded into one.
SectionCheck verify_nca_sections(SourceWindow& window, const NcaHeader& header,
                                 const InventoryLimits& limits, bool skip,
                                 size_t skipped_position) {
    std::vector<SectionCheck> outcomes;
    const bool program_or_meta = header.content_type == NcaContentType::Program ||
                                 header.content_type == NcaContentType::Meta;
    for (size_t i = 0; i < header.sections.size(); ++i) {
        const NcaSection& section = header.sections[i];
        if ((skip && i == skipped_position) || section.dspf) {
            outcomes.push_back(SectionCheck::not_applicable());
        } else if (section.fs_type == kFsTypePartitionFs &&
                   section.hash_type == kHashTypeHierarchicalSha256 && program_or_meta) {
            auto check = verify_sha256_partition(header, window, i, limits);
            outcomes.push_back(check ? *check : SectionCheck::failed(check.error().message));
        } else if (section.fs_type == kFsTypeRomFs && section.hash_type == kHashTypeIvfc &&
                   !section.bktr && header.content_type == NcaContentType::Control) {
            outcomes.push_back(verify_ivfc_section(header, window, i, limits));
        } else {
            outcomes.push_back(SectionCheck::not_applicable());
        }
    }
    return summarise_section_checks(outcomes, true);
}

// Ranks the outcomes: the first failure wins with its message, then not hashed, then verified. A
// verified section next to an unhashed one therefore gives not hashed, and an empty list gives not
// applicable.
SectionCheck summarise_section_checks(const std::vector<SectionCheck>& outcomes, bool requested) {
    if (!requested)
        return SectionCheck::not_requested();
    auto has = [&](SectionCheck::Kind kind) {
        return std::any_of(outcomes.begin(), outcomes.end(),
                           [kind](const SectionCheck& c) { return c.kind == kind; });
    };
    for (const SectionCheck& outcome : outcomes) {
        if (outcome.kind == SectionCheck::Kind::Failed)
            return outcome;
    }
    if (has(SectionCheck::Kind::NotHashed))
        return SectionCheck::not_hashed();
    if (has(SectionCheck::Kind::Verified))
        return SectionCheck::verified();
    return SectionCheck::not_applicable();
}

}  // namespace ordwick
