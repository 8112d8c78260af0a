// The runner of "inspect-tree": the executable audit of an ExeFS tree under a
// profile word, or one declared tree of a manifest set beside what it holds.
#pragma once

#include "cli/command_registry.h"

namespace ordwick {

RunStatus run_inspect_tree_command(CommandCall& call);

}  // namespace ordwick
