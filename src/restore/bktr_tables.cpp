// Checking BKTR metadata, parsing relocation tables and bounding their runs.
#include "restore/bktr_tables.h"

#include <algorithm>
#include <cstring>

#include "base/checksum.h"
#include "restore/ivfc_verify.h"

namespace ordwick {

namespace {

std::unexpected<WriterError> integrity(std::string message) {
    return fail(WriterErrorKind::Integrity, std::move(message));
}

bool has_magic(const uint8_t* at) {
    return std::memcmp(at, "BKTR", 4) == 0;
}

// The length of run i: up to the next run, or to the virtual size.
std::optional<uint64_t> run_length(const std::vector<RelocationEntry>& entries, size_t i,
                                   uint64_t virtual_size) {
    const uint64_t end = i + 1 < entries.size() ? entries[i + 1].virtual_offset : virtual_size;
    // Catches runs out of order and a last run that starts beyond the virtual size, where the
    // subtraction would wrap.
    if (end < entries[i].virtual_offset)
        return std::nullopt;
    return end - entries[i].virtual_offset;
}

// Runs of one origin must end within `limit` bytes of their section.
bool runs_fit(const std::vector<RelocationEntry>& entries, uint64_t virtual_size, bool from_patch,
              uint64_t limit) {
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].from_patch != from_patch)
            continue;
        auto length = run_length(entries, i, virtual_size);
        uint64_t end;
        // A run at physical 0x100 with length 0x5000 needs a limit of at least 0x5100. Ending
        // exactly at the limit is allowed.
        if (!length || __builtin_add_overflow(entries[i].physical_offset, *length, &end) ||
            end > limit) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Checks a chain that begins with the descriptor: its SHA-256 covers one block at `m`, that block
// holds the hash header, and the header's levels cover the tables. Inside the section the tables
// start at `p`, the hash levels are placed relative to `x`, and the block lies at `m`, with p < x
// < m.
Status verify_bktr_metadata(SeekableSource& patch, const NcaSection& section,
                            const NcaMetadataHashInfo& descriptor, const NcaPatchInfo& patch_info,
                            const WriterOptions& options) {
    if (!section.bktr)
        return fail(WriterErrorKind::InvalidInput,
                    "metadata integrity without BKTR is unsupported");
    // The descriptor holds the block's offset within the section at byte 0, its size at byte 8 and
    // its SHA-256 at byte 16.
    const uint64_t m = load_u64le(descriptor.data());
    const uint64_t descriptor_size = load_u64le(descriptor.data() + 8);
    uint64_t m_end;
    if (descriptor_size != kBktrMetadataBlockSize ||
        __builtin_add_overflow(m, kBktrMetadataBlockSize, &m_end) || m_end > section.size()) {
        return integrity("invalid BKTR metadata integrity descriptor bounds");
    }

    std::array<uint8_t, kBktrMetadataBlockSize> block{};
    if (auto seeked = patch.seek(SeekFrom::start(section.start + m)); !seeked)
        return std::unexpected(io_error(seeked.error()));
    if (auto read = read_exact(patch, block); !read)
        return std::unexpected(io_error(read.error()));
    // This comes before any field of `block` is used, so the offsets and the hash header parsed
    // below are already covered by the descriptor's digest.
    if (std::memcmp(sha256(block).data(), descriptor.data() + 16, 32) != 0)
        return integrity("BKTR metadata integrity descriptor SHA-256 mismatch");

    const uint64_t p = load_u64le(patch_info.data());
    // The first eight bytes of the block are `x`; the remaining bytes are the hash header, copied
    // to the front of the zeroed `h`.
    const uint64_t x = load_u64le(block.data());
    NcaHashData h{};
    std::memcpy(h.data(), block.data() + 8, kBktrMetadataBlockSize - 8);
    const uint32_t levels = ivfc_level_count(h);
    // The order p < x < m also keeps the later subtractions x - p and m - p from wrapping.
    if (levels < kIvfcMinLevels || levels > kIvfcMaxLevels || load_u32le(h.data() + 4) != 0x20000 ||
        !(p < x && x < m)) {
        return integrity("invalid BKTR metadata integrity layers");
    }
    // The index of the data level, which holds the tables themselves; the levels before it hold
    // hashes. A level count of 7 gives index 5.
    const uint32_t last = levels - 2;
    const uint64_t d = ivfc_level(h, last).size;
    // The data level must fit between `p` and `x`. With p = 0x1000 and x = 0x3000 it may take up
    // to 0x2000 bytes.
    if (d < 1 || d > x - p)
        return integrity("BKTR metadata overlaps its integrity layers");
    // The patch info describes two tables, at bytes 0 and 32, each as an offset and a size. A
    // table of size zero is skipped; another must lie within the `d` bytes from `p`, the part the
    // hash levels cover.
    for (size_t field : {size_t{0}, size_t{32}}) {
        const uint64_t offset = load_u64le(patch_info.data() + field);
        const uint64_t size = load_u64le(patch_info.data() + field + 8);
        if (size == 0)
            continue;
        uint64_t end;
        if (offset < p || __builtin_add_overflow(offset - p, size, &end) || end > d)
            return integrity("BKTR table lies outside authenticated metadata");
    }
    // Rebase the hash levels onto the window that starts at the relocation table.
    for (uint32_t i = 0; i < last; ++i) {
        uint8_t* at = h.data() + 16 + 24 * static_cast<size_t>(i);
        uint64_t moved;
        if (__builtin_add_overflow(load_u64le(at), x, &moved))
            return integrity("BKTR metadata layer offset overflow");
        // Level offsets are stored relative to `x`, while the window starts at `p`. A stored 0x400
        // with x = 0x3000 and p = 0x1000 becomes 0x2400. Since x > p, the sum is never below `p`.
        store_u64le(at, moved - p);
    }
    // The data level begins at `p`, which is offset 0 of the window, so its stored offset is
    // replaced.
    store_u64le(h.data() + 16 + 24 * static_cast<size_t>(last), 0);

    // The window borrows `patch` and stops at `m`, leaving out the block that was checked by its
    // own digest.
    BktrSectionReader window(patch, section.start + p, m - p);
    OW_TRY(check_romfs_header(h, window.size()));
    return verify_ivfc_levels(h, window, options);
}

// The table is a root node followed by one node per bucket, all of `kBucketNodeSize` bytes. The
// root lists where each bucket starts; a bucket holds a 16-byte head and then its entries. The
// result has one flat, strictly ascending list, as `BktrSectionReader::run_index` needs.
Result<RelocationTable> parse_relocation_table(SourceWindow& patch_nca, const NcaSection& section,
                                               const NcaPatchInfo& patch_info,
                                               uint64_t remaining_budget) {
    if (!has_magic(patch_info.data() + 16) || load_u32le(patch_info.data() + 20) != 1)
        return fail(WriterErrorKind::InvalidInput, "unsupported BKTR relocation header");
    const uint64_t offset = load_u64le(patch_info.data());
    const uint64_t size = load_u64le(patch_info.data() + 8);
    uint64_t end;
    if (__builtin_add_overflow(offset, size, &end) || end > section.size())
        return integrity("BKTR table exceeds section");
    // Passes an eighth of the remaining budget as the limit for the raw table: a budget of 64 MiB
    // gives 8 MiB.
    auto read = read_bounded_range(patch_nca, section.start + offset, size, remaining_budget / 8,
                                   "BKTR relocations");
    // A failed read keeps its text but leaves as `Integrity`, whatever its kind was.
    if (!read)
        return integrity(read.error().display());
    const Bytes& table = *read;
    if (table.size() < kBucketNodeSize)
        return integrity("truncated BKTR root");
    const uint32_t buckets = load_u32le(table.data() + 4);
    // The size must match exactly: 3 buckets need 4 nodes, counting the root. The sum is widened
    // to 64 bits before the multiplication so that it cannot wrap.
    if (buckets < 1 || buckets > kMaxRelocationBuckets ||
        (uint64_t{buckets} + 1) * kBucketNodeSize != table.size()) {
        return fail(WriterErrorKind::InvalidInput, "unsupported or malformed BKTR bucket tree");
    }
    const uint64_t end_offset = load_u64le(table.data() + 8);
    // For b equal to `buckets` this gives the end of the virtual section, so the last bucket's end
    // can be tested like the others.
    auto bucket_start = [&](uint32_t b) {
        return b < buckets ? load_u64le(table.data() + 16 + 8 * static_cast<size_t>(b))
                           : end_offset;
    };

    RelocationTable result;
    for (uint32_t b = 0; b < buckets; ++b) {
        const uint8_t* node = table.data() + (uint64_t{b} + 1) * kBucketNodeSize;
        const uint32_t count = load_u32le(node + 4);
        const uint64_t bucket_end = load_u64le(node + 8);
        // Each bucket must end where the next one starts, so no gap or overlap can arise between
        // buckets.
        if (count < 1 || count > kMaxRelocationsPerBucket || bucket_end != bucket_start(b + 1))
            return integrity("invalid BKTR bucket size or end");
        for (uint32_t k = 0; k < count; ++k) {
            // An entry takes 20 bytes: the virtual offset, the physical offset at byte 8 and the
            // storage index at byte 16.
            const uint8_t* e = node + 16 + 20 * static_cast<size_t>(k);
            const uint64_t virtual_offset = load_u64le(e);
            const uint32_t storage = load_u32le(e + 16);
            // Compares with the last entry of the whole list, so the order also holds across
            // buckets; equal offsets are refused, which rules out empty runs.
            const bool ordered =
                result.entries.empty() || virtual_offset > result.entries.back().virtual_offset;
            if (virtual_offset >= bucket_end || storage > 1 || !ordered ||
                (k == 0 && virtual_offset != bucket_start(b))) {
                return integrity("invalid BKTR relocation order");
            }
            result.entries.push_back({virtual_offset, load_u64le(e + 8), storage == 1});
        }
    }
    // A first run at 0 lets `run_index` find a run for every offset. The patch info states the
    // entry count a second time, and the two must agree.
    if (result.entries.empty() || result.entries.front().virtual_offset != 0 ||
        result.entries.size() != load_u32le(patch_info.data() + 24)) {
        return integrity("BKTR entries do not cover the virtual section");
    }
    result.virtual_size = end_offset;
    return result;
}

// Finding no RomFS section is a success with an empty result, which the caller must test; a second
// one is an error.
Result<std::optional<size_t>> single_romfs_section(const NcaHeader& header) {
    std::optional<size_t> found;
    for (size_t i = 0; i < header.sections.size(); ++i) {
        if (header.sections[i].fs_type != kFsTypeRomFs)
            continue;
        if (found)
            return fail(WriterErrorKind::InvalidInput,
                        "multiple RomFS sections are unsupported; export raw NCAs");
        found = i;
    }
    return found;
}

Result<const SnapshotRow*> find_bktr_base_snapshot(const ArchiveIndex& index,
                                                   const SnapshotRow& snapshot) {
    const DependencyInput* base = nullptr;
    for (const DependencyInput& dependency : snapshot.dependencies) {
        if (dependency.kind != DependencyKind::RequiredBase)
            continue;
        // A second `RequiredBase` dependency is refused even if it names the same snapshot.
        if (base)
            return integrity("ambiguous BKTR base dependency");
        base = &dependency;
    }
    if (!base) {
        return fail(WriterErrorKind::InvalidInput,
                    "BKTR requires its exact base snapshot; rebuild the original package or "
                    "export raw NCAs");
    }
    for (const SnapshotRow& row : index.snapshots) {
        // The identity alone is not enough: platform, application and program must match those of
        // the patch snapshot too. The returned pointer refers to an element of `index.snapshots`,
        // so it is valid only while that list lives unchanged.
        if (row.identity == base->target_snapshot_identity && row.platform == snapshot.platform &&
            row.application_id == snapshot.application_id &&
            row.program_id == snapshot.program_id) {
            return &row;
        }
    }
    return integrity("BKTR base snapshot or Program association is absent");
}

Result<size_t> check_bktr_base_section(const NcaHeader& base_header,
                                       const std::vector<RelocationEntry>& entries,
                                       uint64_t virtual_size) {
    for (size_t i = 0; i < base_header.sections.size(); ++i) {
        // The flag list may be shorter than the section list; a section without a flag counts as
        // not sparse.
        const bool sparse = i < base_header.sparse_or_metadata_hashed.size() &&
                            base_header.sparse_or_metadata_hashed[i];
        if (base_header.sections[i].fs_type == kFsTypeRomFs &&
            (base_header.sections[i].dspf || sparse))
            return fail(WriterErrorKind::InvalidInput,
                        "BKTR base has unsupported sparse or metadata-hashed storage");
    }
    // Runs after the storage test, so a base with several RomFS sections, one of them sparse,
    // reports the sparse storage.
    auto romfs = OW_TRY(single_romfs_section(base_header));
    if (!romfs || base_header.sections[*romfs].bktr)
        return fail(WriterErrorKind::InvalidInput,
                    "BKTR base must have a standalone RomFS section");
    // Tests the runs that come from the base; `check_relocation_bounds` does the same for those
    // from the patch. With no base runs, a section of any size passes.
    if (!runs_fit(entries, virtual_size, false, base_header.sections[*romfs].size()))
        return integrity("BKTR mapping exceeds base section");
    return *romfs;
}

Status check_relocation_bounds(const std::vector<RelocationEntry>& entries, uint64_t virtual_size,
                               uint64_t patch_section_size) {
    if (!runs_fit(entries, virtual_size, true, patch_section_size))
        return integrity("BKTR mapping exceeds patch section");
    return {};
}

}  // namespace ordwick
