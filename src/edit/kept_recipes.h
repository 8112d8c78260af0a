// Rebuild recipes of an edit's result: the recipes the archive already keeps,
// the new ones of the request and of a recipe provider, checked against the
// files of the new archive and written as one extension per application.
#pragma once

#include <vector>

#include "archive/catalog_writer.h"
#include "base/error.h"
#include "edit/edit_plan.h"
#include "edit/edit_request.h"
#include "reader/archive_index.h"

namespace ordwick {

// Recipes kept inside one archive add up to at most this many payload bytes.
inline constexpr uint64_t kMaxKeptRecipeBytes = 0x800000;

// The rebuild-recipe extensions (type 0x10006) of every application of
// `plan` that keeps at least one recipe. Calls the provider of `changes` once
// and appends its recipes to `changes.recipes`.
Result<std::vector<CatalogExtension>> plan_kept_recipes(const EditPlan& plan,
                                                        const ArchiveIndex& source,
                                                        EditChanges& changes,
                                                        const AvailableFiles& available);

}  // namespace ordwick
