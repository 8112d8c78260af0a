// Fixture builders of CNMT content meta and NACP control data.
#include <algorithm>
#include <cstring>

#include "native/nacp.h"
#include "support/console_builder.h"

namespace ordwick::fixture {

// Serializes content meta and control data to their binary layouts. build_cnmt appends a 32-byte
// header, an extended header whose size depends on the meta type, then content records, meta
// records and an optional zero digest; build_nacp writes text into fixed slots of a zeroed image.
Bytes build_cnmt(const CnmtSpec& spec) {
    uint16_t default_size = 0;
    if (spec.meta_type == kMetaApplication || spec.meta_type == kMetaAddOnContent)
        default_size = 0x10;
    if (spec.meta_type == kMetaPatch)
        default_size = 0x18;
    const uint16_t extended_size = spec.extended_size.value_or(default_size);

    ByteWriter out;
    out.u64(spec.title_id);
    out.u32(spec.version);
    out.u8(spec.meta_type);
    out.u8(spec.platform);
    out.u16(extended_size);
    out.u16(static_cast<uint16_t>(spec.records.size()));
    out.u16(spec.meta_records);
    out.zeros(12);

    ByteWriter extended;
    extended.u64(spec.extended_id);
    // An add-on stores the application version where the other types store the system version.
    if (spec.meta_type == kMetaAddOnContent) {
        extended.u32(spec.required_application_version);
        extended.u32(0);
    } else {
        extended.u32(spec.required_system_version);
        extended.u32(spec.meta_type == kMetaApplication ? spec.required_application_version : 0);
    }
    Bytes ext = extended.take();
    // Sixteen bytes are built and then fitted to the declared size: a patch grows to 24 with
    // zeros, a smaller override cuts fields off.
    ext.resize(extended_size, 0);
    out.bytes(ext);

    for (const CnmtRecord& r : spec.records) {
        out.bytes(r.hash);
        out.bytes(r.content_id);
        // The size is split into 40 bits: 0x123456789 becomes 0x23456789 and then 0x01.
        out.u32(static_cast<uint32_t>(r.size));
        out.u8(static_cast<uint8_t>(r.size >> 32));
        out.u8(0);
        out.u8(r.type);
        out.u8(r.id_offset);
    }
    for (uint16_t m = 0; m < spec.meta_records; ++m) {
        out.u64(spec.title_id + m + 1);
        out.u32(0);
        out.u8(kMetaAddOnContent);
        out.zeros(3);
    }
    if (spec.trailing_digest)
        out.zeros(32);
    return out.take();
}

namespace {

// Longer text is cut at the field size, and text that fills the field has no terminating zero.
void put_text(Bytes& nacp, size_t offset, size_t field, const std::string& text) {
    std::memcpy(nacp.data() + offset, text.data(), std::min(field, text.size()));
}

}  // namespace

Bytes build_nacp(const NacpSpec& spec) {
    Bytes nacp(kNacpSize, 0);
    // Each language slot is 0x300 bytes, so slot 1 has its name at 0x300 and its publisher at
    // 0x500.
    for (size_t i = 0; i < 16; ++i) {
        put_text(nacp, 0x300 * i, 0x200, spec.names[i]);
        put_text(nacp, 0x300 * i + 0x200, 0x100, spec.publishers[i]);
    }
    put_text(nacp, 0x3060, 0x10, spec.display_version);
    nacp[0x3215] = spec.titles_data_format;
    return nacp;
}

}  // namespace ordwick::fixture
