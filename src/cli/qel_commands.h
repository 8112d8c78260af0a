// The runner of "check-qel": proves that an archive holds exactly the packages
// of a QEL file and prints the counts of what was compared and read back.
#pragma once

#include "cli/command_registry.h"

namespace ordwick {

RunStatus run_check_qel_command(CommandCall& call);

}  // namespace ordwick
