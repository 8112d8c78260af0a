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

// The largest manifest text the derivation writes. The manifest form that
// converts a derived manifest reads it under this limit too, so that what the
// derivation allows also parses.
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

// The canonical absolute path of the folder at `path`, links resolved.
RunResult<std::string> canonical_folder(const std::string& path);
// The folder that holds `path`: its parent, or "." when it has none.
std::string containing_folder(const std::string& path);

}  // namespace ordwick
