// Composition of a partial tree over its exact base under the contract
// "replace-delete-v1": replaced and new files, tombstones, and the checks that
// keep the composed tree a consistent, complete view.
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "import/declared_tree.h"
#include "import/import_limits.h"

namespace ordwick {

// Lays `partial` over `base` (whose snapshot identity is `base_identity`) and
// returns the complete tree; `base` is not changed.
Result<DeclaredTree> compose_tree(DeclaredTree partial, const DeclaredTree& base,
                                  const Digest& base_identity, const ImportLimits& limits);

}  // namespace ordwick
