// NPDM header, block and access-table checks.
#include "import/npdm_validate.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "import/import_limits.h"
#include "import/native_ranges.h"

namespace ordwick {

namespace {

// Validates a descriptor held wholly in memory, working from the outside in: the META header, the
// placement of the ACI0 and ACID blocks, their magics and reserved fields, the Program ID range
// and last the access tables of both blocks. The order matters, because each range check is what
// permits the reads after it. Malformed structure is reported through invalid(), and forms outside
// the accepted profiles through unsupported(). detect_npdm_profile stands apart and only looks for
// the ACID magic at two places.
constexpr uint64_t kMetaBytes = 0x80;

std::unexpected<WriterError> invalid(const char* message) {
    return std::unexpected(invalid_input_error(message));
}
std::unexpected<WriterError> unsupported(const char* reason) {
    return std::unexpected(unsupported_import_profile(reason));
}

bool all_zero(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// Where the ACID header proper starts inside the ACID block.
uint64_t acid_envelope(NpdmProfile profile) {
    // Absent would also yield 0x200, but validate_npdm returns before asking for it.
    return profile == NpdmProfile::MetaAcid3072V1 ? 0x300 : 0x200;
}

// One block (ACI0 or ACID) with its three access-table descriptors.
struct AccessBlock {
    const uint8_t* data = nullptr;  // block start
    uint64_t size = 0;
    uint64_t descriptors = 0;  // offset of the descriptors inside the block
    uint64_t table_start = 0;  // lowest offset a table may have
    uint64_t min_file_access = 0;
};

// Each descriptor is eight bytes, a 32-bit offset and then a 32-bit size, with offsets counted
// from the block start. The caller must have checked that the descriptors lie inside the block.
Status check_access_tables(const AccessBlock& block) {
    std::vector<NativeRange> ranges;
    for (uint64_t k = 0; k < 3; ++k) {
        const uint8_t* d = block.data + block.descriptors + 8 * k;
        const uint64_t offset = load_u32le(d);
        const uint64_t size = load_u32le(d + 4);
        if (size == 0) {
            // The first table is mandatory; the other two may be empty.
            if (k == 0)
                return invalid("NPDM requires a complete file-access header");
            // Even an empty table may not point past the block, though an offset equal to the
            // block size passes.
            if (offset != 0)
                OW_TRY(check_range_inside(offset, 0, block.size));
            continue;
        }
        if (offset < block.table_start || (k == 2 && (offset % 4 != 0 || size % 4 != 0)))
            return invalid("NPDM access table alignment/header overlap");
        if (k == 0 && size < block.min_file_access)
            return invalid("NPDM file access table is truncated");
        OW_TRY(check_range_inside(offset, size, block.size));
        ranges.push_back({offset, size});
        // Read only after the range check, which proves that this byte exists.
        if (k == 0 && block.data[offset] != 1)
            return unsupported("NPDM file-access header version");
    }
    return check_ranges_disjoint(ranges);
}

}  // namespace

Result<NpdmFacts> validate_npdm(ByteSpan bytes, NpdmProfile expected) {
    const uint64_t length = bytes.size();
    // The length test comes first so that memcmp and the fixed header reads below stay inside the
    // buffer.
    if (length < kMetaBytes || length > kMaxNpdmBytes || std::memcmp(bytes.data(), "META", 4) != 0)
        return invalid("NPDM lacks a bounded META header");
    if (expected == NpdmProfile::Absent)
        return unsupported("NPDM present with absent profile");
    const uint8_t* meta = bytes.data();
    const uint8_t flags = meta[0x0C];
    // The mask 0x88 demands that bits 3 and 7 are clear: flags of 0x07 pass, 0x0F do not.
    if (load_u32le(meta + 0x08) != 0 || !all_zero(meta + 0x40, 0x30) || meta[0x0D] != 0 ||
        (flags & 0x88) != 0) {
        return unsupported("unsupported NPDM flags, address space or reserved fields");
    }
    if (meta[0x0E] > 63 || load_u32le(meta + 0x1C) % 4096 != 0)
        return invalid("NPDM priority or stack alignment invalid");

    const uint64_t e = acid_envelope(expected);
    const uint64_t aci_offset = load_u32le(meta + 0x70);
    const uint64_t aci_size = load_u32le(meta + 0x74);
    const uint64_t acid_offset = load_u32le(meta + 0x78);
    const uint64_t acid_size = load_u32le(meta + 0x7C);
    // These minimum sizes cover every fixed header read below. The ACID block needs at least 0x240
    // or 0x340 bytes, depending on the profile.
    if (aci_size < 0x40 || aci_offset < kMetaBytes || acid_offset < kMetaBytes ||
        aci_offset % 4 != 0 || acid_offset % 4 != 0 || acid_size < e + 0x40) {
        return invalid("NPDM ACI0/ACID header bounds invalid");
    }
    OW_TRY(check_range_inside(aci_offset, aci_size, length));
    OW_TRY(check_range_inside(acid_offset, acid_size, length));
    std::vector<NativeRange> blocks = {{aci_offset, aci_size}, {acid_offset, acid_size}};
    OW_TRY(check_ranges_disjoint(blocks));

    const uint8_t* aci = bytes.data() + aci_offset;
    const uint8_t* acid = bytes.data() + acid_offset;
    const uint8_t* a = acid + e;  // the ACID header proper
    if (std::memcmp(aci, "ACI0", 4) != 0 || std::memcmp(a, "ACID", 4) != 0)
        return unsupported("NPDM does not match the declared ACI0/ACID profile");
    // Half the envelope is left out of the signed size: with an envelope of 0x200, a block of
    // 0x400 bytes must state 0x300. The minimum size checked above keeps the subtraction from
    // wrapping.
    if (load_u32le(a + 0x04) != acid_size - e / 2)
        return invalid("ACID signed region size disagrees with its envelope");
    if (!all_zero(aci + 0x04, 12) || !all_zero(aci + 0x18, 8) || !all_zero(aci + 0x38, 8) ||
        load_u16le(a + 0x0A) != 0 || !all_zero(a + 0x38, 8)) {
        return unsupported("unsupported ACI0/ACID reserved fields");
    }
    if (load_u32le(a + 0x0C) > 0xFF)
        return unsupported("unsupported ACID flags");
    const uint64_t program_id = load_u64le(aci + 0x10);
    // Both ends of the ACID range are inclusive, and zero is refused even if the range contains
    // it.
    if (program_id == 0 || program_id < load_u64le(a + 0x10) || program_id > load_u64le(a + 0x18))
        return invalid("ACI0 Program ID is outside ACID range");

    OW_TRY(check_access_tables({aci, aci_size, 0x20, 0x40, 28}));
    // Table offsets count from the start of the ACID block, not from its header proper, so both
    // positions are shifted by e.
    OW_TRY(check_access_tables({acid, acid_size, e + 0x20, e + 0x40, 44}));

    return NpdmFacts{program_id, flags, load_u32le(meta + 0x10), expected};
}

std::string_view detect_npdm_profile(ByteSpan bytes) {
    if (bytes.size() < kMetaBytes || std::memcmp(bytes.data(), "META", 4) != 0)
        return "none";
    const uint64_t acid_offset = load_u32le(bytes.data() + 0x78);
    // The sum is 64-bit and the offset came from 32 bits, so it cannot wrap. An offset of 0x80
    // with envelope 0x200 needs at least 0x284 bytes in the file.
    auto acid_at = [&](uint64_t envelope) {
        uint64_t at = acid_offset + envelope;
        return at + 4 <= bytes.size() && std::memcmp(bytes.data() + at, "ACID", 4) == 0;
    };
    // Tried first, so a file with the magic at both places gets this profile.
    if (acid_at(0x200))
        return "meta-acid2048-v1";
    if (acid_at(0x300))
        return "meta-acid3072-v1";
    return "none";
}

}  // namespace ordwick
