// The edited-folder branch of a restoration: the embedded manifest, the roots
// it declares, and the rebuild that keeps the recipe's metadata.
#include "restore/edited_restoration.h"

#include <algorithm>

#include "edit/edit_request.h"
#include "import/import_limits.h"
#include "import/import_manifest.h"
#include "import/tree_operations.h"
#include "platform/fs.h"
#include "reader/archive_index.h"
#include "reader/archive_source.h"
#include "restore/resource_replay.h"
#include "restore/retained_metadata_plan.h"

namespace ordwick {
namespace {

// Rebuilds an archive from an edited folder while keeping the metadata and resources that only the
// recipe holds. The manifest embedded in the recipe is parsed under fixed limits, and files of
// both the recipe and the folder must lie under its declared roots. A second pass over the recipe
// then stages the resources, a plan is made from the staged data, and the folder is packed into a
// temporary archive. If the plan names native metadata sources, that archive is reopened to find
// the snapshots written for them, and an edit in place sets them.
ImportLimits edited_import_limits(const WriterOptions& options) {
    ImportLimits limits = default_import_limits();
    limits.max_manifest_bytes = std::min<uint64_t>(options.memory_limit / 8, 16'777'216);
    limits.max_snapshots = 4096;
    limits.max_nodes = std::min<uint64_t>(options.max_entries, 1'000'000);
    limits.max_path_bytes = 4096;
    limits.max_path_depth = 64;
    limits.max_file_bytes = uint64_t{1} << 40;
    limits.max_total_bytes = uint64_t{1} << 42;
    limits.max_segment_bytes = 268'435'456;
    limits.max_image_bytes = 536'870'912;
    limits.max_work_bytes = uint64_t{1} << 32;
    limits.inventory_bytes = std::min<uint64_t>(options.memory_limit / 2, 1'073'741'824);
    limits.paranoid = 0;
    return limits;
}

// The slash after the root is required, so root "data" covers "data/a" but neither "database/a"
// nor "data" itself. The root "." covers every path.
bool under_declared_root(const std::string& path, const ImportManifest& manifest) {
    for (const SnapshotDeclaration& declaration : manifest.declarations) {
        const std::string& root = declaration.root;
        if (root == "." ||
            (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/'))
            return true;
    }
    return false;
}

}  // namespace

Result<TempFile> restore_edited_folder(EditedRestoration& edited, const WriterOptions& options) {
    // The header area must have come whole from consecutive literal bytes.
    if (!edited.store.metadata_range)
        return fail(WriterErrorKind::Integrity, "nonliteral restoration header");
    const ImportLimits limits = edited_import_limits(options);
    const ImportManifest manifest =
        OW_TRY(parse_import_manifest_text(edited.header.manifest, limits));
    // The recipe's files and the folder's files as they are now: a file
    // added beside the declared roots would not reach the new archive.
    for (const auto* nodes : {&edited.header.nodes, &edited.inventory}) {
        for (const RestorationNode& node : *nodes) {
            // Directories do not matter here, and the manifest file is exempt because it lies
            // beside the roots rather than in one.
            if (node.kind != RestorationNodeKind::File || node.path == "extracted.tqimport")
                continue;
            if (!under_declared_root(node.path, manifest))
                return fail(WriterErrorKind::InvalidInput,
                            "edited extraction has files outside its declared snapshot roots");
        }
    }
    sort_metadata_store(edited.store);
    // The source-resource blocks are staged from a second pass over the recipe.
    const std::vector<ArchiveByteRange> ranges =
        OW_TRY(load_retained_resource_ranges(edited.staging.path(), edited.store, options));
    // Needs the ranges loaded just above, and must finish before the plan reads the staging file.
    OW_TRY(replay_resources(edited.root, edited.store, edited.staging.file(), ranges,
                            edited.header_length, edited.stream_digest, options));
    // The handle is given up here; the plan below works from the staging path instead.
    edited.staging.file() = File();

    RetainedMetadataPlan plan =
        OW_TRY(plan_retained_metadata(edited.staging.path(), edited.store, manifest, options));
    plan.extras.declared_files = edited.declared_files;

    // The staged metadata already occupies temporary disk space, so packing gets only what is
    // left. The check comes first because the unsigned subtraction would wrap otherwise.
    WriterOptions budget = options;
    if (edited.store.staged_bytes > budget.temp_disk_budget)
        return fail(WriterErrorKind::ResourceLimit,
                    "metadata store and modified TQ exceed temporary disk budget");
    budget.temp_disk_budget -= edited.store.staged_bytes;

    TempFile modified = OW_TRY(create_unique_temp_file(edited.directory, ".tqrestore-modified"));
    // Packing is given the path, so the handle from creating the file is not kept.
    modified.file() = File();
    OW_TRY(
        pack_tree(edited.root.root_path(), manifest, modified.path(), limits, budget, plan.extras));
    // Without native sources there is nothing to link, and the packed archive is already the
    // result.
    if (plan.native_sources.empty())
        return modified;

    // Each application's native metadata source becomes the snapshot written
    // for the declaration that held it.
    EditRequest request;
    {
        // The file, its source and the index live only in this block, so they are gone before the
        // edit below works on the same path.
        auto file = File::open(modified.path(), OpenMode::ReadOnly);
        if (!file)
            return std::unexpected(io_error(file.error()));
        const FileArchiveSource source = OW_TRY(FileArchiveSource::open(*file));
        WriterMemory memory = WriterMemory::for_options(options);
        const ArchiveIndex written = OW_TRY(open_archive(source, kSourceArchive, options, memory));
        for (const RetainedNativeSource& native : plan.native_sources) {
            const SnapshotDeclaration& d = manifest.declarations.at(manifest.index.at(native.key));
            const SnapshotRow* found = nullptr;
            for (const SnapshotRow& row : written.snapshots) {
                // All five fields must agree, and the first matching row is taken. Its identity is
                // known only now, since packing has just written it.
                if (row.platform == d.platform && row.application_id == d.application_id &&
                    row.program_id == d.program_id && row.snapshot_type == d.snapshot_type &&
                    row.version == d.numeric_version) {
                    found = &row;
                    break;
                }
            }
            if (found == nullptr)
                return fail(WriterErrorKind::Integrity, "written native metadata source is absent");
            request.metadata_sources.push_back(
                {native.application_id, found->identity, native.platform});
        }
        const auto size = file->info();
        if (!size)
            return std::unexpected(io_error(size.error()));
        budget.compaction_threshold = 0;
        // The options stay valid: a budget never goes below its 256-byte floor.
        budget.temp_disk_budget = std::max<uint64_t>(
            budget.temp_disk_budget - std::min(budget.temp_disk_budget, size->size), 256);
    }
    // Source and target are the same path, so the temporary that the caller later renames is the
    // edited one.
    OW_TRY(apply_archive_edit(modified.path(), modified.path(), std::move(request), budget, false));
    return modified;
}

}  // namespace ordwick
