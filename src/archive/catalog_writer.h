// The Catalog section: the rows it is written from, its extensions, and
// serialize_catalog, which lays out the tables, string pool and payloads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "archive/catalog_model.h"
#include "archive/snapshot_identity.h"
#include "archive/writer_input.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"

namespace ordwick {

inline constexpr uint32_t kCatalogHeaderSize = 128;
inline constexpr uint32_t kCatalogApplicationRecordSize = 80;
inline constexpr uint32_t kCatalogProgramRecordSize = 64;
inline constexpr uint32_t kCatalogSnapshotRecordSize = 120;
inline constexpr uint32_t kCatalogLocalizedRecordSize = 24;
inline constexpr uint32_t kCatalogDependencyRecordSize = 56;
inline constexpr uint32_t kCatalogExtensionRecordSize = 32;
inline constexpr uint64_t kMaxCatalogSectionBytes = 16 * kMiB;

inline constexpr uint32_t kMaxCatalogLocalizedEntries = 16384;
inline constexpr uint32_t kMaxCatalogDependencies = 32768;
inline constexpr uint32_t kMaxCatalogExtensions = 4096;
inline constexpr uint32_t kMaxHistoryRows = 65536;
inline constexpr uint32_t kMaxHistoryLocalizedRows = 16384;

// Extension type ids of the TQ 0.1 Catalog.
inline constexpr uint32_t kExtensionApplicationDiscovery = 0x10001;
inline constexpr uint32_t kExtensionSupportedLanguages = 0x10002;
inline constexpr uint32_t kExtensionRegions = 0x10003;
inline constexpr uint32_t kExtensionMetadataHistory = 0x10004;
inline constexpr uint32_t kExtensionNativeMetadata = 0x10005;
inline constexpr uint32_t kExtensionRebuildRecipes = 0x10006;
inline constexpr uint32_t kExtensionSourceResources = 0x10008;
inline constexpr uint32_t kExtensionExtraTree = 0x10009;

inline constexpr uint16_t kExtensionScopeArchive = 0;
inline constexpr uint16_t kExtensionScopeApplication = 1;

// One extension descriptor with its payload; the payload offset is assigned
// when the section is laid out.
struct CatalogExtension {
    uint32_t type_id = 0;
    uint32_t required = 0;
    uint16_t scope = kExtensionScopeApplication;
    uint32_t application = kNoIndex;  // kNoIndex for scope 0
    Bytes payload;

    bool operator==(const CatalogExtension&) const = default;
};

struct CatalogLocalizedRow {
    std::string language_tag;
    std::optional<std::string> title;  // absent when the entry has only an icon
    uint32_t icon_media = kNoIndex;    // kNoIndex when the entry has only a title
};

// A snapshot's display metadata as the Catalog stores it: texts and Media indices.
struct CatalogDisplayRow {
    std::optional<std::string> title;
    std::optional<std::string> publisher;
    uint32_t icon_media = kNoIndex;
    uint32_t nacp_media = kNoIndex;
    std::vector<CatalogLocalizedRow> localized;  // in canonical order
    std::vector<uint32_t> opaque_media;
};

// One snapshot as serialize_catalog writes it: the model's facts plus the
// results of writing its tree and staging its Media.
struct CatalogSnapshotRow {
    uint32_t program = kNoIndex;
    SnapshotType snapshot_type = SnapshotType::Base;
    bool has_addon_title_id = false;  // the content key holds an add-on title ID
    uint32_t numeric_version = 0;
    uint32_t root_directory = 0;
    uint64_t logical_size = 0;
    std::optional<std::string> display_version;
    ContentKey content_key{};
    std::vector<DependencyInput> dependencies;  // every target resolved, canonical order
    Digest snapshot_identity{};
    Digest build_id{};                         // zeros when absent
    std::optional<CatalogDisplayRow> display;  // present exactly when it carries display metadata
    uint32_t npdm_media = kNoIndex;
    std::optional<uint32_t> native_value;
};

// Media indices that the write driver obtained for one snapshot's payloads.
struct SnapshotMediaIndices {
    uint32_t icon = kNoIndex;
    uint32_t nacp = kNoIndex;
    std::vector<uint32_t> localized_icons;  // one per localized entry, kNoIndex when it has none
    std::vector<uint32_t> opaque;
    uint32_t npdm = kNoIndex;
};

// Builds the row of a model snapshot once its tree is written and its Media staged.
CatalogSnapshotRow catalog_snapshot_row(const CatalogSnapshot& snapshot, uint32_t root_directory,
                                        uint64_t logical_size, const Digest& identity,
                                        std::vector<DependencyInput> dependencies,
                                        const SnapshotMediaIndices& media);

// The Catalog section bytes. Applications, Programs and snapshots are in final
// order; the caller's extensions are written unchanged besides the metadata
// history and native metadata extensions made here.
Result<Bytes> serialize_catalog(const std::vector<CatalogApplication>& applications,
                                const std::vector<CatalogProgram>& programs,
                                const std::vector<CatalogSnapshotRow>& snapshots,
                                std::vector<CatalogExtension> extensions, WriterMemory& memory);

// Source resources of one application: (kind, root directory) pairs, sorted by
// the caller. Type 0x10008, required, application scope.
CatalogExtension serialize_source_resource_extension(
    uint32_t application, std::span<const std::pair<uint32_t, uint32_t>> pairs);
// The extra file tree's root directory. Type 0x10009, optional, archive scope.
CatalogExtension serialize_extra_tree_extension(uint32_t root_directory);

}  // namespace ordwick
