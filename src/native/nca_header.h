// NCA content headers: the decrypted-content marker, the section table and the
// four filesystem headers with their SHA-256 digests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "native/content_types.h"
#include "native/source_window.h"

namespace ordwick {

inline constexpr uint64_t kNcaHeaderSize = 0xC00;
inline constexpr uint64_t kNcaSectionUnit = 0x200;
inline constexpr size_t kNcaHashDataSize = 0xF8;
inline constexpr size_t kNcaPatchInfoSize = 0x40;
inline constexpr size_t kNcaCompressionInfoSize = 0x28;
inline constexpr size_t kNcaMetadataHashInfoSize = 0x30;

// Filesystem and hash types of an FS header.
inline constexpr uint8_t kFsTypeRomFs = 0;
inline constexpr uint8_t kFsTypePartitionFs = 1;
inline constexpr uint8_t kHashTypeHierarchicalSha256 = 2;
inline constexpr uint8_t kHashTypeIvfc = 3;

struct NcaSection {
    uint64_t start = 0;  // byte offset from the unit's first byte
    uint64_t end = 0;
    uint8_t index = 0;  // slot 0..3
    uint8_t fs_type = 0;
    uint8_t hash_type = 0;
    uint8_t encryption_type = 1;
    bool bktr = false;  // a patch section relocated against a base
    bool dspf = false;

    uint64_t size() const { return end - start; }
    bool operator==(const NcaSection&) const = default;
};

using NcaHashData = std::array<uint8_t, kNcaHashDataSize>;
using NcaPatchInfo = std::array<uint8_t, kNcaPatchInfoSize>;
using NcaCompressionInfo = std::array<uint8_t, kNcaCompressionInfoSize>;
using NcaMetadataHashInfo = std::array<uint8_t, kNcaMetadataHashInfoSize>;

struct NcaHeader {
    std::vector<NcaSection> sections;  // slot order, absent slots left out
    std::string marker;                // "DNCA"
    uint64_t program_id = 0;
    std::array<uint8_t, 16> rights_id{};
    uint32_t content_index = 0;
    uint32_t sdk_addon_version = 0;
    NcaContentType content_type = NcaContentType::Program;
    uint8_t distribution_type = 0;
    uint8_t key_generation = 0;  // the larger of bytes 0x206 and 0x220
    // Indexed by the position in `sections`, not by the slot number.
    std::vector<NcaHashData> hash_data;
    std::vector<NcaPatchInfo> patch_info;
    std::vector<bool> sparse_or_metadata_hashed;
    std::vector<NcaCompressionInfo> compression_info;
    std::vector<std::optional<NcaMetadataHashInfo>> metadata_hash_info;
    uint64_t unit_offset = 0;  // absolute offset of the unit in the source
};

// The header is not marked as decrypted.
struct NcaNotDecrypted {
    std::string message;
};
// A section still declares encryption.
struct NcaEncryptedSection {
    std::string message;
};

using NcaHeaderOutcome = std::variant<NcaHeader, NcaNotDecrypted, NcaEncryptedSection, ParseError>;

// "NCA0", "NCA2", "NCA3" or "DNCA" at 0x200 of at least 0x204 header bytes.
std::optional<std::string> nca_magic(ByteSpan header);

// Parses the unit of `unit_size` bytes (its container entry's size) at `unit_offset`.
NcaHeaderOutcome parse_nca_header(SourceWindow& window, uint64_t unit_offset, uint64_t unit_size);

}  // namespace ordwick
