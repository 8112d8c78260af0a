// "pack SOURCE... OUTPUT.tq": decrypted console packages into a new archive,
// with rebuild recipes of the sources kept in it unless "--no-recipe".
#pragma once

#include <string>
#include <vector>

#include "cli/command_registry.h"
#include "native/source_package.h"

namespace ordwick {

RunStatus run_pack_command(CommandCall& call);

// Every scan issue of the inventory as "PATH: SEVERITY: MESSAGE" (or
// "SEVERITY: MESSAGE" when it names no package) on the error stream.
void print_scan_issues(const Inventory& inventory);

// "info", "warning" or "error".
const char* severity_word(uint8_t severity);

}  // namespace ordwick
