// The runners of the QEL commands: "pack-qel" converts a QEL file into a new
// archive through a staged tree; "check-qel" proves that an archive holds
// exactly the packages of a QEL file and prints what was compared and read back.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/options.h"
#include "cli/command_registry.h"

namespace ordwick {

RunStatus run_pack_qel_command(const CommandInput& line);

// A copy of `options` whose temporary disk budget is reduced by the bytes
// already staged; more staged bytes than the budget fail with ResourceLimit
// "QEL staging exceeds temporary disk budget".
Result<WriterOptions> staging_writer_options(const WriterOptions& options, uint64_t staged_bytes);

RunStatus run_check_qel_command(const CommandInput& input);

}  // namespace ordwick
