// Turning an edit plan into the rows of the new Catalog and the output tables:
// Media in their fixed order, the live blocks of the archive being edited
// first, then every tree of the result rebuilt with output indices.
#pragma once

#include <set>
#include <span>
#include <utility>
#include <vector>

#include "archive/catalog_writer.h"
#include "base/error.h"
#include "edit/edit_plan.h"
#include "edit/generation_tables.h"

namespace ordwick {

struct GenerationContent {
    std::vector<CatalogSnapshotRow> rows;  // in the plan's snapshot order
    // Source-resource and extra-tree extensions of the result.
    std::vector<CatalogExtension> extensions;
    AvailableFiles available_files;
};

using ApplicationKey = std::pair<Platform, uint64_t>;

// The blocks of the archive being edited that a new generation keeps: those
// of the trees of the `kept` snapshot rows (rows of that archive), of the
// source resources of its applications that are among `applications`, and of
// its extra file tree.
Result<std::set<uint32_t>> kept_archive_blocks(const ArchiveIndex& source,
                                               std::span<const SnapshotRow* const> kept,
                                               const std::set<ApplicationKey>& applications);

// Maps the Media, blocks and trees of `plan` through `tables` (4.112 order)
// and fills the applications' opaque ranges in `plan`.
Result<GenerationContent> build_generation_content(EditPlan& plan,
                                                   std::span<const ArchiveIndex* const> inputs,
                                                   GenerationTables& tables,
                                                   const WriterOptions& options);

}  // namespace ordwick
