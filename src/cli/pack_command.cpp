// "pack": inventory, the native conversion into a ".tq-pack" temporary file
// beside the output, kept recipes, and publication with its "PASS" line.
#include "cli/pack_command.h"

#include "base/temp_file.h"
#include "cli/progress_reporter.h"
#include "cli/recipe_scans.h"
#include "cli/run_context.h"
#include "edit/edit_paths.h"
#include "edit/header_commit.h"
#include "native/inventory_limits.h"
#include "native/native_pack.h"
#include "native/source_inventory.h"
#include "platform/fs.h"
#include "restore/recipe_builder.h"

namespace ordwick {

namespace {

// An issue's own package index takes precedence over the owner passed in. An index beyond the
// package list names nobody, and the line is then printed without a path.
void print_issue(const Inventory& inventory, const ScanIssue& issue, const SourcePackage* owner) {
    const SourcePackage* named = owner;
    if (issue.package)
        named = *issue.package < inventory.packages.size() ? &inventory.packages[*issue.package]
                                                           : nullptr;
    std::string line;
    if (named)
        line = named->path + ": ";
    line += severity_word(issue.severity);
    line += ": ";
    line += issue.message;
    emit_line(OutputStream::Stderr, line);
}

}  // namespace

// Every value above 1 reads as "error", so an unknown severity is never played down.
const char* severity_word(uint8_t severity) {
    switch (severity) {
        case 0:
            return "info";
        case 1:
            return "warning";
        default:
            return "error";
    }
}

// Issues found in single packages come first, in package order, followed by those about relations
// between packages, which have no owner to fall back on.
void print_scan_issues(const Inventory& inventory) {
    for (const SourcePackage& package : inventory.packages) {
        for (const ScanIssue& issue : package.issues)
            print_issue(inventory, issue, &package);
    }
    for (const ScanIssue& issue : inventory.relation_issues)
        print_issue(inventory, issue, nullptr);
}

RunStatus run_pack_command(CommandCall& call) {
    // Position 0 is skipped and the last word is the output: "pack a b out" gives the sources a
    // and b.
    const std::vector<std::string> sources(call.positional.begin() + 1, call.positional.end() - 1);
    const std::string output = call.positional.back();
    WriterOptions& writer = call.writer;
    // Checked before the inventory so that an existing output fails at once and not after a long
    // conversion.
    if (path_info(output))
        return fail_text("output already exists");

    const InventoryLimits limits = default_inventory_limits(true);
    InventoryUnderScan scanned = OW_TRY(inventory_with_recipe_scans(
        sources, limits, call.options.recipe != RecipeChoice::Off, writer));
    RecipeScanSet& scans = scanned.scans;
    // Refers into scanned, as scans does, so scanned must stay alive until the end of the command.
    const Inventory& inventory = scanned.inventory;
    print_scan_issues(inventory);

    // The archive is built under a temporary name, so OUTPUT does not appear until the content is
    // finished.
    TempFile temp = OW_TRY(create_unique_temp_file(destination_directory(output), ".tq-pack"));
    // The steps that follow work on the path and not on this handle.
    temp.file().close();
    ProgressReporter reporter = start_counter_progress(call.options.frontend, writer.progress);
    const NativePackReport report =
        OW_TRY(pack_native_sources(inventory, temp.path(), limits, false, writer));

    // Recipes come after the conversion because they are built against an index of the files in
    // the finished temporary archive. Without scan entries, the archive is left as packed.
    if (!scans.entries.empty()) {
        const std::vector<SourceScan> joined = OW_TRY(join_recipe_scans(scans));
        const ArchiveFileKeys keys = OW_TRY(archive_file_index(temp.path(), writer));
        const std::vector<BuiltRecipe> recipes = OW_TRY(build_source_recipes(joined, keys, writer));
        std::vector<Bytes> bytes;
        for (const BuiltRecipe& built : recipes) {
            print_recipe_summary(built.path, built.recipe);
            bytes.push_back(built.recipe.bytes);
        }
        OW_TRY(keep_recipes_in_archive(temp.path(), bytes, writer));
    }
    stop_recipe_scans(scans);
    // The last point at which a cancelled run stops by this check without leaving an output.
    if (is_cancelled(writer.cancel))
        return fail(WriterErrorKind::Cancelled, "conversion cancelled before publication");
    // Done after the recipes are stored, so that the mirrored header belongs to the archive's
    // final state.
    OW_TRY(mirror_committed_header(temp.path(), writer));
    // A file that appeared at OUTPUT since the first check is kept.
    OW_TRY(publish_new_file(temp.path(), output, true));
    // Only after publication may the temporary file's cleanup be given up; each earlier failure
    // return leaves it armed.
    temp.disarm();
    reporter.stop();

    // The packages read, virtual sources and those found in folders included.
    uint64_t source_bytes = 0;
    // Saturating addition makes an excessive total stop at the maximum instead of wrapping to a
    // small number.
    for (const SourcePackage& package : inventory.packages)
        source_bytes = saturating_add(source_bytes, package.source_length);
    const FileInfo published = OW_TRY(path_info(output));
    // sources counts the words given on the command line, while source_bytes sums the packages
    // found, so one folder can stand for many packages. The time comes from the native
    // conversion's report, which was complete before recipes were built.
    emit_line(OutputStream::Stdout,
              "PASS sources=" + std::to_string(sources.size()) + " source_bytes=" +
                  std::to_string(source_bytes) + " tq_bytes=" + std::to_string(published.size) +
                  " conversion_s=" + seconds_text(report.elapsed.as_seconds(), 3));
    return {};
}

}  // namespace ordwick
