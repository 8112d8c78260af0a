// "add ARCHIVE.tq SOURCE...": the updates and DLC of decrypted packages added to
// an existing archive in place, in up to two batches, with rebuild recipes.
#pragma once

#include "cli/command_registry.h"

namespace ordwick {

RunStatus run_add_command(CommandCall& call);

}  // namespace ordwick
