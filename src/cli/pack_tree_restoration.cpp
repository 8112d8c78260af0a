// pack-tree PACKAGE OUTPUT over a folder with ".tqrestore.zst": the recipe's own
// manifest read first, the selection options refused, then the restoration and
// its "Restored TQ:" line. No receipt, review file or "elapsed_s=" line follows.
#include "cli/pack_tree_restoration.h"

#include <set>

#include "cli/pack_tree_command.h"
#include "cli/progress_reporter.h"
#include "cli/restore_command.h"
#include "cli/run_context.h"

namespace ordwick {

RunStatus run_pack_tree_restoration(CommandCall& call) {
    const RunOptions& options = call.options;
    const std::string& package = call.positional.at(1);
    const std::string& output = call.positional.at(2);
    // Refused before the recipe is read, so that no advice to repack with
    // --ignore-restore follows for an OUTPUT that may not be replaced.
    OW_TRY(refuse_existing_output(output));
    OW_TRY(apply_run_options(nullptr, options, call.limits, call.writer));
    call.writer.cancel = run_cancel_token(options);

    auto manifest = load_restoration_manifest(package, call.writer);
    if (!manifest) {
        return fail_text("Invalid restoration recipe: " + manifest.error().display() +
                         ". Use --ignore-restore only to explicitly rebuild the extracted files "
                         "without exact restoration or recipe-only metadata.");
    }
    std::set<std::string> roots;
    for (const SnapshotDeclaration& declaration : manifest->declarations)
        roots.insert(declaration.root);
    if (options.latest || !options.dlc.empty() || options.update_version ||
        (!options.tree_root.empty() && options.tree_root != roots))
        return fail_text(
            "restoration repacks use every declared snapshot; selection flags require an "
            "explicit manifest");

    ProgressReporter reporter = start_counter_progress(options.frontend, call.writer.progress);
    emit_restoration_note();
    auto restored = restore_archive(package, output, call.writer);
    reporter.stop();
    if (!restored) {
        return fail_text(restored.error().display() +
                         ". To explicitly rebuild the extracted files without this recipe, use "
                         "pack-tree with --ignore-restore; exact original restoration and "
                         "recipe-only metadata will be unavailable.");
    }
    emit_restored_line(*restored);
    return {};
}

}  // namespace ordwick
