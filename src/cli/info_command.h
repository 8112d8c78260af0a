// The runners of "info" (what an archive holds, application by application)
// and "verify" (full content verification, or a check against a tree import's
// provenance receipt and source tree).
#pragma once

#include "cli/command_registry.h"

namespace ordwick {

RunStatus run_info_command(CommandCall& call);
RunStatus run_verify_command(CommandCall& call);

}  // namespace ordwick
