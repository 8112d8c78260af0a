// Serializers of the fixed-layout records of the archive file.
#include "archive/layout.h"

#include <algorithm>
#include <stdexcept>

namespace ordwick {

namespace {

template <typename T>
void put_le(MutableByteSpan buffer, size_t offset, T value) {
    // The offset is compared first so that the subtraction cannot wrap. In a 256-byte buffer a u32
    // at 252 fits exactly, while one at 253 throws.
    if (offset > buffer.size() || buffer.size() - offset < sizeof(T)) {
        throw std::out_of_range("little-endian store past the end of its buffer");
    }
    store_le(buffer.data() + offset, value);
}

}  // namespace

void put_le_u16(MutableByteSpan buffer, size_t offset, uint16_t value) {
    put_le(buffer, offset, value);
}
void put_le_u32(MutableByteSpan buffer, size_t offset, uint32_t value) {
    put_le(buffer, offset, value);
}
void put_le_u64(MutableByteSpan buffer, size_t offset, uint64_t value) {
    put_le(buffer, offset, value);
}

Result<uint64_t> align_up(uint64_t value, uint64_t alignment) {
    return checked_align_up(value, alignment, "section offset overflow");
}

HeaderSlotBytes serialize_header_slot(const HeaderSlotFields& f) {
    namespace at = header_slot_offset;
    // Starts zeroed, so the bytes that no field covers (14 to 15 and 228 to 251) are fixed and the
    // checksum is repeatable.
    HeaderSlotBytes slot{};
    MutableByteSpan s(slot);
    std::copy(kArchiveMagic.begin(), kArchiveMagic.end(), slot.begin() + at::magic);
    put_le_u16(s, at::version_major, kArchiveVersionMajor);
    // Bit 0 of kFormatVersion is clear, so the OR turns 2 into 3, the value of
    // kFormatVersionWithSourceResources.
    put_le_u16(s, at::format_version, kFormatVersion | (f.source_resources ? 1 : 0));
    put_le_u32(s, at::header_size, static_cast<uint32_t>(kHeaderSlotSize));
    put_le_u16(s, at::version_minor, kArchiveVersionMinor);
    // The order must match header_slot_offset from archive_size on, because the loop places value
    // i at 16 + 8 * i; the last one, i = 12, lands at 112, integrity_size.
    const uint64_t values[13] = {f.archive_size,       f.catalog_offset,  f.catalog_size,
                                 f.media_offset,       f.media_size,      f.data_offset,
                                 f.data_size,          f.manifest_offset, f.manifest_size,
                                 f.block_index_offset, f.block_count,     f.integrity_offset,
                                 f.integrity_size};
    for (size_t i = 0; i < 13; ++i)
        put_le_u64(s, at::archive_size + 8 * i, values[i]);
    std::copy(f.catalog_digest.begin(), f.catalog_digest.end(), slot.begin() + at::catalog_digest);
    std::copy(f.manifest_digest.begin(), f.manifest_digest.end(),
              slot.begin() + at::manifest_digest);
    std::copy(f.index_digest.begin(), f.index_digest.end(), slot.begin() + at::index_digest);
    put_le_u64(s, at::generation, f.generation);
    put_le_u32(s, at::integrity_granule, kIntegrityGranule);
    // Has to be the last store: the checksum covers every byte before it, so a field written later
    // would make it wrong.
    put_le_u32(s, at::header_crc32c, crc32c(ByteSpan(slot.data(), at::header_crc32c)));
    return slot;
}

// The stored size goes before the logical size, the reverse of their order in BlockRecord. Bytes
// 17 to 19 keep their initial zero.
BlockIndexEntryBytes serialize_block_index_entry(const BlockRecord& r) {
    BlockIndexEntryBytes entry{};
    MutableByteSpan e(entry);
    put_le_u64(e, 0, r.payload_offset);
    put_le_u32(e, 8, r.stored_size);
    put_le_u32(e, 12, r.logical_size);
    entry[16] = static_cast<uint8_t>(r.codec);
    put_le_u32(e, 20, r.first_integrity_entry);
    return entry;
}

void append_integrity_bytes(std::span<const uint32_t> entries, Bytes& out) {
    size_t at = out.size();
    // Grows once and then writes in place after the existing content, so the caller may pass a
    // buffer that already holds data.
    out.resize(at + entries.size() * kIntegrityEntrySize);
    for (uint32_t v : entries) {
        store_u32le(out.data() + at, v);
        at += kIntegrityEntrySize;
    }
}

// Hashes the serialized entry, not the struct in memory, whose field order and padding differ from
// the file's.
void IndexDigest::add_block(const BlockRecord& record) {
    BlockIndexEntryBytes entry = serialize_block_index_entry(record);
    hash_.update(entry);
}

void IndexDigest::add_integrity(std::span<const uint32_t> entries) {
    // Fed in pieces so that a large table needs no copy of its own.
    constexpr size_t kPiece = 4096;
    Bytes piece;
    piece.reserve(kPiece * kIntegrityEntrySize);
    // SHA-256 does not depend on how its input is split, so the pieces give the same digest as one
    // buffer would. 10000 entries go in as 4096, 4096 and 1808.
    for (size_t i = 0; i < entries.size(); i += kPiece) {
        piece.clear();
        append_integrity_bytes(entries.subspan(i, std::min(kPiece, entries.size() - i)), piece);
        hash_.update(piece);
    }
}

// One-shot form for tables that are already complete. A caller that feeds IndexDigest itself must
// likewise add all blocks before the integrity entries.
Digest compute_index_digest(std::span<const BlockRecord> blocks,
                            std::span<const uint32_t> integrity) {
    IndexDigest digest;
    for (const BlockRecord& b : blocks)
        digest.add_block(b);
    digest.add_integrity(integrity);
    return digest.finish();
}

}  // namespace ordwick
