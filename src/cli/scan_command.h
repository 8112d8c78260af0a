// The runner of "scan": every source package, the game, update and DLC content
// found in it and every error finding, as "@" lines for a front end.
#pragma once

#include "cli/command_registry.h"

namespace ordwick {

RunStatus run_scan_command(CommandCall& call);

}  // namespace ordwick
