// The inventory of one declared tree with the evidence of its facts: the walk of
// its ExeFS/RomFS folder, the streamed files a caller adds, the declared data
// views and exclusions, and the executable view checked over the tree's files.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"
#include "import/declared_tree.h"
#include "import/import_limits.h"
#include "import/pinned_root.h"

namespace ordwick {

// Inventories the tree that `declaration` names below the pinned `root`.
// `streamed` lists the QEL-backed files the caller adds to the tree.
Result<DeclaredTree> inventory_tree(std::shared_ptr<const PinnedRoot> root,
                                    SnapshotDeclaration declaration, const Digest& manifest_sha256,
                                    const ImportLimits& limits, const CancelToken& cancel,
                                    const std::vector<QelSourceRef>& streamed);

// The whole job from texts: parses `manifest`, finds the declaration `key`, pins
// `root` and inventories its tree.
Result<DeclaredTree> inventory_declared_tree(const std::string& root, std::string_view manifest,
                                             std::string_view key, const ImportLimits& limits,
                                             const CancelToken& cancel);

// Runs the executable view validation over the tree's own ExeFS files.
Status validate_tree_executable_view(DeclaredTree& tree, const ImportLimits& limits);

// The completeness verdict of the tree's declaration.
Completeness declaration_completeness(const SnapshotDeclaration& declaration);

// The review line of "inspect-tree": DECLARED, OBSERVED, COMPLETENESS and MODULES.
std::string inspect_tree_review(const DeclaredTree& tree);

}  // namespace ordwick
