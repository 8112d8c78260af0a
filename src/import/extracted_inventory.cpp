// Inventory of extracted ExeFS/RomFS trees and content discovery in extracted dumps.
#include "import/extracted_inventory.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/utf8.h"
#include "import/verified_source.h"

namespace ordwick {

namespace {

// Walks extracted folders below a pinned root in two separate ways, both bounded by the import
// limits. The inventory visits one declared tree depth first, feeding entries into a namespace
// digest, rejecting colliding or unexpected names and recording files and directories in the
// DeclaredTree. Its recursive calls share one ExtractedWalkState for names, totals and the read
// buffer. Discovery looks for directories that directly hold layout names and does not descend
// into the ones it finds.
constexpr uint64_t kListedEntryCharge = 1024;
constexpr uint64_t kDiscoveryNameCharge = 512;
constexpr uint64_t kMaxDiscoveryDepth = 64;

std::string joined(std::string_view directory, std::string_view name) {
    std::string out(directory);
    if (!out.empty())
        out += '/';
    out += name;
    return out;
}

bool is_layout_name(std::string_view name) {
    return name == "exefs" || name == "romfs" || name == "data";
}

// The entry's path as the namespace digest sees it: the source path below the
// tree's prefix (data views keep their on-disk name here).
std::string hash_path(std::string_view prefix, const std::string& source_path) {
    if (prefix.empty())
        return source_path;
    // The extra 1 drops the slash, so the source path must lie below the prefix: with "dump/base",
    // "dump/base/exefs/main" becomes "exefs/main".
    return source_path.substr(prefix.size() + 1);
}

}  // namespace

bool path_in_name_set(const SnapshotDeclaration& declaration, std::string_view name) {
    // Declared paths include the tree's root, so under root "base" the name "icon.jpg" is compared
    // as "base/icon.jpg"; the match is exact in case.
    std::string path = declaration.root == "." ? std::string(name) : joined(declaration.root, name);
    if (declaration.nacp && *declaration.nacp == path)
        return true;
    for (const auto& [language, icon] : declaration.icons) {
        if (icon == path)
            return true;
    }
    return false;
}

Result<Digest> hash_listed_file(const PinnedRoot& root, const std::string& source_path,
                                uint64_t listed_size, ExtractedWalkState& state,
                                const CancelToken& cancel) {
    File file = OW_TRY(open_pinned_relative(root, source_path));
    auto info = file.info();
    if (!info)
        return std::unexpected(io_error(info.error()));
    if (info->size != listed_size)
        return std::unexpected(invalid_input_error("source changed during inventory"));
    Sha256 hasher;
    uint64_t remaining = listed_size;
    while (remaining > 0) {
        OW_TRY(check_import_cancelled(cancel));
        size_t piece = static_cast<size_t>(std::min<uint64_t>(remaining, state.read_buffer.size()));
        auto got = file.read(MutableByteSpan(state.read_buffer.data(), piece));
        if (!got)
            return std::unexpected(io_error(got.error()));
        if (*got == 0)
            return std::unexpected(io_error(IoError::unexpected_eof()));
        hasher.update(ByteSpan(state.read_buffer.data(), *got));
        remaining -= *got;
    }
    // One further read must find the end. It also runs for a file listed as empty, for which the
    // loop above does nothing.
    uint8_t extra = 0;
    auto more = file.read(MutableByteSpan(&extra, 1));
    if (!more)
        return std::unexpected(io_error(more.error()));
    if (*more != 0)
        return std::unexpected(invalid_input_error("source grew during inventory"));
    return hasher.finish();
}

Status inventory_extracted_tree(const std::shared_ptr<const PinnedRoot>& root,
                                std::string_view source_path, std::string_view tree_path,
                                DeclaredTree& tree, ExtractedWalkState& state,
                                const ImportLimits& limits) {
    OW_TRY(check_import_cancelled(tree.cancel));
    const SnapshotDeclaration& declaration = tree.declaration;
    const bool top = tree_path.empty();

    // What remains of both budgets caps the listing: with 10 names already folded and max_nodes at
    // 100, the limit is 90 entries, or fewer if memory allows less. Listings still open in parent
    // directories are already part of memory_estimate.
    uint64_t entry_limit =
        std::min(saturating_sub(limits.max_nodes, state.case_folded.size()),
                 saturating_sub(limits.inventory_bytes, tree.memory_estimate) / kListedEntryCharge);
    auto entries = OW_TRY(scan_source_tree(*root, source_path, entry_limit));
    // Every listed entry of every directory on the current path is charged until
    // its directory is finished.
    struct ListingCharge {
        // The reference lets the destructor give the charge back on every return, errors included.
        // Ten entries hold 10240 bytes, also while subdirectories are walked.
        uint64_t& estimate;
        uint64_t amount;
        ~ListingCharge() { estimate -= amount; }
    } charge{tree.memory_estimate, entries.size() * kListedEntryCharge};
    tree.memory_estimate += charge.amount;

    for (const SourceEntry& entry : entries) {
        std::string child_tree = top ? entry.name : joined(tree_path, entry.name);
        bool data_view = false;
        // A declared data view lies at the tree's root on disk but is recorded below "data":
        // "extra" becomes "data/extra". If a real "data" directory also holds "extra", the
        // collision check refuses the tree.
        if (top && declaration.data_views.contains(entry.name)) {
            if (!entry.is_dir)
                return std::unexpected(
                    invalid_input_error("ancillary data view is not a directory"));
            child_tree = "data/" + entry.name;
            tree.directories.insert("data");
            data_view = true;
        }
        OW_TRY(validate_portable_path(child_tree, limits));
        // Inserted before the skips below, so skipped entries too count as nodes and can collide:
        // "romfs/A" and "romfs/a" cannot both exist.
        if (!state.case_folded.insert(fold_ascii(child_tree)).second)
            return std::unexpected(invalid_input_error("case-colliding source paths"));
        std::string child_source = joined(source_path, entry.name);
        // The digest also takes in entries that are skipped below, such as exclusions and icons.
        hash_tree_entry(state.namespace_digest, hash_path(tree.prefix, child_source), entry);

        if (top && tree.program_views.contains(child_tree)) {
            if (!entry.is_dir)
                return std::unexpected(
                    invalid_input_error("child Program view is not a directory"));
            continue;
        }
        // This charge stays after the directory is finished. For "dump/exefs/main" and
        // "exefs/main" it is 2 * 15 + 4 * 10 + 1024 = 1094 bytes.
        uint64_t lasting = 2 * child_source.size() + 4 * child_tree.size() + kListedEntryCharge;
        tree.memory_estimate =
            OW_TRY(checked_add(tree.memory_estimate, lasting, "inventory memory overflow"));
        if (tree.memory_estimate > limits.inventory_bytes ||
            state.case_folded.size() > limits.max_nodes)
            return std::unexpected(resource_limit_error("tree inventory node/memory budget"));
        if (top && !entry.is_dir && path_in_name_set(declaration, entry.name))
            continue;
        // Only files may be excluded, and neither the main module nor the descriptor; an excluded
        // file adds nothing to total_bytes.
        if (declaration.exclusions.contains(child_tree)) {
            if (entry.is_dir || child_tree == "exefs/main" || child_tree == "exefs/main.npdm")
                return std::unexpected(
                    invalid_input_error("exclusion is not an allowed regular artifact"));
            state.matched_exclusions.insert(child_tree);
            continue;
        }
        // Root-level icons, the NACP and exclusions have already left this iteration, so what
        // remains at the top must be a layout name or a data view.
        if (top && !data_view && !is_layout_name(entry.name))
            return std::unexpected(unsupported_import_profile(
                "unknown root entry; declare an explicit artifact exclusion"));

        if (entry.is_dir) {
            if (tree_path == "exefs")
                return std::unexpected(unsupported_import_profile(
                    "nested ExeFS requires explicit separate Program views"));
            tree.directories.insert(child_tree);
            OW_TRY(inventory_extracted_tree(root, child_source, child_tree, tree, state, limits));
            continue;
        }

        state.total_bytes =
            OW_TRY(checked_add(state.total_bytes, entry.size, "source byte overflow"));
        if (entry.size > limits.max_file_bytes || state.total_bytes > limits.max_total_bytes)
            return std::unexpected(resource_limit_error("tree file/total size budget"));
        TreeFile file;
        file.tree_path = child_tree;
        file.source_path = child_source;
        file.pinned_root = root;
        file.size = entry.size;
        // Only files directly in "exefs" get a content digest here; files elsewhere are recorded
        // without one.
        if (tree_path == "exefs")
            file.content_sha256 =
                OW_TRY(hash_listed_file(*root, child_source, entry.size, state, tree.cancel));
        tree.files.insert_or_assign(child_tree, std::move(file));
    }
    return {};
}

Status discover_content(const PinnedRoot& root, std::string_view source_path, uint64_t depth,
                        const ImportLimits& limits, uint64_t& node_count,
                        std::vector<std::string>& candidates) {
    uint64_t entry_limit = std::min(saturating_sub(limits.max_nodes, node_count),
                                    limits.inventory_bytes / kDiscoveryNameCharge);
    auto names = OW_TRY(list_source_names(root, source_path, entry_limit));
    // The count runs over the whole search, so sibling directories draw on one budget.
    node_count = OW_TRY(checked_add(node_count, names.size(), "discovery count overflow"));
    if (node_count > limits.max_nodes)
        return std::unexpected(resource_limit_error("discovery node budget"));

    // One layout name makes this directory a content root. It is not searched further, and each
    // layout name in it must be a directory, or the whole search fails.
    if (std::any_of(names.begin(), names.end(), is_layout_name)) {
        for (const std::string& name : names) {
            if (!is_layout_name(name))
                continue;
            File child = OW_TRY(open_pinned_relative(root, joined(source_path, name)));
            auto info = child.info();
            if (!info)
                return std::unexpected(io_error(info.error()));
            if (!info->is_directory)
                return std::unexpected(invalid_input_error("content root is not a directory"));
        }
        if (candidates.size() >= limits.max_snapshots)
            return std::unexpected(resource_limit_error("candidate limit"));
        candidates.push_back(source_path.empty() ? "." : std::string(source_path));
        return {};
    }
    // Reached after the content root test, so a root at the last permitted depth is still found.
    // Deeper directories are left out without an error.
    if (depth >= std::min(limits.max_path_depth, kMaxDiscoveryDepth))
        return {};
    for (const std::string& name : names) {
        // Names are validated before the filter, so an unportable name at the top fails the search
        // even though it would not be entered.
        OW_TRY(validate_portable_path(name, limits));
        if (depth == 0 && name != "base" && name != "updates" && name != "dlc" && name != "program")
            continue;
        std::string child_path = joined(source_path, name);
        File child = OW_TRY(open_pinned_relative(root, child_path));
        auto info = child.info();
        if (!info)
            return std::unexpected(io_error(info.error()));
        if (info->is_directory)
            OW_TRY(discover_content(root, child_path, depth + 1, limits, node_count, candidates));
    }
    return {};
}

}  // namespace ordwick
