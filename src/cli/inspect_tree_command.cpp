// inspect-tree TREE 2048|3072|none audits the executables of one ExeFS tree;
// inspect-tree PACKAGE MANIFEST KEY inventories one declared tree. Neither form
// writes anything.
#include "cli/inspect_tree_command.h"

#include <optional>

#include "base/record_text.h"
#include "cli/automatic_manifest.h"
#include "cli/command_line.h"
#include "cli/run_context.h"
#include "import/declared_inventory.h"
#include "import/executable_audit.h"
#include "import/import_manifest.h"
#include "platform/file.h"
#include "platform/file_probe.h"

namespace ordwick {

namespace {

// Maps the profile argument by exact match. "none" yields Absent, a real profile value, so it
// stays distinct from the empty result that audit_tree turns into a usage error before it audits
// the tree.
std::optional<NpdmProfile> profile_word(const std::string& word) {
    if (word == "2048")
        return NpdmProfile::MetaAcid2048V1;
    if (word == "3072")
        return NpdmProfile::MetaAcid3072V1;
    if (word == "none")
        return NpdmProfile::Absent;
    return std::nullopt;
}

// Position 1 is the tree and position 2 the profile word. A failed audit returns before the first
// emit_line, so standard output holds either the whole report or nothing.
RunStatus audit_tree(CommandCall& call) {
    auto profile = profile_word(call.positional.at(2));
    if (!profile)
        return usage_error();
    ExecutableAudit audit = OW_TRY(
        audit_executable_tree(call.positional.at(1), *profile, call.limits, call.writer.cancel));
    emit_line(OutputStream::Stdout,
              "UNKNOWN application/platform/version/type/dependencies/completeness");
    emit_line(OutputStream::Stdout, "OBSERVED NPDM " + record_text(audit.npdm) +
                                        "\nOBSERVED MODULES " + record_text(audit.modules));
    return {};
}

// Positions 1 to 3 are the package, the manifest file and the key of the tree to inventory. The
// raised limit must be set before parsing, and the same limits then go on to the inventory.
RunStatus inspect_declared_tree(CommandCall& call) {
    // A manifest may be as long as a derived one.
    call.limits.max_manifest_bytes = kDerivedManifestBytes;
    File manifest_file = OW_TRY(open_regular_file(call.positional.at(2)));
    ImportManifest manifest =
        OW_TRY(parse_import_manifest_file(std::move(manifest_file), call.limits));
    DeclaredTree tree =
        OW_TRY(inventory_declared_tree(call.positional.at(1), manifest.text, call.positional.at(3),
                                       call.limits, call.writer.cancel));
    emit_line(OutputStream::Stdout, inspect_tree_review(tree));
    return {};
}

}  // namespace

// The two forms are told apart by word count alone: position 0 is counted too, so 3 means tree
// plus profile and 4 means package, manifest and key.
RunStatus run_inspect_tree_command(CommandCall& call) {
    if (call.positional.size() == 3)
        return audit_tree(call);
    if (call.positional.size() == 4)
        return inspect_declared_tree(call);
    return usage_error();
}

}  // namespace ordwick
