// The content meta (CNMT) of a Meta NCA: title, version, meta type, owning
// application and the content records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "native/content_types.h"

namespace ordwick {

inline constexpr size_t kCnmtHeaderSize = 0x20;
inline constexpr size_t kCnmtRecordSize = 56;
inline constexpr size_t kCnmtMetaRecordSize = 16;

struct ContentRecord {
    Digest hash{};
    std::array<uint8_t, 16> content_id{};
    uint64_t size = 0;  // 40-bit
    uint8_t id_offset = 0;
    ContentType content_type;

    bool operator==(const ContentRecord&) const = default;
};

struct ContentMeta {
    std::optional<uint64_t> patch_id;  // Application only
    std::vector<ContentRecord> contents;
    std::optional<uint32_t> required_application_version;
    std::optional<uint32_t> required_system_version;
    uint64_t title_id = 0;
    uint64_t application_id = 0;  // the owning application
    uint32_t version = 0;
    uint8_t platform = 0;  // 0 for byte 0, 1 for byte 1, 2 for any other byte
    uint8_t platform_byte = 0;
    ContentMetaType meta_type;
};

ParseResult<ContentMeta> parse_cnmt(ByteSpan bytes);

}  // namespace ordwick
