// Starting, joining and stopping the recipe scan threads, building their
// recipes within the size cap, and printing a recipe's figures.
#include "cli/recipe_scans.h"

#include <string>

#include "cli/run_context.h"
#include "native/source_inventory.h"

namespace ordwick {

RecipeScanSet::~RecipeScanSet() {
    stop_recipe_scans(*this);
}

RecipeScanSet start_recipe_scans(const std::vector<std::string>& sources, bool enabled,
                                 const WriterOptions& options) {
    RecipeScanSet set;
    if (!enabled)
        return set;
    WriterOptions scan_options = options;
    scan_options.cancel = set.stop;
    for (const std::string& source : sources) {
        RecipeScanEntry entry{source, std::nullopt, std::make_shared<RecipeScanOutcome>()};
        auto body = [outcome = entry.outcome, scan_options, source] {
            try {
                outcome->result = recipe_scan_thread(scan_options, source);
            } catch (...) {
                outcome->result.reset();
            }
        };
        // A thread that cannot be started is reported as missing at the join.
        if (auto thread = Thread::start("", 0, std::move(body)))
            entry.thread = std::move(*thread);
        set.entries.push_back(std::move(entry));
    }
    return set;
}

RunResult<std::vector<SourceScan>> join_recipe_scans(RecipeScanSet& set) {
    std::vector<SourceScan> scans;
    for (RecipeScanEntry& entry : set.entries) {
        std::optional<Thread> thread = std::move(entry.thread);
        entry.thread.reset();
        if (!thread)
            return fail_text("missing recipe scan");
        thread->join();
        if (!entry.outcome->result)
            return fail_text("recipe scan panicked");
        scans.push_back(OW_TRY(std::move(*entry.outcome->result)));
    }
    return scans;
}

void stop_recipe_scans(RecipeScanSet& set) {
    if (set.stop)  // a set moved from has neither a flag nor threads
        set_cancelled(set.stop);
    for (RecipeScanEntry& entry : set.entries) {
        if (entry.thread) {
            entry.thread->join();
            entry.thread.reset();
        }
    }
}

RunResult<InventoryUnderScan> inventory_with_recipe_scans(const std::vector<std::string>& sources,
                                                          const InventoryLimits& limits,
                                                          bool enabled,
                                                          const WriterOptions& options) {
    const auto expanded = OW_TRY(expand_sources(sources, limits));
    RecipeScanSet scans = start_recipe_scans(expanded.paths, enabled, options);
    Inventory inventory = build_expanded_inventory(expanded, limits);
    return InventoryUnderScan{std::move(scans), std::move(inventory)};
}

Status add_to_recipe_total(uint64_t& total, uint64_t recipe_bytes) {
    if (__builtin_add_overflow(total, recipe_bytes, &total) || total > kRecipeSizeCap) {
        return fail(WriterErrorKind::ResourceLimit,
                    "rebuild data too large: exact source reconstruction cannot be guaranteed");
    }
    return {};
}

RunResult<std::vector<BuiltRecipe>> build_source_recipes(const std::vector<SourceScan>& scans,
                                                         const ArchiveFileKeys& keys,
                                                         const WriterOptions& options) {
    std::vector<BuiltRecipe> recipes;
    uint64_t total = 0;
    for (const SourceScan& scan : scans) {
        SourceRecipe recipe = OW_TRY(build_rebuild_recipe(scan, keys, options));
        OW_TRY(add_to_recipe_total(total, recipe.recipe_bytes));
        recipes.push_back({scan.path, std::move(recipe)});
    }
    return recipes;
}

void print_recipe_summary(std::string_view name, const SourceRecipe& recipe) {
    using std::to_string;
    emit_line(OutputStream::Stdout,
              "RECIPE " + std::string(name) +
                  " kept in the TQ: recipe_bytes=" + to_string(recipe.recipe_bytes) +
                  " source_bytes=" + to_string(recipe.source_bytes) + " from_tq=" +
                  to_string(recipe.archive_bytes) + " fill=" + to_string(recipe.fill_bytes) +
                  " literal=" + to_string(recipe.literal_bytes) +
                  " segments=" + to_string(recipe.segments));
    for (const UnstoredEntry& entry : recipe.unstored) {
        emit_line(OutputStream::Stderr,
                  "NOT IN TQ (kept in the recipe): " + display_text(entry.name) + " " +
                      to_string(entry.size) + " bytes");
    }
    if (recipe.literal_bytes > kRecipeLiteralNoteBytes) {
        emit_line(OutputStream::Stderr,
                  "NOTE: " + to_string(recipe.literal_bytes / 1048576) +
                      " MiB are not in the TQ (for example a gamecard system update) and are "
                      "kept in the recipe");
    }
}

}  // namespace ordwick
