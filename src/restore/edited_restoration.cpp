// The edited-folder branch of a restoration: the embedded manifest, the roots
// it declares, and the rebuild that keeps the recipe's metadata.
#include "restore/edited_restoration.h"

#include <algorithm>

#include "import/import_limits.h"
#include "import/import_manifest.h"

namespace ordwick {
namespace {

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
    for (const RestorationNode& node : edited.header.nodes) {
        if (node.kind != RestorationNodeKind::File || node.path == "extracted.tqimport")
            continue;
        if (!under_declared_root(node.path, manifest))
            return fail(WriterErrorKind::InvalidInput,
                        "edited extraction has files outside its declared snapshot roots");
    }
    sort_metadata_store(edited.store);
    return fail(WriterErrorKind::InvalidInput, "edited restoration is not available");
}

}  // namespace ordwick
