// The source inventory: source paths expanded into package files by marker bytes,
// each analysed into a SourcePackage, and the duplicate comparison across them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "native/inventory_limits.h"
#include "native/source_package.h"
#include "platform/file.h"

namespace ordwick {

// A source argument that expanded into no package, and why.
struct PassedSource {
    std::string path;
    std::string reason;
    uint64_t size = 0;    // a regular file's length, else 0
    size_t position = 0;  // the number of package paths found before it
};

// The package paths that source paths expand into, in argument-then-path order.
struct ExpandedSources {
    std::vector<std::string> paths;
    uint64_t skipped = 0;              // paths the expansion passed over
    std::vector<PassedSource> passed;  // arguments that gave no package, in order
};

// The first I/O error of the expansion ends the inventory; analysis never fails.
IoResult<Inventory> build_inventory(const std::vector<std::string>& paths,
                                    const InventoryLimits& limits);
// The two halves of build_inventory: the expansion, and the analysis of what it found.
IoResult<ExpandedSources> expand_sources(const std::vector<std::string>& paths,
                                         const InventoryLimits& limits);
Inventory build_expanded_inventory(const ExpandedSources& expanded, const InventoryLimits& limits);

// Appends the package paths found at or below `path` (depth 0 for a given path).
IoResult<void> expand_source_paths(const std::string& path, uint32_t depth,
                                   const InventoryLimits& limits, std::vector<std::string>& list,
                                   uint64_t& skipped);

}  // namespace ordwick
