// The TQ archive file layout: header slot pages, the Data region, the metadata
// tail, the 256-byte header slot, the 24-byte block index entry and the integrity table.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/checksum.h"
#include "base/error.h"

namespace ordwick {

// ---- fixed places of the file ---------------------------------------------

inline constexpr uint64_t kHeaderSlotSize = 256;
inline constexpr uint64_t kHeaderPageSize = 4096;
inline constexpr uint64_t kHeaderSlot0Offset = 0;
inline constexpr uint64_t kHeaderSlot1Offset = 4096;
inline constexpr uint64_t kHeaderAreaSize = 8192;
// The first payload of the Data region starts right after the header area.
inline constexpr uint64_t kDataRegionOffset = 8192;
// Sections and block payloads start on multiples of this; gaps are zero.
inline constexpr uint64_t kSectionAlignment = 16;
inline constexpr uint32_t kIntegrityGranule = 16384;
inline constexpr uint64_t kBlockIndexEntrySize = 24;
inline constexpr uint64_t kIntegrityEntrySize = 4;

// ---- header slot constants ------------------------------------------------

inline constexpr std::array<uint8_t, 4> kArchiveMagic = {'T', 'Q', 'A', 'R'};
inline constexpr uint16_t kArchiveVersionMajor = 0;
inline constexpr uint16_t kArchiveVersionMinor = 1;
// `format_version`: 2, or 3 when the Catalog carries a source-resource extension.
inline constexpr uint16_t kFormatVersion = 2;
inline constexpr uint16_t kFormatVersionWithSourceResources = 3;

// Byte offsets of the header slot's fields.
namespace header_slot_offset {
inline constexpr size_t magic = 0;
inline constexpr size_t version_major = 4;
inline constexpr size_t format_version = 6;
inline constexpr size_t header_size = 8;
inline constexpr size_t version_minor = 12;
inline constexpr size_t archive_size = 16;
inline constexpr size_t catalog_offset = 24;
inline constexpr size_t catalog_size = 32;
inline constexpr size_t media_offset = 40;
inline constexpr size_t media_size = 48;
inline constexpr size_t data_offset = 56;
inline constexpr size_t data_size = 64;
inline constexpr size_t manifest_offset = 72;
inline constexpr size_t manifest_size = 80;
inline constexpr size_t block_index_offset = 88;
inline constexpr size_t block_count = 96;
inline constexpr size_t integrity_offset = 104;
inline constexpr size_t integrity_size = 112;
inline constexpr size_t catalog_digest = 120;
inline constexpr size_t manifest_digest = 152;
inline constexpr size_t index_digest = 184;
inline constexpr size_t generation = 216;
inline constexpr size_t integrity_granule = 224;
inline constexpr size_t header_crc32c = 252;
}  // namespace header_slot_offset

// The variable facts of one header slot, in the order the serializer takes them.
struct HeaderSlotFields {
    uint64_t archive_size = 0;
    uint64_t catalog_offset = 0;
    uint64_t catalog_size = 0;
    uint64_t media_offset = 0;
    uint64_t media_size = 0;
    uint64_t data_offset = 0;
    uint64_t data_size = 0;
    uint64_t manifest_offset = 0;
    uint64_t manifest_size = 0;
    uint64_t block_index_offset = 0;
    uint64_t block_count = 0;
    uint64_t integrity_offset = 0;
    uint64_t integrity_size = 0;
    Digest catalog_digest{};
    Digest manifest_digest{};
    Digest index_digest{};
    uint64_t generation = 0;
    // Set when the Catalog carries at least one source-resource extension.
    bool source_resources = false;
};

using HeaderSlotBytes = std::array<uint8_t, kHeaderSlotSize>;

// The 256 bytes of a header slot, its CRC-32C over bytes 0..251 at 252.
HeaderSlotBytes serialize_header_slot(const HeaderSlotFields& fields);

// ---- blocks ---------------------------------------------------------------

enum class BlockCodec : uint8_t {
    Raw = 0,        // the stored size equals the logical size
    Zstandard = 1,  // one complete Zstandard frame
};

// The writer's in-memory record of one block (its id is its position).
struct BlockRecord {
    uint64_t payload_offset = 0;
    uint32_t logical_size = 0;
    uint32_t stored_size = 0;
    uint32_t first_integrity_entry = 0;
    BlockCodec codec = BlockCodec::Raw;
    bool operator==(const BlockRecord&) const = default;
};

using BlockIndexEntryBytes = std::array<uint8_t, kBlockIndexEntrySize>;

// The 24-byte block index entry: payload offset, stored size, logical size,
// codec at 16, three zero bytes, first integrity entry at 20.
BlockIndexEntryBytes serialize_block_index_entry(const BlockRecord& record);

// Integrity entries of a block of `logical_size` bytes: one per 16 KiB granule.
inline uint64_t integrity_entry_count(uint64_t logical_size) {
    return logical_size / kIntegrityGranule + (logical_size % kIntegrityGranule != 0 ? 1 : 0);
}

// Appends the integrity entries as the file holds them (u32 little-endian each).
void append_integrity_bytes(std::span<const uint32_t> entries, Bytes& out);

// The header's `index_digest`: SHA-256 over every block index entry in block
// order immediately followed by the integrity table's bytes.
class IndexDigest {
  public:
    void add_block(const BlockRecord& record);
    void add_integrity(std::span<const uint32_t> entries);
    Digest finish() { return hash_.finish(); }

  private:
    Sha256 hash_;
};
Digest compute_index_digest(std::span<const BlockRecord> blocks,
                            std::span<const uint32_t> integrity);

// ---- shared serializer routines -------------------------------------------

// Little-endian stores at a byte offset; a store past the end of the buffer is
// a programming fault and throws std::out_of_range.
void put_le_u16(MutableByteSpan buffer, size_t offset, uint16_t value);
void put_le_u32(MutableByteSpan buffer, size_t offset, uint32_t value);
void put_le_u64(MutableByteSpan buffer, size_t offset, uint64_t value);

// `value` rounded up to a multiple of `alignment` (a power of two); overflow is
// the ResourceLimit error "section offset overflow".
Result<uint64_t> align_up(uint64_t value, uint64_t alignment);

}  // namespace ordwick
