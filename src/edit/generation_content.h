// Turning an edit plan into the rows of the new Catalog and the output tables:
// Media in their fixed order, the live blocks of the archive being edited
// first, then every tree of the result rebuilt with output indices.
#pragma once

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

// Maps the Media, blocks and trees of `plan` through `tables` (4.112 order)
// and fills the applications' opaque ranges in `plan`.
Result<GenerationContent> build_generation_content(EditPlan& plan,
                                                   std::span<const ArchiveIndex* const> inputs,
                                                   GenerationTables& tables,
                                                   const WriterOptions& options);

}  // namespace ordwick
