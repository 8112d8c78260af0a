// The inventory of one declared tree: walk, data views, streamed files,
// exclusions, the empty-tree rule and the executable view, and the review line.
#include "import/declared_inventory.h"

#include "base/utf8.h"
#include "import/executable_view.h"
#include "import/extracted_inventory.h"
#include "import/import_manifest.h"
#include "import/tree_exefs_sources.h"
#include "import/verified_source.h"

namespace ordwick {

namespace {

// Builds the record of one source tree and refuses it when declaration and contents disagree. The
// scope starts from declared values, each tied to the manifest's digest as its origin. The folder
// walk then fills the tree and a walk state, which the checks of data views, streamed files and
// exclusions depend on, so the walk must come first. The executable view is validated last, over
// the finished file list. Callers either bring a pinned root and a declaration or start from the
// manifest's text and a key.
ContentScope seed_scope(const SnapshotDeclaration& declaration, const Digest& manifest_sha256) {
    auto declared = [&](const char* field) {
        return EvidenceOrigin(EvidenceOrigin::UserDeclaration{manifest_sha256, field});
    };
    ContentScope scope;
    scope.source_kind = ScopeSourceKind::ExtractedTree;
    scope.layout = ScopeLayout::ExtractedExeFsRomFs;
    scope.platform = {declaration.platform, declared("platform")};
    scope.application_id = {declaration.application_id, declared("application-id")};
    if (declaration.program_id)
        scope.program_id = {declaration.program_id, declared("program-id")};
    scope.snapshot_type = {declaration.snapshot_type, declared("snapshot-type")};
    scope.numeric_version = {declaration.numeric_version, declared("numeric-version")};
    return scope;
}

// Each view is looked up in two forms: with prefix "game", the view "manual" is opened as
// "game/manual" below the pinned root, while the walked directories must hold "data/manual". A
// view that opens as a plain file is refused as well.
Status check_data_views(const DeclaredTree& tree) {
    for (const std::string& view : tree.declaration.data_views) {
        std::string path = tree.prefix.empty() ? view : tree.prefix + "/" + view;
        File opened = OW_TRY(open_pinned_relative(*tree.source_root, path));
        auto info = opened.info();
        if (!info)
            return std::unexpected(io_error(std::move(info).error()));
        if (!info->is_directory || !tree.directories.contains("data/" + view))
            return std::unexpected(invalid_input_error("declared ancillary data view is absent"));
    }
    return {};
}

Status add_streamed_files(DeclaredTree& tree, ExtractedWalkState& state,
                          const std::vector<QelSourceRef>& streamed, const ImportLimits& limits) {
    for (const QelSourceRef& file : streamed) {
        OW_TRY(check_import_cancelled(tree.cancel));
        OW_TRY(validate_portable_path(file.path, limits));
        // For "romfs/a/b.bin" the parent is "romfs/a" and the first component is "romfs". The
        // parent must already be among the tree's directories; a streamed file never creates one.
        size_t slash = file.path.rfind('/');
        if (slash == std::string::npos)
            return std::unexpected(invalid_input_error("streamed file at the tree root"));
        std::string_view first = std::string_view(file.path).substr(0, file.path.find('/'));
        if (first != "romfs" && first != "data")
            return std::unexpected(invalid_input_error("streamed file outside romfs/ and data/"));
        if (!tree.directories.contains(file.path.substr(0, slash)))
            return std::unexpected(
                invalid_input_error("streamed file has no staged parent directory"));
        // The set comes from the walk's state and grows with each streamed file, so "romfs/A" and
        // "romfs/a" cannot both be added. Inserting before the budget test also lets the node
        // count include this file.
        if (!state.case_folded.insert(fold_ascii(file.path)).second)
            return std::unexpected(invalid_input_error("case-colliding source paths"));
        // An estimate, not a measurement: a path of 20 bytes is charged 4 * 20 + 1024 = 1104
        // bytes.
        uint64_t charge = OW_TRY(checked_mul(4, file.path.size(), "inventory memory overflow"));
        charge = OW_TRY(checked_add(charge, 1024, "inventory memory overflow"));
        tree.memory_estimate =
            OW_TRY(checked_add(tree.memory_estimate, charge, "inventory memory overflow"));
        state.total_bytes =
            OW_TRY(checked_add(state.total_bytes, file.size, "source byte overflow"));
        if (tree.memory_estimate > limits.inventory_bytes ||
            state.case_folded.size() > limits.max_nodes || file.size > limits.max_file_bytes ||
            state.total_bytes > limits.max_total_bytes)
            return std::unexpected(resource_limit_error("tree file/total size budget"));
        // The source path and pinned root stay empty, because the bytes of this file come from its
        // QEL entry.
        TreeFile entry;
        entry.tree_path = file.path;
        entry.qel_entry = file.entry;
        entry.size = file.size;
        entry.sharing = file.sharing;
        entry.content_slot = file.content_slot;
        tree.files.insert_or_assign(file.path, std::move(entry));
    }
    return {};
}

// An empty tree is only a pure-deletion partial update.
bool empty_tree_allowed(const SnapshotDeclaration& declaration) {
    // All three conditions are needed: a tree declared complete, one without a composition, or one
    // whose composition removes nothing must have at least one file.
    return !declaration.complete && declaration.composition &&
           !declaration.composition->remove.empty();
}

}  // namespace

// Passes on the files below "exefs/" in the byte order of their paths; the slash in the prefix
// keeps out names such as "exefsx/main". Whether the directory exists is passed separately, so an
// empty folder can be told from a missing one.
Status validate_tree_executable_view(DeclaredTree& tree, const ImportLimits& limits) {
    std::vector<ExeFsFile> exefs;
    for (const auto& [path, file] : tree.files)
        if (path.starts_with("exefs/"))
            exefs.push_back(ExeFsFile{path, file.source_path, file.size});
    DeclaredTreeExeFsSources sources(tree);
    ExecutableView view{tree.declaration,
                        tree.directories.contains("exefs"),
                        exefs,
                        sources,
                        tree.cancel,
                        tree.scope,
                        tree.modules,
                        tree.executable_work};
    return validate_executable_view(view, limits);
}

Result<DeclaredTree> inventory_tree(std::shared_ptr<const PinnedRoot> root,
                                    SnapshotDeclaration declaration, const Digest& manifest_sha256,
                                    const ImportLimits& limits, const CancelToken& cancel,
                                    const std::vector<QelSourceRef>& streamed) {
    // Limits beyond what the inventory supports are refused outright rather than lowered, before
    // the source tree is read.
    if (limits.max_path_depth > 64 || limits.inventory_bytes < kMiB || limits.max_path_bytes > 4096)
        return std::unexpected(
            resource_limit_error("unsupported inventory depth/memory/path limits"));
    OW_TRY(check_import_cancelled(cancel));

    DeclaredTree tree;
    // Prefix, scope and program views are read from `declaration` before it is moved into the
    // tree, so these lines must stay ahead of the move.
    tree.prefix = tree_prefix(declaration);
    tree.scope = seed_scope(declaration, manifest_sha256);
    tree.program_views = declaration.program_views;
    tree.declaration = std::move(declaration);
    tree.source_root = std::move(root);
    tree.cancel = cancel;

    ExtractedWalkState state;
    OW_TRY(inventory_extracted_tree(tree.source_root, tree.prefix, "", tree, state, limits));
    // The digest is finished before streamed files are added, so it covers the walked folder and
    // not them.
    tree.namespace_sha256 = state.namespace_digest.finish();

    OW_TRY(check_data_views(tree));
    OW_TRY(add_streamed_files(tree, state, streamed, limits));
    // The sets must be equal, so a declared exclusion that matched nothing in the walk, for
    // instance a misspelt path, is an error instead of being ignored.
    if (state.matched_exclusions != tree.declaration.exclusions)
        return std::unexpected(invalid_input_error("declared exclusion is absent"));
    // Tested after streaming, so a tree whose only files are streamed counts as having content.
    if (tree.files.empty() && !empty_tree_allowed(tree.declaration))
        return std::unexpected(invalid_input_error("tree contains no content"));
    OW_TRY(validate_tree_executable_view(tree, limits));
    return tree;
}

Result<DeclaredTree> inventory_declared_tree(const std::string& root, std::string_view manifest,
                                             std::string_view key, const ImportLimits& limits,
                                             const CancelToken& cancel) {
    ImportManifest parsed = OW_TRY(parse_import_manifest_text(manifest, limits));
    const SnapshotDeclaration* found = nullptr;
    for (const SnapshotDeclaration& declaration : parsed.declarations) {
        if (declaration.key == key) {
            found = &declaration;
            break;
        }
    }
    if (!found)
        return std::unexpected(invalid_input_error("unknown declared tree"));
    // The declaration is copied because the tree takes ownership of its own, while `parsed` still
    // supplies the text digest. No streamed files are passed, so the result rests on the folder
    // alone.
    SnapshotDeclaration declaration = *found;
    PinnedRoot pinned = OW_TRY(pin_source_root(root));
    return inventory_tree(std::make_shared<const PinnedRoot>(std::move(pinned)),
                          std::move(declaration), parsed.text_sha256, limits, cancel, {});
}

// `complete` is tested first, so a partial tree stays unresolved even when it names a composition.
// A complete one is tied to the exact identity of its base if it has one, and otherwise stands by
// itself.
Completeness declaration_completeness(const SnapshotDeclaration& declaration) {
    if (!declaration.complete)
        return Completeness::UnresolvedPartial{};
    if (declaration.composition)
        return Completeness::ComposedExactBase{declaration.composition->exact_identity,
                                               "replace-delete-v1"};
    return Completeness::DeclaredComplete{};
}

// Joins the four records with line breaks between them and none after the last, so a caller that
// needs a final line break must add it.
std::string inspect_tree_review(const DeclaredTree& tree) {
    std::string out = "DECLARED ";
    write_record_text(out, tree.declaration);
    out += "\nOBSERVED ";
    write_record_text(out, tree.scope);
    out += "\nCOMPLETENESS ";
    write_record_text(out, declaration_completeness(tree.declaration));
    out += "\nMODULES ";
    write_record_text(out, tree.modules);
    return out;
}

}  // namespace ordwick
