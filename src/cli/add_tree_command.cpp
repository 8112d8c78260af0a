// add-tree ARCHIVE PACKAGE: the manifest derived from PACKAGE beside the archive,
// the addition as a new generation, the receipt, one "@ADDED" line per declared
// snapshot and the PASS line.
#include "cli/add_tree_command.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>
#include <string_view>

#include "base/temp_file.h"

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
// changed fails. The receipt reaches its name only once it is complete.
struct AdditionFiles {
    std::string manifest;
    std::string review;
    std::string receipt;

    void remove() const {
        (void)remove_file(manifest);
        (void)remove_file(review);
    }
};

struct Added {
    TreeAdditionReport report;
    ImportManifest manifest;
};

// The review base of this run: "{archive}.added-{seconds}-{pid}-{run}", with
// the run counted within the process, so that no two runs share a name.
std::string review_base_of(const std::string& archive) {
    static std::atomic<uint64_t> runs{0};
    const uint64_t seconds = static_cast<uint64_t>(unix_time_nanos() / 1'000'000'000u);
    return archive + ".added-" + std::to_string(seconds) + "-" +
           std::to_string(current_process_id()) + "-" + std::to_string(runs.fetch_add(1));
}

// The process id in the "{seconds}-{pid}-{run}" part of a review name.
std::optional<uint32_t> review_owner(std::string_view stamp) {
    uint64_t fields[3] = {};
    for (int i = 0; i < 3; ++i) {
        const size_t dash = i < 2 ? stamp.find('-') : stamp.size();
        if (dash == std::string_view::npos || dash == 0)
            return std::nullopt;
        const std::string_view field = stamp.substr(0, dash);
        auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), fields[i]);
        if (error != std::errc() || end != field.data() + field.size())
            return std::nullopt;
        stamp.remove_prefix(std::min(stamp.size(), dash + 1));
    }
    if (fields[1] == 0 || fields[1] > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(fields[1]);
}

// What an addition to `archive` that was killed left beside it: its derived
// manifest and review text, when no receipt of that run exists, the process
// named in the file names no longer runs and the files belong to this user,
// and its unfinished receipt, a temporary of that process.
void remove_dead_review_files(const std::string& archive) {
    const std::string folder = containing_folder(archive);
    remove_dead_temporaries(folder);
    const std::string stem = file_name(archive) + ".added-";
    remove_dead_files(folder, [&](const std::string& name) -> std::optional<uint32_t> {
        if (!name.starts_with(stem))
            return std::nullopt;
        std::string_view stamp(name);
        stamp.remove_prefix(stem.size());
        std::string_view suffix;
        for (std::string_view kind :
             {std::string_view(".tqimport"), std::string_view(".assumptions.txt")})
            if (stamp.ends_with(kind))
                suffix = kind;
        if (suffix.empty())
            return std::nullopt;
        stamp.remove_suffix(suffix.size());
        const std::string base = join_path(folder, name.substr(0, name.size() - suffix.size()));
        if (path_exists(base + ".tqreceipt"))
            return std::nullopt;
        return review_owner(stamp);
    });
}

// Steps 7 to 10: options, manifest, the receipt's temporary file, addition.
RunResult<Added> add_trees(CommandCall& call, const AutomaticManifest& derived,
                           std::optional<TempFile>& receipt) {
    const std::string& archive = call.positional.at(1);
    const std::string& package = call.positional.at(2);
    OW_TRY(apply_run_options(&derived.tree_size, call.options, call.limits, call.writer));
    use_derivation_limits(call.limits, call.options);
    File manifest_file = OW_TRY(open_regular_file(derived.manifest_path));
    ImportManifest manifest =
        OW_TRY(parse_import_manifest_file(std::move(manifest_file), call.limits));
    receipt.emplace(
        OW_TRY(create_unique_temp_file(containing_folder(derived.receipt_path), ".tq-receipt")));
    TreeAdditionReport report =
        OW_TRY(add_tree(archive, package, manifest, call.limits, call.writer));
    return Added{std::move(report), std::move(manifest)};
}

// Step 11: the receipt text into its temporary file, flushed, then given its
// name, which no other file may hold.
RunStatus publish_receipt(TempFile& receipt, const std::string& path,
                          const ProvenanceReceipt& facts, const ImportLimits& limits) {
    OW_TRY(write_receipt_file(receipt.file(), facts, limits));
    receipt.file().close();
    OW_TRY(publish_new_file(receipt.path(), path, true));
    receipt.disarm();
    return {};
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
    remove_dead_review_files(archive);
    const std::string review_base = review_base_of(archive);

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
    std::optional<TempFile> receipt;
    auto added = add_trees(call, derived, receipt);
    if (!added) {
        receipt.reset();
        files.remove();
        return std::unexpected(std::move(added).error());
    }
    if (options.no_trail) {
        trail.add(files.manifest);
        trail.add(files.review);
        trail.add(files.receipt);
    }

    // 11-14. The receipt, the "@ADDED" lines, the archive size and the PASS line.
    if (auto published =
            publish_receipt(*receipt, files.receipt, added->report.receipt, call.limits);
        !published) {
        receipt.reset();
        files.remove();
        // The archive goes back to its previous generation with the files.
        const std::string note = added->report.previous.restore_note();
        if (!note.empty())
            return fail_text(published.error().display() + note);
        return std::unexpected(std::move(published).error());
    }
    for (const SnapshotDeclaration& declaration : added->manifest.declarations) {
        emit_line(OutputStream::Stdout, std::string("@ADDED\t") +
                                            added_word(declaration.snapshot_type) + "\t" +
                                            hex_u64(declaration.application_id) + "\t" +
                                            std::to_string(declaration.numeric_version));
    }
    const FileInfo size = OW_TRY(followed_path_info(archive));
    emit_line(OutputStream::Stdout,
              "PASS added=" + std::to_string(added->manifest.declarations.size()) +
                  " compared_bytes=" + std::to_string(added->report.compared_bytes) +
                  " conversion_s=" + seconds_text(added->report.elapsed.as_seconds(), 6) +
                  " tq_bytes=" + std::to_string(size.size) + " receipt=" + files.receipt);

    // 15. Reporter joined, trail cleaned up.
    reporter.stop();
    trail.clean_up();
    return {};
}

}  // namespace ordwick
