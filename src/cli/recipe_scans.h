// The recipe scans of "pack" and "add": one thread per source package started
// before the conversion, joined in source order once the archive's files are
// known, and stopped on every other path; the recipes built from them within
// the command's recipe size cap, and the lines that report a recipe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/options.h"
#include "cli/run_status.h"
#include "native/inventory_limits.h"
#include "native/source_package.h"
#include "platform/thread.h"
#include "restore/recipe_builder.h"
#include "restore/source_scan.h"

namespace ordwick {

// Encoded recipe bytes that one command may keep, summed over its recipes.
inline constexpr uint64_t kRecipeSizeCap = 4194304;
// Above this many literal bytes a recipe's summary adds a note.
inline constexpr uint64_t kRecipeLiteralNoteBytes = 16777216;

// What one scan thread hands to its joiner.
struct RecipeScanOutcome {
    std::optional<Result<SourceScan>> result;  // empty when the thread failed internally
};

struct RecipeScanEntry {
    std::string path;
    std::optional<Thread> thread;  // present until joined
    std::shared_ptr<RecipeScanOutcome> outcome;
};

// The command's scan threads and the stop flag that all of them obey in place
// of the run's cancel token. Released, it stops and joins what it still holds.
class RecipeScanSet {
  public:
    RecipeScanSet() = default;
    RecipeScanSet(RecipeScanSet&&) = default;
    RecipeScanSet& operator=(RecipeScanSet&&) = delete;
    ~RecipeScanSet();

    std::vector<RecipeScanEntry> entries;
    CancelToken stop = new_cancel_token();
};

// Starts one scan per source path when `enabled`; an empty set otherwise.
RecipeScanSet start_recipe_scans(const std::vector<std::string>& sources, bool enabled,
                                 const WriterOptions& options);
// The scans in source order; the first failure ends the walk and leaves the
// threads not yet joined in the set.
RunResult<std::vector<SourceScan>> join_recipe_scans(RecipeScanSet& set);
// Sets the stop flag and joins every thread the set still holds.
void stop_recipe_scans(RecipeScanSet& set);

struct InventoryUnderScan {
    RecipeScanSet scans;
    Inventory inventory;
};

// Expands the source arguments into their packages, starts one recipe scan per
// package (when `enabled`), keyed by its path, and analyses the packages while
// the scans run.
RunResult<InventoryUnderScan> inventory_with_recipe_scans(const std::vector<std::string>& sources,
                                                          const InventoryLimits& limits,
                                                          bool enabled,
                                                          const WriterOptions& options);

struct BuiltRecipe {
    std::string path;
    SourceRecipe recipe;
};

// Adds a recipe's length to the command's total; more than the cap fails.
Status add_to_recipe_total(uint64_t& total, uint64_t recipe_bytes);

// One recipe per scan, in scan order, within the recipe size cap.
RunResult<std::vector<BuiltRecipe>> build_source_recipes(const std::vector<SourceScan>& scans,
                                                         const ArchiveFileKeys& keys,
                                                         const WriterOptions& options);

// The "RECIPE" line of a built recipe, its "NOT IN TQ" lines and, for a large
// literal area, its "NOTE:" line.
void print_recipe_summary(std::string_view name, const SourceRecipe& recipe);

}  // namespace ordwick
