// The automatic "pack-tree PACKAGE OUTPUT": the tree's own "extracted.tqimport"
// checked against the selection options, or a manifest derived from the dump,
// then the command line rewritten into the manifest form.
#include "cli/pack_tree_command.h"

#include <set>

#include "cli/automatic_manifest.h"
#include "import/manifest_selection.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace ordwick {

namespace {

constexpr uint64_t kExportedMeasureCeiling = 1'000'000;

const char* platform_word(Platform platform) {
    return platform == Platform::Switch2 ? "switch2" : "switch1";
}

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

}  // namespace

RunStatus run_pack_tree_automatic(CommandCall& call) {
    const RunOptions& options = call.options;
    if (options.latest || !options.dlc.empty())
        return fail_text("--latest/--dlc require an explicit manifest");
    const std::string package = call.positional.at(1);
    const std::string output = call.positional.at(2);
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
        if (carry.trail) {
            carry.trail->add(derived.manifest_path);
            carry.trail->add(review_base + ".assumptions.txt");
        }
        manifest_path = derived.manifest_path;
        receipt_path = derived.receipt_path;
        call.measurement = std::move(derived.tree_size);
    }
    call.positional = {"pack-tree", package, manifest_path, output, receipt_path};
    call.carried = std::move(carry);
    return {};
}

}  // namespace ordwick
