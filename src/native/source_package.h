// The records of the source inventory: analysed source packages with their
// entries and tree facts, application groups, and the inventory that holds them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/write_statistics.h"
#include "base/bytes.h"
#include "base/enums.h"
#include "native/content_meta.h"
#include "native/content_types.h"
#include "native/native_content.h"
#include "native/partition_table.h"
#include "native/scan_issue.h"

namespace ordwick {

// One content entry of a package as handed to the package content analysis.
struct PackageEntry {
    std::optional<std::string> partition;  // gamecard partition; absent for a DNSP
    PartitionEntry entry;

    bool operator==(const PackageEntry&) const = default;
};

// What a valid "exefs/main.npdm" of an extracted tree shows (named apart from
// the importer's NpdmFacts, which records a validated descriptor).
struct ExtractedNpdmFacts {
    uint64_t program_id = 0;          // the ACI0's
    std::optional<std::string> name;  // the title name, absent when not UTF-8
    uint8_t flags = 0;                // NPDM byte 0x0C

    bool operator==(const ExtractedNpdmFacts&) const = default;
};

// What an extracted ExeFS/RomFS tree shows about its executable.
struct ExtractedTreeFacts {
    std::optional<ExtractedNpdmFacts> npdm;
    std::vector<std::string> exefs_files;                     // regular files, ascending by bytes
    std::vector<std::pair<std::string, Digest>> nso_modules;  // (name, module ID), by name
    bool has_main = false;
    Digest main_module_id{};  // meaningful only with has_main
    bool has_romfs = false;

    bool operator==(const ExtractedTreeFacts&) const = default;
};

struct ArchiveIndex;

// A package read back from an archive: the archive's index and, by package
// offset, the File record whose bytes start there. Two units whose File
// records name the same stored blocks are equal without reading them.
struct ArchivedUnitFiles {
    const ArchiveIndex* index = nullptr;
    std::map<uint64_t, uint32_t> file_at;
};

// One analysed source.
struct SourcePackage {
    std::optional<uint64_t> firmware_size;  // DXCI "update" partition holding entries
    std::optional<ExtractedTreeFacts> tree_facts;
    std::string path;
    std::vector<NativeUnit> units;
    std::vector<ContentMeta> content_metas;
    std::vector<ScanIssue> issues;
    uint64_t source_length = 0;  // 0 when it could not be opened, and for trees
    uint64_t bytes_read = 0;     // read through the source's window during analysis
    SourceDisposition disposition = SourceDisposition::Rejected;
    SourceKind kind = SourceKind::Unrecognized;
    std::shared_ptr<const ArchivedUnitFiles> archived;  // only for a package read back
};

// A reference to one content meta of an inventory.
struct GroupMember {
    uint64_t package_index = 0;
    uint64_t meta_index = 0;
    uint64_t title_id = 0;
    uint32_t version = 0;

    bool operator==(const GroupMember&) const = default;
};

// The content metas of one application on one platform, in inventory order.
struct ApplicationGroup {
    std::vector<GroupMember> bases;    // Application
    std::vector<GroupMember> updates;  // Patch
    std::vector<GroupMember> dlc;      // AddOnContent
    uint64_t application_id = 0;
    Platform platform = Platform::Unknown;

    bool operator==(const ApplicationGroup&) const = default;
};

struct Inventory {
    std::vector<SourcePackage> packages;               // expansion order
    std::vector<ApplicationGroup> application_groups;  // (platform, application ID) order
    std::vector<ScanIssue> relation_issues;            // raised across packages
    uint64_t expanded = 0;                             // package paths the expansion produced
    uint64_t skipped = 0;                              // paths the expansion passed over
    uint64_t bytes_read = 0;                           // sum of the packages' bytes_read
    Duration elapsed;
};

// The platform of a content meta's platform class: 0 Switch1, 1 Switch2, else Unknown.
Platform content_meta_platform(const ContentMeta& meta);

}  // namespace ordwick
