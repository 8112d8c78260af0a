// The runner of "restore": an extracted folder with its restoration recipe
// back into an archive.
#pragma once

#include "cli/command_registry.h"
#include "restore/restore_archive.h"

namespace ordwick {

RunStatus run_restore_command(CommandCall& call);

// The note on standard error on what an edited restoration stages.
void emit_restoration_note();
// The "Restored TQ:" line of a finished restoration.
void emit_restored_line(const RestoreSummary& summary);

}  // namespace ordwick
