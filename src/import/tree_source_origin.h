// The source of one converted tree file as the archive writer reads it: a file
// below the pinned root through its verified reader, or a QEL file entry.
#pragma once

#include <memory>

#include "archive/import_tree_input.h"
#include "base/options.h"
#include "import/declared_tree.h"

namespace ordwick {

// The origin of `file`, reading with `cancel` polled.
std::shared_ptr<const ImportSourceOrigin> tree_file_origin(const TreeFile& file,
                                                           const CancelToken& cancel);

// The writer's view of a declared tree: its directories, its files with their
// sources and sharing roles, and the facts of its declaration and evidence.
ImportTreeView import_tree_view(const DeclaredTree& tree);

}  // namespace ordwick
