// derive_automatic_manifest: the import manifest of an extracted dump that its
// user did not write, the platform decision, and the review text and manifest
// written beside the output, for the automatic "pack-tree" and for "add-tree".
#pragma once

#include <string>
#include <vector>

#include "base/options.h"
#include "cli/run_options.h"
#include "cli/run_status.h"
#include "cli/source_tree_size.h"
#include "import/import_limits.h"

namespace ordwick {

// The largest manifest text the derivation writes. The forms that read a
// manifest (the manifest form of pack-tree, inspect-tree, add-tree and verify)
// read it under this limit too, so that what the derivation allows also parses.
inline constexpr uint64_t kDerivedManifestBytes = 16 * kMiB;

struct AutomaticManifest {
    std::string manifest_path;  // "{review_base}.tqimport"
    std::string receipt_path;   // "{review_base}.tqreceipt", written by the caller
    SourceTreeSize tree_size;
};

// Derives the manifest of the dump at `package`, writes "{review_base}.assumptions.txt"
// and "{review_base}.tqimport" (each created exclusively and flushed; both or
// neither) and prints the closing "PRESUMED" or "OBSERVED" line. The caller
// owns the two files from then on.
RunResult<AutomaticManifest> derive_automatic_manifest(const std::string& package,
                                                       const std::string& review_base,
                                                       const RunOptions& options);

// The limits of the derivation: the command defaults, but 1,000,000 nodes and a
// 1 GiB inventory unless "--max-nodes" and "--inventory-mib" say otherwise.
ImportLimits automatic_import_limits(const RunOptions& options);

// Gives the conversion of a derived manifest the node and inventory limits of
// its derivation, and the manifest's own byte limit, in place of the budgets
// sized from the measured tree: what the derivation accepted, the conversion
// accepts. The memory budget stays as sized.
void use_derivation_limits(ImportLimits& limits, const RunOptions& options);

// What parsing a manifest of `manifest_bytes` charges against the inventory
// budget: 8 bytes per byte of its text, counted up to the largest manifest
// that is read.
uint64_t manifest_inventory_charge(uint64_t manifest_bytes);

// The canonical absolute path of the folder at `path`, links resolved.
RunResult<std::string> canonical_folder(const std::string& path);
// The folder that holds `path`: its parent, or "." when it has none.
std::string containing_folder(const std::string& path);

}  // namespace ordwick
