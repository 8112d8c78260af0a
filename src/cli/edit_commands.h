// The runners of the commands that edit an archive in place: "remove",
// "compact" and "set-metadata".
#pragma once

#include <cstdint>
#include <string_view>

#include "cli/command_registry.h"

namespace ordwick {

RunStatus run_remove_command(CommandCall& call);
RunStatus run_compact_command(CommandCall& call);
RunStatus run_set_metadata_command(CommandCall& call);

// APPLICATION_ID: an optional "0x", then a hexadecimal number of 64 bits.
RunResult<uint64_t> parse_application_id_operand(std::string_view text);

}  // namespace ordwick
