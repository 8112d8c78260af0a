// The runners of "extract", "extract-ncas" and "extract-exefs": every
// snapshot of an archive into a new folder, with its import manifest and its
// restoration recipe, or one snapshot's ExeFS.
#pragma once

#include "cli/command_registry.h"

namespace ordwick {

RunStatus run_extract_command(CommandCall& call);
RunStatus run_extract_ncas_command(CommandCall& call);
RunStatus run_extract_exefs_command(CommandCall& call);

}  // namespace ordwick
