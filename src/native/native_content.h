// What the package content analysis records beyond a CNMT: units (container
// entries) and the Programs, Controls and icons that content records resolve to.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "native/content_types.h"
#include "native/nacp.h"
#include "native/nca_header.h"

namespace ordwick {

// How an entry was examined: as an NCA (whether its header parsed or not), as an
// NCZ-compressed unit, or not at all.
enum class UnitForm : uint8_t { Nca = 0, Ncz = 1, Other = 2 };

// An NcaHeader without its per-section blocks and its unit offset.
struct NcaHeaderSummary {
    std::vector<NcaSection> sections;
    std::string marker;
    uint64_t program_id = 0;
    std::array<uint8_t, 16> rights_id{};
    uint32_t content_index = 0;
    uint32_t sdk_addon_version = 0;
    NcaContentType content_type = NcaContentType::Program;
    uint8_t distribution_type = 0;
    uint8_t key_generation = 0;

    bool operator==(const NcaHeaderSummary&) const = default;
};

NcaHeaderSummary summarise_nca_header(const NcaHeader& header);

// One entry of a package; its position in the package's unit list is its unit index.
struct NativeUnit {
    std::string name;                      // for an NCA: 32 hex digits and ".nca"
    std::optional<std::string> partition;  // gamecard partition; absent in a DNSP
    std::optional<NcaHeaderSummary> header;
    uint64_t offset = 0;  // absolute offset of the entry's first byte in the source
    uint64_t size = 0;
    std::optional<std::array<uint8_t, 16>> content_id;
    UnitForm form = UnitForm::Other;

    bool operator==(const NativeUnit&) const = default;
};

// One icon of a Control RomFS root.
struct NativeIcon {
    std::string language;  // one of the 16 NACP language names
    uint64_t offset = 0;   // absolute offset of the icon data in the source
    uint64_t size = 0;
    uint16_t format = 0;  // 1 PNG, 2 JPEG

    bool operator==(const NativeIcon&) const = default;
};

// What one Control NCA gave.
struct ControlInfo {
    std::vector<NacpTitle> titles;
    // Every root file "icon_<text>.dat": (text, size), ascending by text then size.
    std::vector<std::pair<std::string, uint64_t>> icon_files;
    std::vector<std::string> warnings;
    Bytes nacp;                     // the 0x4000 bytes of control.nacp
    std::vector<NativeIcon> icons;  // RomFS file-table order
    std::optional<std::string> display_version;
    Digest nacp_sha256{};

    bool operator==(const ControlInfo&) const = default;
};

// The control data is shared: a content meta may name one Control NCA in many
// records, and each record must not hold a copy of its NACP and icon lists.
struct NativeControl {
    std::shared_ptr<const ControlInfo> info;  // never null
    uint64_t program_id = 0;                  // the Control NCA header's
    uint8_t id_offset = 0;                    // the content record's

    bool operator==(const NativeControl& other) const {
        return *info == *other.info && program_id == other.program_id &&
               id_offset == other.id_offset;
    }
};

// One Program NCA used by a content meta.
struct NativeProgram {
    std::array<uint8_t, 16> content_id{};  // the content record's
    uint64_t program_id = 0;               // the Program NCA header's
    uint8_t id_offset = 0;
    std::optional<Digest> build_id;  // module ID of the ExeFS "main" NSO
    bool sparse_base = false;        // runs only with its update
    bool sparse_detected = false;    // found by the layout test rather than a DSPF marker

    bool operator==(const NativeProgram&) const = default;
};

}  // namespace ordwick
