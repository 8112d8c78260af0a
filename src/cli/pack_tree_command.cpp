// The automatic "pack-tree PACKAGE OUTPUT": the tree's own "extracted.tqimport"
// checked against the selection options, or a manifest derived from the dump,
// then the command line rewritten into the manifest form.
#include "cli/pack_tree_command.h"

#include <set>

#include "base/bytes.h"
#include "base/record_text.h"
#include "cli/automatic_manifest.h"
#include "cli/command_line.h"
#include "cli/progress_reporter.h"
#include "cli/run_context.h"
#include "edit/edit_paths.h"
#include "import/manifest_selection.h"
#include "import/tree_operations.h"
#include "platform/file_probe.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace ordwick {

namespace {

constexpr uint64_t kExportedMeasureCeiling = 1'000'000;

// Checks the exported manifest against the selection options.
RunStatus check_exported_selection(const ImportManifest& manifest, const RunOptions& options) {
    if (options.platform) {
        if (*options.platform != "switch1" && *options.platform != "switch2")
            return fail_text("--platform requires switch1 or switch2");
        for (const SnapshotDeclaration& declaration : manifest.declarations) {
            if (declaration.platform == Platform::Unknown ||
                platform_word(declaration.platform) != *options.platform)
                return fail_text("--platform disagrees with exported declarations");
        }
    }
    if (options.update_version)
        return fail_text("exported declarations already specify versions");
    if (!options.tree_root.empty()) {
        std::set<std::string> roots;
        for (const SnapshotDeclaration& declaration : manifest.declarations)
            roots.insert(declaration.root);
        if (roots != options.tree_root)
            return fail_text(
                "exported manifest import uses every declared snapshot; partial selection "
                "requires an explicit manifest");
    }
    return {};
}

// The final name component of a path argument; none for a path that ends in
// "/", ".", or "..".
std::optional<std::string> final_name(const std::string& path) {
    std::string name = file_name(path);
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    return name;
}

// Resolves the folder of `path` and joins its final name to it.
RunResult<std::string> resolved_file_path(const std::string& path, const char* missing_name) {
    const std::string folder = OW_TRY(canonical_folder(containing_folder(path)));
    auto name = final_name(path);
    if (!name)
        return fail_text(missing_name);
    return join_path(folder, *name);
}

// The path rules of the manifest form, in their order.
RunStatus check_tree_paths(const std::string& package, const std::string& output,
                           const std::string& receipt) {
    const std::string receipt_folder = OW_TRY(canonical_folder(containing_folder(receipt)));
    const std::string source = OW_TRY(canonical_folder(package));
    if (path_lies_below(receipt_folder, source))
        return fail_text("receipt must be outside the read-only source package");
    const std::string resolved_receipt = OW_TRY(resolved_file_path(receipt, "receipt filename"));
    const std::string resolved_output = OW_TRY(resolved_file_path(output, "output filename"));
    if (resolved_receipt == resolved_output)
        return fail_text("archive and receipt paths must differ");
    return {};
}

// OUTPUT and RECEIPT are new files: neither may name the import manifest the
// command reads, and OUTPUT may not exist at all.
RunStatus check_new_files(const std::string& manifest, const std::string& output,
                          const std::string& receipt) {
    if (same_file_path(output, manifest))
        return fail_text("the output must not be one of the command's inputs: " + output);
    if (same_file_path(receipt, manifest))
        return fail_text("the receipt must not be one of the command's inputs: " + receipt);
    return refuse_existing_output(output);
}

RunResult<ImportManifest> manifest_for(CommandCall& call) {
    if (const PackTreeCarry* carry = call.pack_tree_carry.get(); carry && carry->manifest)
        return *carry->manifest;
    // An explicit manifest may be as long as a derived one.
    call.limits.max_manifest_bytes = kDerivedManifestBytes;
    File file = OW_TRY(open_regular_file(call.positional.at(2)));
    return OW_TRY(parse_import_manifest_file(std::move(file), call.limits));
}

}  // namespace

RunStatus refuse_existing_output(const std::string& output) {
    if (path_info(output))
        return fail_text(output + " already exists");
    return {};
}

RunStatus write_receipt_file(File& receipt, const ProvenanceReceipt& facts,
                             const ImportLimits& limits) {
    const std::string text = OW_TRY(write_provenance_receipt(facts, limits));
    OW_TRY(
        receipt.write_all(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
    OW_TRY(receipt.sync());
    return {};
}

RunStatus run_pack_tree_command(CommandCall& call) {
    const RunOptions& options = call.options;
    const std::string& package = call.positional.at(1);
    const std::string& output = call.positional.at(3);
    const std::string& receipt_path = call.positional.at(4);
    const PackTreeCarry* carry = call.pack_tree_carry.get();
    TrailList* trail = carry && carry->trail ? carry->trail.get() : nullptr;

    // 1-2. The manifest, reduced to the latest versions on request.
    ImportManifest manifest = OW_TRY(manifest_for(call));
    if (options.latest) {
        ManifestSelection selection =
            OW_TRY(select_manifest_snapshots(manifest, options.dlc, call.limits));
        emit_line(OutputStream::Stdout, "OMITTED " + record_text(selection.omitted) +
                                            "; DEPENDENCY CLOSURE " +
                                            record_text(selection.dependency_closure));
        manifest = std::move(selection.manifest);
    }

    // 3-4. The path rules, then the receipt file, created exclusively.
    OW_TRY(check_tree_paths(package, output, receipt_path));
    OW_TRY(check_new_files(call.positional.at(2), output, receipt_path));
    File receipt = OW_TRY(create_exclusive(receipt_path));
    if (trail)
        trail->add(receipt_path);

    // 5-7. The conversion with the run's token and the progress reporter.
    call.writer.cancel = run_cancel_token(options);
    ProgressReporter reporter = start_counter_progress(options.frontend, call.writer.progress);
    auto converted = pack_tree_default(package, manifest, output, call.limits, call.writer);
    reporter.stop();

    // 8. A failed conversion takes its receipt file with it.
    if (!converted) {
        receipt.close();
        OW_TRY(remove_file(receipt_path));
        return std::unexpected(std::move(converted).error());
    }

    // Outside trail mode the review files stay beside the published archive.
    if (carry && carry->review)
        carry->review->keep();

    // 9-11. The receipt after publication, the archive size and the PASS line.
    emit_line(OutputStream::Stderr,
              "TQ published. Receipt publication is separate; retain it alongside the archive.");
    OW_TRY(write_receipt_file(receipt, converted->receipt, call.limits));
    const FileInfo archive = OW_TRY(path_info(output));
    const uint64_t accounted =
        converted->write_report ? converted->write_report->peak_memory_estimate : 0;
    emit_line(OutputStream::Stdout,
              "PASS compared_bytes=" + std::to_string(converted->compared_bytes) +
                  " conversion_s=" + seconds_text(converted->elapsed.as_seconds(), 6) +
                  " tq_bytes=" + std::to_string(archive.size) +
                  " peak_temporary_bytes=" + std::to_string(converted->peak_temporary_bytes) +
                  " writer_accounted_bytes=" + std::to_string(accounted) +
                  " receipt=" + receipt_path);
    // 12. The receipt closes here; the dispatcher prints "elapsed_s=" and the
    // trail list goes with the call.
    return {};
}

RunStatus run_pack_tree_automatic(CommandCall& call) {
    const RunOptions& options = call.options;
    if (options.latest || !options.dlc.empty())
        return fail_text("--latest/--dlc require an explicit manifest");
    const std::string package = call.positional.at(1);
    const std::string output = call.positional.at(2);
    // Before any review file is written beside it.
    OW_TRY(refuse_existing_output(output));
    const std::string review_base =
        options.no_trail ? output + ".trail-" + std::to_string(current_process_id()) : output;

    PackTreeCarry carry;
    if (options.no_trail)
        carry.trail = std::make_shared<TrailList>();
    std::string manifest_path;
    std::string receipt_path;
    const std::string exported = join_path(package, kExtractedManifestName);
    if (path_exists(exported)) {
        SourceTreeSize measured = OW_TRY(measure_source_tree(package, kExportedMeasureCeiling));
        // The exported manifest is read like an explicit one: up to the size of
        // a derived one, with its parse charge counted in the budgets.
        const FileInfo listed = OW_TRY(path_info(exported));
        measured.inventory_estimate =
            saturating_add(measured.inventory_estimate, manifest_inventory_charge(listed.size));
        call.limits.max_manifest_bytes = kDerivedManifestBytes;
        OW_TRY(apply_run_options(&measured, options, call.limits, call.writer));
        ImportManifest manifest = OW_TRY(read_extracted_manifest(package, call.limits));
        OW_TRY(check_exported_selection(manifest, options));
        manifest_path = exported;
        receipt_path = review_base + ".tqreceipt";
        carry.manifest = std::make_shared<const ImportManifest>(std::move(manifest));
        call.measurement = std::move(measured);
    } else {
        AutomaticManifest derived =
            OW_TRY(derive_automatic_manifest(package, review_base, options));
        if (!carry.trail)
            carry.review = std::make_shared<TrailList>();
        TrailList& owner = carry.trail ? *carry.trail : *carry.review;
        owner.add(derived.manifest_path);
        owner.add(review_base + ".assumptions.txt");
        manifest_path = derived.manifest_path;
        receipt_path = derived.receipt_path;
        carry.derived = true;
        call.measurement = std::move(derived.tree_size);
    }
    call.positional = {"pack-tree", package, manifest_path, output, receipt_path};
    call.pack_tree_carry = std::make_shared<const PackTreeCarry>(std::move(carry));
    return {};
}

}  // namespace ordwick
