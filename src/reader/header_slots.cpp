// Selecting the committed header slot and checking the placement and digests
// of the sections it names, before anything else of an archive is read.
#include "reader/header_slots.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "base/checksum.h"

namespace ordwick {

namespace {

using namespace header_slot_offset;

constexpr uint64_t kMinCatalogSize = 128;
constexpr uint64_t kMaxCatalogSize = 16 * kMiB;
constexpr uint64_t kMinManifestSize = 96;
constexpr uint64_t kMaxManifestSize = 4 * kGiB;
constexpr uint64_t kMinMediaSize = 32;
constexpr uint64_t kMaxMediaSize = 4 * kGiB;
constexpr uint64_t kMaxGranulesPerBlock = 64;
// The block index and integrity table digest is streamed through this piece.
constexpr uint64_t kIndexHashPiece = kMiB;
constexpr size_t kReservedStart = 228;

std::unexpected<WriterError> integrity(const std::string& message) {
    return fail(WriterErrorKind::Integrity, message);
}

Result<uint64_t> integrity_add(uint64_t a, uint64_t b, const char* overflow_message) {
    uint64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return fail(WriterErrorKind::Integrity, overflow_message);
    return r;
}

// The index digest: the block index range followed by the integrity range.
Result<Digest> hash_index_ranges(const ArchiveSource& source, const CommittedHeader& header,
                                 const WriterOptions& options) {
    Sha256 hash;
    Bytes piece;
    const uint64_t ranges[2][2] = {
        {header.block_index_offset, header.block_count * kBlockIndexEntrySize},
        {header.integrity_offset, header.integrity_size}};
    for (const auto& range : ranges) {
        if (range[1] != 0 && piece.empty()) {
            piece.resize(static_cast<size_t>(kIndexHashPiece));
        }
        for (uint64_t done = 0; done < range[1];) {
            OW_TRY(check_write_cancelled(options));
            const size_t n =
                static_cast<size_t>(std::min<uint64_t>(kIndexHashPiece, range[1] - done));
            OW_TRY(source.read_exact_at(range[0] + done, MutableByteSpan(piece.data(), n)));
            hash.update(ByteSpan(piece.data(), n));
            done += n;
        }
    }
    return hash.finish();
}

Status check_digest(const ArchiveSource& source, uint64_t offset, uint64_t size, ByteSpan expected,
                    const WriterOptions& options, const char* message) {
    Digest digest = OW_TRY(hash_file_range(source, offset, size, options));
    if (!std::equal(digest.begin(), digest.end(), expected.begin(), expected.end()))
        return integrity(message);
    return {};
}

// The test pause before the slot pages are read (see the header).
thread_local std::function<void()> t_before_slot_pages;

Status check_source_length(uint64_t length, const WriterOptions& options) {
    if (length < kHeaderAreaSize || length > static_cast<uint64_t>(INT64_MAX)) {
        return fail(WriterErrorKind::Integrity, "source archive size is outside supported bounds");
    }
    if (length > options.max_archive_size) {
        return fail(WriterErrorKind::ResourceLimit, "source archive exceeds configured size limit");
    }
    return {};
}

// A slot page that was read but is neither a valid header nor all zero.
std::optional<uint32_t> damaged_page(const std::array<uint8_t, kHeaderAreaSize>& pages,
                                     const std::array<bool, 2>& read,
                                     const std::optional<ParsedHeaderSlot> (&slots)[2]) {
    std::optional<uint32_t> damaged;
    for (unsigned p = 0; p < 2; ++p) {
        const auto page = pages.begin() + p * kHeaderPageSize;
        if (read[p] && !slots[p] &&
            std::any_of(page, page + kHeaderPageSize, [](uint8_t b) { return b != 0; }))
            damaged = p;
    }
    return damaged;
}

// Both slot pages in one read, else page by page: a page that cannot be read
// is marked and left zero; neither page readable returns the first error.
Status read_slot_pages(const ArchiveSource& source, std::array<uint8_t, kHeaderAreaSize>& pages,
                       std::array<bool, 2>& read) {
    pages.fill(0);
    read = {true, true};
    auto whole = source.read_exact_at(0, MutableByteSpan(pages));
    if (whole)
        return {};
    pages.fill(0);
    for (unsigned p = 0; p < 2; ++p) {
        MutableByteSpan page(pages.data() + p * kHeaderPageSize, kHeaderPageSize);
        read[p] = source.read_exact_at(p * kHeaderPageSize, page).has_value();
        if (!read[p])
            std::fill(page.begin(), page.end(), 0);
    }
    if (!read[0] && !read[1])
        return std::unexpected(whole.error());
    return {};
}

}  // namespace

std::optional<ParsedHeaderSlot> parse_header_slot(ByteSpan slot) {
    if (slot.size() != kHeaderSlotSize)
        return std::nullopt;
    const uint8_t* p = slot.data();
    if (!std::equal(kArchiveMagic.begin(), kArchiveMagic.end(), p + magic))
        return std::nullopt;
    const uint16_t version = load_u16le(p + format_version);
    if (load_u16le(p + version_major) != kArchiveVersionMajor ||
        (version != kFormatVersion && version != kFormatVersionWithSourceResources) ||
        load_u32le(p + header_size) != kHeaderSlotSize ||
        load_u16le(p + version_minor) != kArchiveVersionMinor || load_u16le(p + 14) != 0 ||
        load_u32le(p + integrity_granule) != kIntegrityGranule) {
        return std::nullopt;
    }
    if (std::any_of(p + kReservedStart, p + header_crc32c, [](uint8_t b) { return b != 0; }))
        return std::nullopt;
    if (load_u32le(p + header_crc32c) != crc32c(ByteSpan(p, header_crc32c)))
        return std::nullopt;

    ParsedHeaderSlot parsed;
    parsed.format_version = version;
    HeaderSlotFields& f = parsed.fields;
    f.archive_size = load_u64le(p + archive_size);
    f.catalog_offset = load_u64le(p + catalog_offset);
    f.catalog_size = load_u64le(p + catalog_size);
    f.media_offset = load_u64le(p + media_offset);
    f.media_size = load_u64le(p + media_size);
    f.data_offset = load_u64le(p + data_offset);
    f.data_size = load_u64le(p + data_size);
    f.manifest_offset = load_u64le(p + manifest_offset);
    f.manifest_size = load_u64le(p + manifest_size);
    f.block_index_offset = load_u64le(p + block_index_offset);
    f.block_count = load_u64le(p + block_count);
    f.integrity_offset = load_u64le(p + integrity_offset);
    f.integrity_size = load_u64le(p + integrity_size);
    std::copy_n(p + catalog_digest, f.catalog_digest.size(), f.catalog_digest.begin());
    std::copy_n(p + manifest_digest, f.manifest_digest.size(), f.manifest_digest.begin());
    std::copy_n(p + index_digest, f.index_digest.size(), f.index_digest.begin());
    f.generation = load_u64le(p + generation);
    f.source_resources = version == kFormatVersionWithSourceResources;
    return parsed;
}

std::optional<ParsedHeaderSlot> parse_slot_page(ByteSpan pages, const std::array<bool, 2>& read,
                                                unsigned page) {
    if (page > 1 || !read[page] || pages.size() < kHeaderAreaSize)
        return std::nullopt;
    ByteSpan bytes = pages.subspan(page * kHeaderPageSize, kHeaderPageSize);
    if (std::any_of(bytes.begin() + kHeaderSlotSize, bytes.end(), [](uint8_t b) { return b != 0; }))
        return std::nullopt;
    return parse_header_slot(bytes.first(kHeaderSlotSize));
}

Status place_section(const ArchiveSource& source, uint64_t& cursor, uint64_t offset, uint64_t size,
                     const std::string& name) {
    const uint64_t start = OW_TRY(align_up(cursor, kSectionAlignment));
    if (offset != start)
        return integrity(name + " is not at its minimum aligned offset");
    OW_TRY(check_zero_padding(source, cursor, start - cursor));
    uint64_t end;
    if (__builtin_add_overflow(offset, size, &end))
        return integrity(name + " range overflow");
    cursor = end;
    return {};
}

Result<CommittedHeader> read_committed_header(const ArchiveSource& source,
                                              const WriterOptions& options) {
    // 1. The file's length.
    uint64_t length = source.length();
    OW_TRY(check_source_length(length, options));

    // The slot pages are read before the length that they are checked against:
    // an edit that appends and commits meanwhile only makes the file longer
    // than what a slot read afterwards claims. A reading that still claims more
    // than the file holds (an edit whose commit was undone and whose bytes were
    // given back between the two), or that finds a damaged page (which may be
    // a page read while an edit wrote it), is taken once more.
    std::array<uint8_t, kHeaderAreaSize> pages{};
    std::array<bool, 2> read = {true, true};
    std::optional<ParsedHeaderSlot> slots[2];
    uint64_t largest = 0;
    for (int attempt = 0;; ++attempt) {
        if (t_before_slot_pages)
            t_before_slot_pages();
        // 2. Both slot pages; a page that cannot be read only stops counting.
        OW_TRY(read_slot_pages(source, pages, read));
        // 3. The two slots.
        const ByteSpan area(pages);
        slots[0] = parse_slot_page(area, read, 0);
        slots[1] = parse_slot_page(area, read, 1);
        largest = 0;
        for (const auto& slot : slots) {
            if (slot)
                largest = std::max(largest, slot->fields.archive_size);
        }
        length = OW_TRY(source.remeasure_length());
        OW_TRY(check_source_length(length, options));
        if ((largest <= length && !damaged_page(pages, read, slots)) || attempt == 1)
            break;
    }

    // 4. The committed slot.
    unsigned committed;
    if (slots[0] && slots[1]) {
        if (slots[0]->fields.generation == slots[1]->fields.generation &&
            !std::equal(pages.begin(), pages.begin() + kHeaderSlotSize,
                        pages.begin() + kHeaderPageSize)) {
            return integrity("both header slots claim one generation with different bytes");
        }
        committed = slots[1]->fields.generation > slots[0]->fields.generation ? 1 : 0;
    } else if (slots[0] || slots[1]) {
        committed = slots[0] ? 0 : 1;
    } else {
        return integrity("no valid paged TQ header");
    }
    const HeaderSlotFields& f = slots[committed]->fields;

    // 5. What the slots claim against the physical length.
    const bool both_valid = slots[0] && slots[1];
    if (largest > length) {
        return integrity("Header archive_size " + std::to_string(largest) +
                         " exceeds physical file length " + std::to_string(length));
    }

    CommittedHeader h;
    static_cast<HeaderSlotFields&>(h) = f;
    h.claimed_end = both_valid ? largest : length;
    h.committed_slot = committed;
    h.format_version = slots[committed]->format_version;
    h.damaged_slot = damaged_page(pages, read, slots);

    // 6. Section size bounds.
    if (h.catalog_size < kMinCatalogSize || h.catalog_size > kMaxCatalogSize)
        return integrity("Header Catalog size is outside supported bounds");
    if (h.manifest_size < kMinManifestSize || h.manifest_size > kMaxManifestSize)
        return integrity("Header Manifest size is outside supported bounds");

    // 7. Block count and integrity table size.
    if (h.block_count > UINT32_MAX)
        return integrity("Header block_count exceeds u32");
    if (h.integrity_size % kIntegrityEntrySize != 0 ||
        h.integrity_size / kIntegrityEntrySize > kMaxGranulesPerBlock * h.block_count ||
        (h.integrity_size == 0) != (h.block_count == 0)) {
        return integrity("Header integrity_size does not fit the block count");
    }

    // 8. The Data region.
    const bool has_blocks = h.block_count != 0;
    uint64_t data_end = kDataRegionOffset;
    if (has_blocks) {
        if (h.data_offset != kDataRegionOffset || h.data_size == 0)
            return integrity("Data region placement or size is invalid");
        data_end = OW_TRY(integrity_add(kDataRegionOffset, h.data_size, "Data range overflow"));
    } else if (h.data_offset != 0 || h.data_size != 0 || h.block_index_offset != 0 ||
               h.integrity_offset != 0) {
        return integrity("empty block tables must have zero ranges");
    }

    // 9. The metadata tail.
    const uint64_t tail = h.tail_start();
    const uint64_t data_end_aligned = OW_TRY(align_up(data_end, kSectionAlignment));
    if (tail % kSectionAlignment != 0 || tail < data_end_aligned)
        return integrity("metadata tail starts inside the Data region or unaligned");

    // 10. Media region and Catalog.
    uint64_t cursor;
    if (h.media_size != 0) {
        if (h.media_size < kMinMediaSize || h.media_size > kMaxMediaSize)
            return integrity("Media region placement or size is invalid");
        cursor = OW_TRY(integrity_add(h.media_offset, h.media_size, "Media range overflow"));
        OW_TRY(place_section(source, cursor, h.catalog_offset, h.catalog_size, "Catalog"));
    } else {
        if (h.media_offset != 0)
            return integrity("absent Media region has a nonzero offset");
        cursor = OW_TRY(integrity_add(h.catalog_offset, h.catalog_size, "Catalog range overflow"));
    }

    // 11. Manifest, block index and integrity table.
    OW_TRY(place_section(source, cursor, h.manifest_offset, h.manifest_size, "Manifest"));
    if (has_blocks) {
        OW_TRY(place_section(source, cursor, h.block_index_offset,
                             h.block_count * kBlockIndexEntrySize, "block index"));
        OW_TRY(
            place_section(source, cursor, h.integrity_offset, h.integrity_size, "integrity table"));
    }

    // 12. The tail ends the archive.
    if (h.archive_size != cursor)
        return integrity("archive_size is not the end of the metadata tail");

    // 13. and 14. Digests.
    OW_TRY(check_digest(source, h.catalog_offset, h.catalog_size, f.catalog_digest, options,
                        "Catalog SHA-256 mismatch"));
    OW_TRY(check_digest(source, h.manifest_offset, h.manifest_size, f.manifest_digest, options,
                        "Manifest SHA-256 mismatch"));
    const Digest index = OW_TRY(hash_index_ranges(source, h, options));
    if (index != f.index_digest)
        return integrity("block index and integrity table SHA-256 mismatch");
    return h;
}

void set_before_slot_pages_hook(std::function<void()> hook) {
    t_before_slot_pages = std::move(hook);
}

}  // namespace ordwick
