// "recipe", "rebuild" and "check-recipe": building or reading recipes and
// keeping them in an archive, rebuilding kept recipes into a folder, and
// replaying them without output.
#include "cli/recipe_commands.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "archive/compression_pool.h"
#include "base/indexed_jobs.h"
#include "base/temp_file.h"
#include "base/utf8.h"
#include "base/virtual_source.h"
#include "cli/archive_command.h"
#include "cli/progress_reporter.h"
#include "cli/recipe_scans.h"
#include "cli/run_context.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "restore/recipe_builder.h"
#include "restore/recipe_replay.h"
#include "restore/source_scan.h"

namespace ordwick {

namespace {

// The last component of a path whose separators are `separators`: "." and
// empty components are passed over; "" when there is none.
std::string_view last_component(std::string_view path, std::string_view separators) {
    std::string_view last;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of(separators, start);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view component = path.substr(start, end - start);
        if (!component.empty() && component != ".")
            last = component;
        start = end + 1;
    }
    return last == ".." ? std::string_view() : last;
}

// The whole content of a recipe file, refused without reading it when it
// alone would pass the command's recipe size cap.
RunResult<Bytes> read_recipe_file(const std::string& path, uint64_t total) {
    auto source = OW_TRY(open_source_or_file(path));
    const uint64_t size = OW_TRY(source.size());
    uint64_t after = total;
    OW_TRY(add_to_recipe_total(after, size));
    Bytes bytes(static_cast<size_t>(size));
    OW_TRY(read_exact(source, bytes));
    return bytes;
}

bool is_directory(const std::string& path) {
    return File::open_directory(path).has_value();
}

struct RebuildTarget {
    const KeptArchiveRecipe* recipe;
    std::string output;
};

RunResult<std::vector<RebuildTarget>> rebuild_targets(const std::vector<KeptArchiveRecipe>& kept,
                                                      const std::vector<std::string>& positional) {
    const std::vector<std::string> ids(positional.begin() + 3, positional.end());
    std::vector<RebuildTarget> targets;
    for (const KeptArchiveRecipe& recipe : kept) {
        const std::string id = to_hex(recipe.summary.recipe_sha256);
        if (ids.empty() || std::find(ids.begin(), ids.end(), id) != ids.end())
            targets.push_back({&recipe, {}});
    }
    if (targets.empty() || (!ids.empty() && targets.size() != ids.size()))
        return fail_text("no such rebuild recipe in the archive");
    for (size_t i = 0; i < targets.size(); ++i) {
        RebuildTarget& target = targets[i];
        std::optional<std::string> name = safe_recipe_file_name(target.recipe->summary.name);
        if (!name)
            return fail_text("the recipe has no safe file name");
        target.output = join_path(positional.at(2), *name);
        // A name that an earlier selected recipe takes would exist by the time
        // this one's turn comes: refuse it now, before the first file is written.
        const bool taken = std::any_of(
            targets.begin(), targets.begin() + i,
            [&](const RebuildTarget& earlier) { return earlier.output == target.output; });
        if (taken || path_exists(target.output))
            return fail_text(target.output + " already exists");
    }
    return targets;
}

}  // namespace

bool is_recipe_file_path(std::string_view path) {
    const std::string_view name = last_component(path, "/");
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return false;
    return equals_ignoring_ascii_case(name.substr(dot + 1), "tqrecipe");
}

std::optional<std::string> safe_recipe_file_name(std::string_view name) {
    const std::string_view last = last_component(name, "/\\");
    if (last.empty() || last.find(':') != std::string_view::npos)
        return std::nullopt;
    return std::string(last);
}

RunStatus run_recipe_command(CommandCall& call) {
    const std::string& archive = call.positional.at(1);
    const WriterOptions& options = call.writer;
    const std::vector<std::string> operands(call.positional.begin() + 2, call.positional.end());
    // The sources are scanned side by side first, on as many lanes as pack's
    // scans get; their results are then taken in argument order with the recipe
    // files, so that the first failure is the one a run in order meets first.
    std::vector<std::optional<Result<SourceScan>>> scanned(operands.size());
    const uint32_t lanes = recipe_scan_lanes(available_processors(), options.memory_limit);
    OW_TRY(run_indexed_jobs(operands.size(), lanes, "tq-recipe-scan", [&](size_t i) -> Status {
        if (is_recipe_file_path(operands[i]))
            return {};
        try {
            scanned[i] = scan_source_package(operands[i], options);
        } catch (...) {
            scanned[i] = fail(WriterErrorKind::InvalidInput, "recipe scan panicked");
        }
        return {};
    }));
    std::optional<ArchiveFileKeys> keys;
    std::vector<Bytes> recipes;
    uint64_t total = 0;
    for (size_t i = 0; i < operands.size(); ++i) {
        const std::string& path = operands[i];
        Bytes bytes;
        if (!scanned[i]) {
            bytes = OW_TRY(read_recipe_file(path, total));
        } else {
            const SourceScan scan = OW_TRY(std::move(*scanned[i]));
            if (!keys)
                keys = OW_TRY(archive_file_index(archive, options));
            SourceRecipe recipe = OW_TRY(build_rebuild_recipe(scan, *keys, options));
            print_recipe_summary(path, recipe);
            bytes = std::move(recipe.bytes);
        }
        OW_TRY(add_to_recipe_total(total, bytes.size()));
        recipes.push_back(std::move(bytes));
    }
    OW_TRY(keep_recipes_in_archive(archive, recipes, options));
    OW_TRY(emit_archive_size(archive));
    return {};
}

RunStatus run_rebuild_command(CommandCall& call) {
    const std::string& archive = call.positional.at(1);
    if (!is_directory(call.positional.at(2)))
        return fail_text("the rebuild folder does not exist");
    const WriterOptions& options = call.writer;
    const std::vector<KeptArchiveRecipe> kept = OW_TRY(load_archive_recipes(archive, options));
    const std::vector<RebuildTarget> targets = OW_TRY(rebuild_targets(kept, call.positional));
    // What a killed rebuild left in the folder goes before new temporaries join it.
    remove_dead_temporaries(call.positional.at(2));
    const bool frontend = call.options.frontend;
    if (frontend) {
        uint64_t sum = 0;
        for (const RebuildTarget& target : targets)
            sum = saturating_add(sum, target.recipe->summary.source_size);
        emit_line(OutputStream::Stdout, "@TOTAL\t" + std::to_string(sum));
    }
    // The selected originals are rebuilt side by side, as many as there are
    // workers, each into a temporary of its own (a large file takes four
    // threads, so that a small original rebuilt beside large ones leaves
    // their threads its processors when it ends), and published in the
    // archive's order once all are done. At the first failure in that order
    // the ones before it are published and reported, as a run one by one
    // would leave them, and the later ones are removed.
    const size_t side_by_side =
        affordable_jobs(std::max<uint32_t>(1, standalone_worker_count(options)),
                        options.memory_limit / 4, kRebuildMemoryBytes);
    // Originals rebuilt side by side offer each other the blocks they decode,
    // where the budget holds the share beside them.
    std::optional<DecodedBlockShare> share;
    if (side_by_side >= 2 && targets.size() >= 2 &&
        options.memory_limit / 4 >= side_by_side * kRebuildMemoryBytes + kDecodedBlockShareBytes) {
        share.emplace(kDecodedBlockShareBytes);
    }
    std::vector<std::optional<StagedRebuild>> staged(targets.size());
    ProgressReporter reporter = start_side_by_side_progress(frontend, targets.front().output);
    const Status rebuilt = run_indexed_jobs(
        targets.size(), static_cast<uint32_t>(side_by_side), "tq-rebuild-file",
        [&](size_t i) -> Status {
            staged[i] = OW_TRY(stage_rebuild(archive, targets[i].recipe->bytes, targets[i].output,
                                             options, share ? &*share : nullptr));
            return {};
        });
    reporter.stop();
    for (size_t i = 0; i < targets.size() && staged[i]; ++i) {
        OW_TRY(publish_rebuild(*staged[i], targets[i].output));
        emit_line(OutputStream::Stdout, "@REBUILT\t" + display_text(targets[i].output) + "\t" +
                                            std::to_string(staged[i]->result.rebuilt_bytes) + "\t" +
                                            to_hex(staged[i]->result.rebuilt_sha256));
    }
    if (!rebuilt)
        return std::unexpected(rebuilt.error());
    return {};
}

namespace {

RunStatus check_kept_recipes(CommandCall& call) {
    const std::string& archive = call.positional.at(1);
    const WriterOptions& options = call.writer;
    const std::vector<KeptArchiveRecipe> kept = OW_TRY(load_archive_recipes(archive, options));
    if (kept.empty())
        return fail_text("the archive keeps no rebuild recipe");
    for (const KeptArchiveRecipe& recipe : kept) {
        const RebuildResult result = OW_TRY(check_recipe(archive, recipe.bytes, options));
        emit_line(OutputStream::Stdout, "PASS " + display_text(recipe.summary.name) + " rebuilds " +
                                            std::to_string(result.rebuilt_bytes) +
                                            " bytes sha256=" + to_hex(result.rebuilt_sha256));
    }
    return {};
}

}  // namespace

RunStatus run_check_recipe_command(CommandCall& call) {
    return name_cancelled_work(check_kept_recipes(call), call.writer.cancel, "recipe check");
}

}  // namespace ordwick
