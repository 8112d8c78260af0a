// The content meta (CNMT) of a Meta NCA: title, version, meta type, owning
// application and the content records, with what the package content analysis
// adds about the units, Programs and Controls those records resolve to.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "native/content_types.h"
#include "native/native_content.h"
#include "native/nca_verify.h"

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
    // Set by the package content analysis; parse_cnmt leaves them empty.
    std::vector<NativeControl> controls;         // one per Control NCA read, record order
    std::vector<uint64_t> program_ids;           // distinct Program IDs of accepted Program units
    std::vector<NativeProgram> programs;         // one per accepted Program record
    std::optional<ControlInfo> display_control;  // the control of the primary Program
    SectionCheck section_check;                  // NotRequested unless hash trees were verified
    std::optional<uint32_t> required_application_version;
    std::optional<uint32_t> required_system_version;
    uint64_t title_id = 0;
    uint64_t application_id = 0;  // the owning application
    uint32_t version = 0;
    uint8_t platform = 0;  // 0 for byte 0, 1 for byte 1, 2 for any other byte
    uint8_t platform_byte = 0;
    ContentMetaType meta_type;
    // Set by the package content analysis.
    std::optional<std::array<uint8_t, 16>> meta_content_id;  // of the Meta NCA's unit
    std::optional<Digest> primary_build_id;  // build ID of the Program with ID offset 0
    bool has_patch_section = false;          // a Program NCA has a BKTR section
    std::vector<uint64_t> units;             // unit indices: the Meta NCA first, then the accepted
    uint64_t meta_unit = 0;
    bool plannable = false;  // no finding that blocks planning
};

ParseResult<ContentMeta> parse_cnmt(ByteSpan bytes);

}  // namespace ordwick
