// The runner of "add-tree": extracted update and DLC trees added to an existing
// archive in place, with the derived manifest, its review files and a receipt.
#pragma once

#include "cli/command_registry.h"

namespace ordwick {

RunStatus run_add_tree_command(CommandCall& call);

}  // namespace ordwick
