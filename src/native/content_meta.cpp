// Parsing of CNMT headers, extended headers and content records.
#include "native/content_meta.h"

#include <cstring>

#include "native/source_window.h"

namespace ordwick {

// Turns the bytes of a CNMT into a ContentMeta by checking lengths first and then reading fields
// at fixed offsets. The header gives the sizes of the parts behind it, the extended header names
// the owning application according to the meta type, and the content records follow. Meta records
// count towards the required length but are not read.
ParseResult<ContentMeta> parse_cnmt(ByteSpan bytes) {
    if (bytes.size() < kCnmtHeaderSize) {
        return std::unexpected(parse_truncated("CNMT header is truncated"));
    }
    ContentMeta meta;
    meta.title_id = le_u64_at(bytes, 0x00);
    meta.version = le_u32_at(bytes, 0x08);
    meta.meta_type = ContentMetaType::from_byte(bytes[0x0C]);
    meta.platform_byte = bytes[0x0D];
    meta.platform = meta.platform_byte <= 1 ? meta.platform_byte : 2;
    const uint64_t extended_size = le_u16_at(bytes, 0x0E);
    const uint64_t content_count = le_u16_at(bytes, 0x10);
    const uint64_t meta_count = le_u16_at(bytes, 0x12);
    // The counts are u16, so the total cannot overflow.
    const uint64_t records_start = kCnmtHeaderSize + extended_size;
    // Covers each later record read. An extended header of 16 bytes with two content records and
    // no meta record needs 32 + 16 + 112 = 160 bytes.
    if (records_start + kCnmtRecordSize * content_count + kCnmtMetaRecordSize * meta_count >
        bytes.size()) {
        return std::unexpected(parse_truncated("CNMT records are truncated"));
    }

    ByteSpan extended = bytes.subspan(kCnmtHeaderSize, extended_size);
    uint64_t minimum = 0;
    switch (meta.meta_type.kind()) {
        case ContentMetaKind::Application:
        case ContentMetaKind::AddOnContent:
            minimum = 16;
            break;
        case ContentMetaKind::Patch:
            minimum = 24;
            break;
        default:
            break;
    }
    // Must precede the reads below, which use fixed offsets in the extended header. Other meta
    // types have a minimum of 0 because nothing is read from theirs.
    if (extended_size < minimum) {
        return std::unexpected(parse_invalid("CNMT extended header is too small"));
    }
    // The default owner is the title itself; patches and add-on content replace it.
    meta.application_id = meta.title_id;
    switch (meta.meta_type.kind()) {
        case ContentMetaKind::Application:
            meta.patch_id = le_u64_at(extended, 0);
            meta.required_system_version = le_u32_at(extended, 8);
            meta.required_application_version = le_u32_at(extended, 12);
            break;
        case ContentMetaKind::Patch:
            meta.application_id = le_u64_at(extended, 0);
            meta.required_system_version = le_u32_at(extended, 8);
            break;
        case ContentMetaKind::AddOnContent:
            meta.application_id = le_u64_at(extended, 0);
            meta.required_application_version = le_u32_at(extended, 8);
            break;
        default:
            break;
    }
    // Tested after the switch, so an owner ID taken from the extended header is covered too.
    if (meta.title_id == 0 || meta.application_id == 0) {
        return std::unexpected(parse_invalid("CNMT has a zero title or application ID"));
    }

    meta.contents.reserve(content_count);
    for (uint64_t c = 0; c < content_count; ++c) {
        ByteSpan record = bytes.subspan(records_start + kCnmtRecordSize * c, kCnmtRecordSize);
        ContentRecord r;
        std::memcpy(r.hash.data(), record.data(), 32);
        std::memcpy(r.content_id.data(), record.data() + 32, 16);
        // The fifth byte is widened before the shift, as shifting a 32-bit value by 32 is
        // undefined. A low part of 0 and a fifth byte of 1 give 4294967296.
        r.size = le_u32_at(record, 48) | (uint64_t{record[52]} << 32);
        r.content_type = ContentType::from_byte(record[54]);
        r.id_offset = record[55];
        meta.contents.push_back(r);
    }
    return meta;
}

}  // namespace ordwick
