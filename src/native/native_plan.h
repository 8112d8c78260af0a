// Native content planning: which content metas of an inventory become archive
// snapshots, how they depend on each other, and why the others are rejected.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/enums.h"
#include "native/content_meta.h"
#include "native/native_content.h"
#include "native/planned_file.h"
#include "native/source_package.h"
#include "platform/file.h"

namespace ordwick {

// Names the planned snapshot that another depends on.
struct DependencyKey {
    std::optional<uint64_t> program_id;
    uint64_t application_id = 0;
    uint64_t title_id = 0;
    uint32_t version = 0;
    Platform platform = Platform::Unknown;
    SnapshotType snapshot_type = SnapshotType::Base;

    bool operator==(const DependencyKey&) const = default;
};

struct PlannedNativeSnapshot {
    std::optional<uint64_t> program_id;  // absent for DLC
    std::optional<DependencyKey> dependency;
    std::string source_path;
    std::optional<std::string> display_version;
    std::optional<ControlInfo> control;
    std::optional<uint32_t> required_system_version;
    // Shared by every snapshot planned from one content meta.
    std::shared_ptr<const std::vector<ContentRecord>> content_records;
    std::shared_ptr<const std::vector<PlannedFile>> files;  // sorted by name
    uint64_t title_id = 0;
    uint32_t version = 0;
    std::optional<uint8_t> program_id_offset;
    std::optional<std::array<uint8_t, 16>> content_id;  // of the Meta NCA
    std::optional<Digest> build_id;
    SnapshotType snapshot_type = SnapshotType::Base;
};

struct PlannedFamily {
    std::vector<std::pair<uint64_t, bool>> roles;  // (Program ID, non-primary), by Program ID
    std::vector<PlannedNativeSnapshot> snapshots;  // planning order
    uint64_t application_id = 0;
    Platform platform = Platform::Switch1;
};

struct RejectedContent {
    std::string source_path;
    std::vector<std::string> reasons;  // at least one
    uint64_t title_id = 0;
    uint32_t version = 0;
    ContentMetaType meta_type;
};

struct NativePlan {
    std::vector<PlannedFamily> families;  // group order
    std::vector<RejectedContent> rejected;
};

// Answers whether two same-named planned files (base file, update file) hold
// the same bytes, or gives an I/O error.
using SharedFileComparator = std::function<IoResult<bool>(const PlannedFile&, const PlannedFile&)>;

// Never fails; every problem becomes a reason of a rejection.
NativePlan plan_native_content(const Inventory& inventory, const SharedFileComparator& compare);
// The same with the plain byte-range comparison.
NativePlan plan_native_content_plain(const Inventory& inventory);

// "PATH (TITLE vVERSION): reason; reason".
std::string rejection_text(const RejectedContent& rejected);
// Every rejection's text, joined by " | ".
std::string join_with_separator(const std::vector<RejectedContent>& rejected);

// The key by which later snapshots name `snapshot` of an application.
DependencyKey dependency_key_of(const PlannedNativeSnapshot& snapshot, uint64_t application_id,
                                Platform platform);

}  // namespace ordwick
