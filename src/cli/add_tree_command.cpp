// add-tree ARCHIVE PACKAGE: the manifest derived from PACKAGE beside the archive,
// the addition as a new generation, the receipt, one "@ADDED" line per declared
// snapshot and the PASS line.
#include "cli/add_tree_command.h"

#include "cli/automatic_manifest.h"
#include "cli/command_line.h"
#include "cli/pack_tree_command.h"
#include "cli/progress_reporter.h"
#include "cli/review_trail.h"
#include "cli/run_context.h"
#include "import/tree_operations.h"
#include "platform/file_probe.h"
#include "platform/followed_info.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace ordwick {

namespace {

const char* added_word(SnapshotType type) {
    switch (type) {
        case SnapshotType::Base:
            return "base";
        case SnapshotType::Dlc:
            return "dlc";
        default:
            return "update";
    }
}

// The review files of one addition, deleted when a step before the archive
// changed fails. The receipt goes only when this command created it.
struct AdditionFiles {
    std::string manifest;
    std::string review;
    std::string receipt;
    bool receipt_created = false;

    void remove() const {
        (void)remove_file(manifest);
        (void)remove_file(review);
        if (receipt_created)
            (void)remove_file(receipt);
    }
};

struct Added {
    TreeAdditionReport report;
    ImportManifest manifest;
};

// Steps 7 to 11: options, manifest, receipt file, addition, receipt text.
RunResult<Added> add_trees(CommandCall& call, const AutomaticManifest& derived,
                           AdditionFiles& files, File& receipt) {
    const std::string& archive = call.positional.at(1);
    const std::string& package = call.positional.at(2);
    OW_TRY(apply_run_options(&derived.tree_size, call.options, call.limits, call.writer));
    use_derivation_limits(call.limits, call.options);
    File manifest_file = OW_TRY(open_regular_file(derived.manifest_path));
    ImportManifest manifest =
        OW_TRY(parse_import_manifest_file(std::move(manifest_file), call.limits));
    receipt = OW_TRY(create_exclusive(derived.receipt_path));
    files.receipt_created = true;
    TreeAdditionReport report =
        OW_TRY(add_tree(archive, package, manifest, call.limits, call.writer));
    return Added{std::move(report), std::move(manifest)};
}

}  // namespace

RunStatus run_add_tree_command(CommandCall& call) {
    const RunOptions& options = call.options;
    // 1-3. Operands, the archive, and the review base.
    if (call.positional.size() != 3 || options.latest || !options.dlc.empty())
        return usage_error();
    if (options.update_version && *options.update_version == 0)
        return fail_text("an update version is above 0");
    const std::string& archive = call.positional.at(1);
    const std::string& package = call.positional.at(2);
    auto archive_info = followed_path_info(archive);
    if (!archive_info || !archive_info->is_regular)
        return fail_text("archive does not exist");
    const uint64_t seconds = static_cast<uint64_t>(unix_time_nanos() / 1'000'000'000u);
    const std::string review_base = archive + ".added-" + std::to_string(seconds);

    // 4-5. The derived manifest and the trail.
    const AutomaticManifest derived =
        OW_TRY(derive_automatic_manifest(package, review_base, options));
    AdditionFiles files{derived.manifest_path, review_base + ".assumptions.txt",
                        derived.receipt_path};
    TrailList trail;

    // 6. The run's token and the progress reporter.
    call.writer.cancel = run_cancel_token(options);
    ProgressReporter reporter = start_counter_progress(options.frontend, call.writer.progress);

    // 7-10.
    File receipt;
    auto added = add_trees(call, derived, files, receipt);
    if (!added) {
        receipt.close();
        files.remove();
        return std::unexpected(std::move(added).error());
    }
    if (options.no_trail) {
        trail.add(files.manifest);
        trail.add(files.review);
        trail.add(files.receipt);
    }

    // 11-14. The receipt, the "@ADDED" lines, the archive size and the PASS line.
    if (auto written = write_receipt_file(receipt, added->report.receipt, call.limits); !written) {
        receipt.close();
        files.remove();
        // The archive goes back to its previous generation with the files.
        const std::string note = added->report.previous->restore_note();
        if (!note.empty())
            return fail_text(written.error().display() + note);
        return std::unexpected(std::move(written).error());
    }
    for (const SnapshotDeclaration& declaration : added->manifest.declarations) {
        emit_line(OutputStream::Stdout, std::string("@ADDED\t") +
                                            added_word(declaration.snapshot_type) + "\t" +
                                            hex_u64(declaration.application_id) + "\t" +
                                            std::to_string(declaration.numeric_version));
    }
    const FileInfo size = OW_TRY(path_info(archive));
    emit_line(OutputStream::Stdout,
              "PASS added=" + std::to_string(added->manifest.declarations.size()) +
                  " compared_bytes=" + std::to_string(added->report.compared_bytes) +
                  " conversion_s=" + seconds_text(added->report.elapsed.as_seconds(), 6) +
                  " tq_bytes=" + std::to_string(size.size) + " receipt=" + files.receipt);

    // 15. Receipt closed, reporter joined, trail cleaned up.
    receipt.close();
    reporter.stop();
    trail.clean_up();
    return {};
}

}  // namespace ordwick
