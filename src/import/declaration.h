// One snapshot declared by an import manifest (SnapshotDeclaration) and the
// composition of a partial tree over its exact base.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/enums.h"

namespace ordwick {

// A partial tree composed over the snapshot with key `base`, which must have the
// snapshot identity `exact_identity`; `remove` lists the base paths it deletes.
struct Composition {
    std::string base;
    Digest exact_identity{};
    std::set<std::string> remove;
    bool operator==(const Composition&) const = default;
};

// One "snapshot" record of an import manifest with the records that refine it.
// Field order is the order of its printed form. Sets and maps are ordered by the
// byte order of their keys.
struct SnapshotDeclaration {
    std::string key;   // 1 to 64 ASCII letters, digits, '-' and '_'
    std::string root;  // "." or a portable relative path below the source root
    Platform platform = Platform::Unknown;
    uint64_t application_id = 0;
    std::optional<uint64_t> program_id;
    ProgramKind program_kind = ProgramKind::Unknown;
    SnapshotType snapshot_type = SnapshotType::Base;
    uint32_t numeric_version = 0;
    bool complete = false;
    NpdmProfile npdm_profile = NpdmProfile::Absent;
    std::optional<Digest> build_id;
    std::optional<std::array<uint8_t, 16>> content_id;
    std::optional<uint64_t> addon_title_id;
    std::vector<std::pair<DependencyKind, std::string>> dependencies;  // target keys
    std::optional<Composition> composition;
    std::set<std::string> exclusions;
    std::set<std::string> program_views;
    std::set<std::string> data_views;
    std::map<std::string, std::string> presentation;
    std::optional<std::string> nacp;
    std::map<std::string, std::string> icons;  // NACP language name to portable path
    bool operator==(const SnapshotDeclaration&) const = default;
};

void write_record_text(std::string& out, const Composition& value);
void write_record_text(std::string& out, const SnapshotDeclaration& value);

}  // namespace ordwick
