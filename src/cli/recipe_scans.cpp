// Starting, joining and stopping the recipe scans on their bounded lanes,
// building their recipes within the size cap, and printing a recipe's figures.
#include "cli/recipe_scans.h"

#include <algorithm>
#include <string>

#include "archive/thread_plan.h"
#include "base/indexed_jobs.h"
#include "cli/run_context.h"
#include "native/source_inventory.h"
#include "platform/process.h"

namespace ordwick {

// Scans source packages on a background runner while the caller goes on, and hands the results
// over through a shared board. start_recipe_scans launches the lanes, which write into one slot
// per source, and join_recipe_scans waits for those slots in source order. The destructor here
// stops and joins the runner, so a caller that returns early need not do it. The joined scans then
// go with the archive's file keys through build_source_recipes, which keeps their total under the
// cap.
RecipeScanSet::~RecipeScanSet() {
    stop_recipe_scans(*this);
}

uint32_t recipe_scan_lanes(unsigned processors, uint64_t memory_limit) {
    // With 8 processors 4 lanes are asked for before memory is considered; with 1 processor the
    // half rounds down to 0 and is raised to 1.
    return static_cast<uint32_t>(
        affordable_jobs(std::max(1u, processors / 2), memory_limit / 8, kRecipeScanMemoryBytes));
}

uint32_t recipe_scans_beside_write(unsigned processors, size_t sources,
                                   const WriterOptions& options) {
    const uint32_t wanted = static_cast<uint32_t>(
        std::min<size_t>(recipe_scan_lanes(processors, options.memory_limit), sources));
    // The plan's share is raised to at least one, so this returns 1 even for no sources;
    // start_recipe_scans sets that case to 0 itself.
    return std::max(1u,
                    plan_write_threads(processors, options.verify != 0, wanted).recipe_scan_lanes);
}

RecipeScanSet start_recipe_scans(const std::vector<std::string>& sources, bool enabled,
                                 const WriterOptions& options) {
    RecipeScanSet set;
    if (!enabled)
        return set;
    WriterOptions scan_options = options;
    // The scans obey the set's own flag, so stopping them leaves the caller's token untouched.
    scan_options.cancel = set.stop;
    for (const std::string& source : sources)
        set.entries.push_back({source, false});
    // The slots are sized before the runner starts, because the lanes index into them and must
    // never see them move.
    set.board->results.resize(sources.size());
    set.board->done.resize(sources.size(), 0);
    const uint32_t lanes =
        recipe_scans_beside_write(available_processors(), sources.size(), options);
    set.lanes = sources.empty() ? 0 : lanes;
    // Every scan is taken in source order and ends in a result on the board; a
    // scan taken after the stop flag is set ends at once with its cancellation.
    auto body = [board = set.board, ended = set.ended, scan_options, sources, lanes] {
        auto scan = [&](size_t i) -> Status {
            std::optional<Result<SourceScan>> result;
            try {
                if (auto stopped = recipe_cancelled(scan_options); !stopped)
                    result = std::unexpected(std::move(stopped).error());
                else
                    result = scan_source_package(sources[i], scan_options);
            } catch (...) {
                // An empty result in a slot marked done stands for a scan that threw; the join
                // reports it as panicked.
                result.reset();
            }
            std::lock_guard lock(board->mutex);
            // Result and done mark change under one lock, so a joiner that sees the mark also
            // finds the result.
            board->results[i] = std::move(result);
            board->done[i] = 1;
            board->changed.notify_all();
            return {};
        };
        (void)run_indexed_jobs(sources.size(), lanes, "tq-recipe-scan", scan);
        {
            std::lock_guard lock(board->mutex);
            board->ended = true;
            board->changed.notify_all();
        }
        ended->open();
    };
    // Lanes that cannot be started leave every scan missing at the join.
    if (auto thread = Thread::start("tq-recipe-scans", 0, std::move(body))) {
        set.runner = std::move(*thread);
    } else {
        // The body that would mark the end never ran, so it is done here; otherwise a joiner or a
        // waiter on the gate would wait forever.
        std::lock_guard lock(set.board->mutex);
        set.board->ended = true;
        set.ended->open();
    }
    return set;
}

RunResult<std::vector<SourceScan>> join_recipe_scans(RecipeScanSet& set) {
    std::vector<SourceScan> scans;
    RecipeScanBoard& board = *set.board;
    for (size_t i = 0; i < set.entries.size(); ++i) {
        RecipeScanEntry& entry = set.entries[i];
        std::optional<Result<SourceScan>> result;
        {
            std::unique_lock lock(board.mutex);
            // Waiting for the end as well as the slot keeps the join from hanging on a scan that
            // no lane will take.
            board.changed.wait(lock, [&] { return board.done[i] != 0 || board.ended; });
            if (entry.joined || board.done[i] == 0)
                return fail_text("missing recipe scan");
            // Marked before the result is looked at, so a scan that failed also counts as joined
            // and is missing on a second call.
            entry.joined = true;
            result = std::move(board.results[i]);
            board.results[i].reset();
        }
        if (!result)
            return fail_text("recipe scan panicked");
        // If the second of three scans fails, the first one's result is dropped with the local
        // list and the third stays on the board.
        scans.push_back(OW_TRY(std::move(*result)));
    }
    return scans;
}

void stop_recipe_scans(RecipeScanSet& set) {
    if (set.stop)  // a set moved from has neither a flag nor lanes
        set_cancelled(set.stop);
    if (set.runner) {
        // Clearing the runner after the join makes a second stop harmless, as when the destructor
        // follows an explicit call.
        set.runner->join();
        set.runner.reset();
    }
}

RunResult<InventoryUnderScan> inventory_with_recipe_scans(const std::vector<std::string>& sources,
                                                          const InventoryLimits& limits,
                                                          bool enabled, WriterOptions& options) {
    const auto expanded = OW_TRY(expand_sources(sources, limits));
    RecipeScanSet scans = start_recipe_scans(expanded.paths, enabled, options);
    options.recipe_scan_lanes = scans.lanes;
    // Without lanes the gate is never opened, so the writes get none to wait for.
    options.recipe_scans_ended = scans.lanes != 0 ? scans.ended : nullptr;
    Inventory inventory = build_expanded_inventory(expanded, limits);
    return InventoryUnderScan{std::move(scans), std::move(inventory)};
}

Status add_to_recipe_total(uint64_t& total, uint64_t recipe_bytes) {
    // The overflow test comes first because a wrapped sum could look small enough. A total of
    // exactly 4194304 still passes and 4194305 fails. The total is changed even on failure, so a
    // caller that only probes passes a copy.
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
        // Whole MiB, rounded down: 20000000 literal bytes are shown as 19.
        emit_line(OutputStream::Stderr,
                  "NOTE: " + to_string(recipe.literal_bytes / 1048576) +
                      " MiB are not in the TQ (for example a gamecard system update) and are "
                      "kept in the recipe");
    }
}

}  // namespace ordwick
