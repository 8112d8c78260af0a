// Parsing and checking of the 0xC00-byte decrypted NCA header.
#include "native/nca_header.h"

#include <algorithm>
#include <cstring>

#include "base/checksum.h"

namespace ordwick {

namespace {

constexpr size_t kMarkerOffset = 0x200;
constexpr size_t kSectionTableOffset = 0x240;
// One 32-byte SHA-256 digest per section slot, each covering that slot's whole FS header.
constexpr size_t kFsHeaderHashOffset = 0x280;
// Four FS headers of 0x200 bytes starting at 0x400 end at 0xC00, exactly the end of the NCA
// header.
constexpr size_t kFsHeaderOffset = 0x400;
constexpr size_t kFsHeaderSize = 0x200;

// FS header fields.
constexpr size_t kFsHashData = 0x08;
constexpr size_t kFsPatchInfo = 0x100;
constexpr size_t kFsSparseInfo = 0x148;
constexpr size_t kFsSparseInfoSize = 0x30;
constexpr size_t kFsCompressionInfo = 0x178;
constexpr size_t kFsMetadataHashInfo = 0x1A0;
constexpr size_t kFsDspf = 0x1D0;

bool any_nonzero(ByteSpan bytes) {
    return std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
}

// Does no bounds check: offset + N must lie inside bytes. The calls below pass one full FS header
// with fixed offsets.
template <size_t N>
std::array<uint8_t, N> copy_block(ByteSpan bytes, size_t offset) {
    std::array<uint8_t, N> block;
    std::memcpy(block.data(), bytes.data() + offset, N);
    return block;
}

std::string section_text(size_t slot) {
    return "NCA section " + std::to_string(slot);
}

}  // namespace

// Recognizes the plaintext magics as well as DNCA, so that parse_nca_header can tell a readable
// header without the marker from an unreadable one. A header too short to hold the marker gives no
// value.
std::optional<std::string> nca_magic(ByteSpan header) {
    if (header.size() < kMarkerOffset + 4)
        return std::nullopt;
    std::string marker(header.begin() + kMarkerOffset, header.begin() + kMarkerOffset + 4);
    if (marker == "NCA0" || marker == "NCA2" || marker == "NCA3" || marker == "DNCA")
        return marker;
    return std::nullopt;
}

// The outcome keeps the reasons for refusal apart: too short, read error, not decrypted, encrypted
// section and invalid content. Checks stop at the first problem, so a header with several reports
// only the earliest one.
NcaHeaderOutcome parse_nca_header(SourceWindow& window, uint64_t unit_offset, uint64_t unit_size) {
    if (unit_size < kNcaHeaderSize) {
        return parse_truncated("NCA is smaller than its 0xC00-byte header");
    }
    Bytes bytes(kNcaHeaderSize);
    if (auto read = read_range_at(window, unit_offset, bytes); !read)
        return read.error();
    ByteSpan header(bytes);

    auto marker = nca_magic(header);
    if (!marker)
        return NcaNotDecrypted{"NCA header is encrypted or unrecognized"};
    if (*marker != "DNCA") {
        return NcaNotDecrypted{"plaintext " + *marker +
                               " header without the DNCA decrypted-content marker"};
    }
    uint8_t content_type = header[0x205];
    auto type = nca_content_type_from_u8(content_type);
    if (!type) {
        return parse_invalid("unknown NCA content type " + std::to_string(content_type));
    }
    // The header must state exactly the size its container gives it, which lets the section ranges
    // below be checked against unit_size alone.
    uint64_t content_size = le_u64_at(header, 0x208);
    if (content_size != unit_size) {
        return parse_invalid("NCA header size " + std::to_string(content_size) +
                             " differs from its container entry size " + std::to_string(unit_size));
    }

    NcaHeader result;
    for (size_t slot = 0; slot < 4; ++slot) {
        uint64_t start_units = le_u32_at(header, kSectionTableOffset + 16 * slot);
        uint64_t end_units = le_u32_at(header, kSectionTableOffset + 16 * slot + 4);
        // A slot with both bounds zero is unused and skipped. The section keeps its slot number in
        // index, since list positions shift: with slots 0 and 2 in use, sections[1].index is 2.
        if (start_units == 0 && end_units == 0)
            continue;
        // Units are u32, so the byte offsets fit in u64 without overflow.
        uint64_t start = start_units * kNcaSectionUnit;
        uint64_t end = end_units * kNcaSectionUnit;
        // Refuses a section that runs past the NCA, starts inside the header, or is empty or
        // reversed. A slot with only its start at zero is not skipped above and fails here.
        if (end > unit_size || start_units < kNcaHeaderSize / kNcaSectionUnit || end <= start) {
            return parse_invalid(section_text(slot) + " range is invalid");
        }
        ByteSpan fs = header.subspan(kFsHeaderOffset + kFsHeaderSize * slot, kFsHeaderSize);
        // The digest is checked before any field of the FS header is read, so the values taken
        // below come from bytes that match the table.
        Digest digest = sha256(fs);
        if (std::memcmp(digest.data(), header.data() + kFsHeaderHashOffset + 32 * slot, 32) != 0) {
            return parse_invalid(section_text(slot) + " header hash does not match");
        }
        if (le_u16_at(fs, 0) != 2) {
            return parse_invalid(section_text(slot) + " header version is not 2");
        }
        uint8_t encryption = fs[4];
        // Only encryption type 1 is accepted. Another value is reported as an encrypted section,
        // not as an invalid header, and the slots after it are not looked at.
        if (encryption != 1) {
            return NcaEncryptedSection{section_text(slot) + " declares encryption type " +
                                       std::to_string(encryption)};
        }
        uint8_t metadata_hash_type = fs[5];
        ByteSpan metadata_info = fs.subspan(kFsMetadataHashInfo, kNcaMetadataHashInfoSize);

        NcaSection section;
        section.start = start;
        section.end = end;
        section.index = static_cast<uint8_t>(slot);
        section.fs_type = fs[2];
        section.hash_type = fs[3];
        section.encryption_type = encryption;
        // The magic may stand at either of two places in the patch info, 0x110 or 0x130 from the
        // start of the FS header; one match is enough.
        section.bktr = std::memcmp(fs.data() + kFsPatchInfo + 0x10, "BKTR", 4) == 0 ||
                       std::memcmp(fs.data() + kFsPatchInfo + 0x30, "BKTR", 4) == 0;
        section.dspf = std::memcmp(fs.data() + kFsDspf, "DSPF", 4) == 0;
        // From here on each list gets exactly one element per used slot, so index i means the same
        // section in all of them. A new per-section list must be filled on every pass too.
        result.sections.push_back(section);
        result.hash_data.push_back(copy_block<kNcaHashDataSize>(fs, kFsHashData));
        result.patch_info.push_back(copy_block<kNcaPatchInfoSize>(fs, kFsPatchInfo));
        // Set by any nonzero sparse byte, by a metadata hash type of 2 or more, or by type 0 with
        // nonzero metadata hash info. Type 1 does not set it by itself; its info is kept below
        // instead.
        result.sparse_or_metadata_hashed.push_back(
            any_nonzero(fs.subspan(kFsSparseInfo, kFsSparseInfoSize)) || metadata_hash_type >= 2 ||
            (metadata_hash_type == 0 && any_nonzero(metadata_info)));
        result.compression_info.push_back(
            copy_block<kNcaCompressionInfoSize>(fs, kFsCompressionInfo));
        if (metadata_hash_type == 1) {
            result.metadata_hash_info.push_back(
                copy_block<kNcaMetadataHashInfoSize>(fs, kFsMetadataHashInfo));
        } else {
            // The empty element keeps this list in step with sections.
            result.metadata_hash_info.push_back(std::nullopt);
        }
    }
    if (result.sections.empty())
        return parse_invalid("NCA declares no sections");
    // Compares each pair once. Ranges are half-open, so a section may start exactly where another
    // ends: 0x1000-0x2000 and 0x2000-0x3000 pass, while 0x1000-0x2001 and 0x2000-0x3000 overlap.
    for (size_t i = 0; i < result.sections.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            const NcaSection& a = result.sections[i];
            const NcaSection& b = result.sections[j];
            if (a.start < b.end && b.start < a.end)
                return parse_invalid("NCA sections overlap");
        }
    }
    result.marker = *marker;
    result.program_id = le_u64_at(header, 0x210);
    std::memcpy(result.rights_id.data(), header.data() + 0x230, 16);
    result.content_index = le_u32_at(header, 0x218);
    result.sdk_addon_version = le_u32_at(header, 0x21C);
    result.content_type = *type;
    result.distribution_type = header[0x204];
    // The key generation is held in two header bytes and the larger one counts: 2 and 5 give 5.
    result.key_generation = std::max(header[0x206], header[0x220]);
    // Section ranges are relative to the start of the NCA. Adding this offset turns them into
    // positions in the window.
    result.unit_offset = unit_offset;
    return result;
}

}  // namespace ordwick
