// The runner of "restore": an extracted folder with its restoration recipe
// back into an archive.
#pragma once

#include "cli/command_registry.h"

namespace ordwick {

RunStatus run_restore_command(CommandCall& call);

}  // namespace ordwick
