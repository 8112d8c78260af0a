// Decoding a stored Catalog section into application, Program and snapshot
// rows with their display metadata, dependencies and extensions.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/catalog_model.h"
#include "archive/snapshot_identity.h"
#include "archive/writer_input.h"
#include "base/bytes.h"
#include "base/enums.h"
#include "base/error.h"
#include "base/options.h"
#include "reader/catalog_extensions.h"

namespace ordwick {

// Media types that Catalog references accept.
inline constexpr uint16_t kMediaPngIcon = 1;
inline constexpr uint16_t kMediaJpegIcon = 2;
inline constexpr uint16_t kMediaNpdm = 3;
inline constexpr uint16_t kMediaNacp = 4;
inline constexpr uint16_t kMediaOpaqueSource = 5;

// What the Catalog decoder needs of the Media records: their count and the
// type of a record below that count.
struct MediaTypes {
    uint64_t count = 0;
    std::function<uint16_t(uint32_t index)> type;

    // Over any Media table whose records have `type`.
    template <typename MediaTable>
    static MediaTypes of(const MediaTable& media) {
        return MediaTypes{media.size(), [&media](uint32_t index) -> uint16_t {
                              return static_cast<uint16_t>(media[index].type);
                          }};
    }
};

struct LocalizedMetadata {
    std::string language;
    std::optional<std::string> title;
    uint32_t icon_media = kNoIndex;

    bool operator==(const LocalizedMetadata&) const = default;
};

// The display metadata of one snapshot, as Media indices and texts.
struct SnapshotMetadata {
    std::vector<LocalizedMetadata> localized;  // ascending language order
    std::vector<uint32_t> opaque_media;
    std::optional<std::string> title;
    std::optional<std::string> publisher;
    uint32_t icon_media = kNoIndex;
    uint32_t nacp_media = kNoIndex;

    bool operator==(const SnapshotMetadata&) const = default;
};

struct ApplicationRow {
    std::vector<RetainedExtension> optional_extensions;  // types 0x10001 to 0x10003
    std::vector<SourceResourceRoot> source_resources;
    std::vector<Bytes> rebuild_recipes;
    Platform platform = Platform::Unknown;
    uint64_t application_id = 0;
    std::optional<Digest> metadata_source;  // identity of the metadata-source snapshot
};

struct ProgramRow {
    Platform platform = Platform::Unknown;
    uint64_t application_id = 0;
    ContentKey content_id{};
    uint64_t program_id = 0;
    uint32_t first_snapshot = 0;
    uint32_t snapshot_count = 0;
    uint32_t legacy_npdm_media = kNoIndex;  // always kNoIndex once decoded
    ProgramKind kind = ProgramKind::Primary;
    bool has_content_id = false;

    bool operator==(const ProgramRow&) const = default;
};

struct SnapshotRow {
    std::optional<uint64_t> program_id;
    std::vector<DependencyInput> dependencies;
    std::optional<std::string> display_version;
    // Display metadata handed to the writer; decoding leaves it absent.
    std::optional<DisplayMetadataInput> pending_metadata;
    std::optional<SnapshotMetadata> metadata;
    std::optional<uint32_t> required_system_version;
    uint64_t logical_size = 0;
    ContentKey content_key{};
    Digest build_id{};  // zero when absent
    Digest identity{};
    uint32_t program_index = kNoIndex;
    uint32_t version = 0;
    uint32_t root_directory = 0;
    uint32_t npdm_media = kNoIndex;
    bool addon_form = false;
    SnapshotType snapshot_type = SnapshotType::Base;
    Platform platform = Platform::Unknown;
    uint64_t application_id = 0;
    uint8_t source_index = 0;
};

struct DecodedCatalog {
    std::vector<ApplicationRow> applications;
    std::vector<ProgramRow> programs;
    std::vector<SnapshotRow> snapshots;
    std::vector<RetainedExtension> retained_extensions;
    std::optional<uint32_t> extra_tree_root;
};

// Decodes the whole Catalog section. Every row is stamped with `source_index`;
// tables are charged on `memory` before they are built.
Result<DecodedCatalog> decode_catalog(ByteSpan catalog, const MediaTypes& media,
                                      uint8_t source_index, WriterMemory& memory);

template <typename MediaTable>
Result<DecodedCatalog> decode_catalog(ByteSpan catalog, const MediaTable& media,
                                      uint8_t source_index, WriterMemory& memory) {
    return decode_catalog(catalog, MediaTypes::of(media), source_index, memory);
}

// A string reference of the pool at `pool_offset` (`pool_size` bytes): absent
// for (0xFFFFFFFF, 0), else an owned UTF-8 text; faults name `label`.
Result<std::optional<std::string>> read_catalog_string(ByteSpan catalog, uint64_t pool_offset,
                                                       uint64_t pool_size, uint32_t offset,
                                                       uint32_t length, std::string_view label);

// Succeeds for kNoIndex and for an index of a record whose type is allowed.
Status check_media_reference(const MediaTypes& media, uint32_t index,
                             std::span<const uint16_t> allowed_types, std::string_view label);

}  // namespace ordwick
