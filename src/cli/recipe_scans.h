// The recipe scans of "pack" and "add": the source packages scanned a bounded
// number at a time from before the conversion, joined in source order once the
// archive's files are known, and stopped on every other path; the recipes built
// from them within the command's recipe size cap, and the lines that report a
// recipe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/once_gate.h"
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

// What one scan holds at most: its read buffers.
inline constexpr uint64_t kRecipeScanMemoryBytes = kRecipeScanBuffers * kRecipeScanBufferBytes;

// How many recipe scans run at once. Each keeps two threads busy (the reading
// with its entry hashes, and the whole-file hash) and holds up to
// kRecipeScanMemoryBytes, so together they take at most half of `processors`
// and an eighth of `memory_limit`; one always runs.
uint32_t recipe_scan_lanes(unsigned processors, uint64_t memory_limit);

// How many scans of `sources` sources run beside a write with `options` on
// `processors` processors: those recipe_scan_lanes allows, no more than the
// sources, within what the write's thread plan leaves them; one always runs.
uint32_t recipe_scans_beside_write(unsigned processors, size_t sources,
                                   const WriterOptions& options);

// The scans' results as the lanes finish them; shared by the lanes and the joiner.
struct RecipeScanBoard {
    std::mutex mutex;
    std::condition_variable changed;
    // Per entry: the scan's result, empty when the scan failed internally.
    std::vector<std::optional<Result<SourceScan>>> results;
    std::vector<uint8_t> done;
    bool ended = false;  // the lanes have returned; nothing more will be done
};

struct RecipeScanEntry {
    std::string path;
    bool joined = false;
};

// The command's scans: the sources in order, taken in that order by at most
// recipe_scan_lanes of them at a time, and the stop flag that all of them obey
// in place of the run's cancel token. Released, it stops and joins its lanes.
class RecipeScanSet {
  public:
    RecipeScanSet() = default;
    RecipeScanSet(RecipeScanSet&&) = default;
    RecipeScanSet& operator=(RecipeScanSet&&) = delete;
    ~RecipeScanSet();

    std::vector<RecipeScanEntry> entries;
    CancelToken stop = new_cancel_token();
    std::shared_ptr<RecipeScanBoard> board = std::make_shared<RecipeScanBoard>();
    std::optional<Thread> runner;  // present until stopped
    uint32_t lanes = 0;            // the scans run at once; 0 when disabled
    // Opened once the lanes have returned.
    std::shared_ptr<OnceGate> ended = std::make_shared<OnceGate>();
};

// Starts the scans of the source paths when `enabled`; an empty set otherwise.
RecipeScanSet start_recipe_scans(const std::vector<std::string>& sources, bool enabled,
                                 const WriterOptions& options);
// The scans in source order; the first failure ends the walk and leaves the
// scans not yet joined in the set. A scan joined before, or one that no lane
// will run, is "missing recipe scan".
RunResult<std::vector<SourceScan>> join_recipe_scans(RecipeScanSet& set);
// Sets the stop flag and joins the lanes; results not joined are dropped.
void stop_recipe_scans(RecipeScanSet& set);

struct InventoryUnderScan {
    RecipeScanSet scans;
    Inventory inventory;
};

// Expands the source arguments into their packages, starts the recipe scans of
// those packages (when `enabled`), keyed by their paths, and analyses the
// packages while the scans run. The options' recipe_scan_lanes become the
// scans' lanes, so that the command's writes leave processors to them until
// the scans' gate opens.
RunResult<InventoryUnderScan> inventory_with_recipe_scans(const std::vector<std::string>& sources,
                                                          const InventoryLimits& limits,
                                                          bool enabled, WriterOptions& options);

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
