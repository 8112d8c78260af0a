// The restoration route of the automatic "pack-tree": an extracted folder that
// carries a restoration recipe is turned back into its archive by the recipe.
#pragma once

#include "cli/command_registry.h"

namespace ordwick {

RunStatus run_pack_tree_restoration(CommandCall& call);

}  // namespace ordwick
