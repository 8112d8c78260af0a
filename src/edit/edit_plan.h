// Planning the Catalog of an edit's result: which snapshots stay and which are
// added, the dependency checks, each application's metadata source, and the
// renumbering of applications, Programs, snapshots and kept extensions.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "archive/catalog_model.h"
#include "archive/catalog_writer.h"
#include "base/error.h"
#include "edit/edit_request.h"
#include "reader/archive_index.h"

namespace ordwick {

inline constexpr uint32_t kMaxEditApplications = 4096;
inline constexpr uint32_t kMaxEditPrograms = 16384;
inline constexpr uint32_t kMaxEditSnapshots = 65536;

// One snapshot of the result, in the new snapshot order. Its Media indices and
// root directory are still those of the input it came from.
struct PlannedSnapshot {
    SnapshotRow row;
    uint8_t input = 0;  // 0 retained from the archive being edited, 1 added
    uint32_t application = 0;
    uint32_t program = kNoIndex;
};

// The Catalog model of the new generation before its Media and trees are mapped.
struct EditPlan {
    std::vector<CatalogApplication> applications;
    std::vector<CatalogProgram> programs;
    std::vector<PlannedSnapshot> snapshots;
    // Optional extensions kept with an unchanged metadata source, re-owned.
    std::vector<CatalogExtension> extensions;
    uint32_t removed = 0;
    uint32_t added = 0;
    uint32_t retained = 0;
};

// True when the metadata holds anything at all; an empty record counts as none.
bool carries_metadata(const SnapshotRow& snapshot);

// Snapshot selection, dependency checks and Catalog remapping over `inputs`
// (the archive being edited first, then the staged addition when there is one).
// A staged snapshot named in `held` whose identity the archive being edited
// holds is not added again: that snapshot stands for it.
Result<EditPlan> plan_edit_catalog(std::span<const ArchiveIndex* const> inputs,
                                   const std::vector<Digest>& remove,
                                   const std::vector<MetadataSourceSelection>& selections,
                                   const std::set<Digest>& held = {});

}  // namespace ordwick
