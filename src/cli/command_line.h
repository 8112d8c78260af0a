// The tessel command-line grammar: the usage text, the option loop that fills
// RunOptions, the cross-option rules, and run_command, which dispatches a
// command line to its runner.
#pragma once

#include <string>
#include <vector>

#include "cli/run_options.h"
#include "cli/run_status.h"

namespace ordwick {

// The 29-line usage text (no line feed after the last line).
const std::string& usage_text();
// The failure whose text is the whole usage text.
std::unexpected<RunError> usage_error();

struct CommandLine {
    std::vector<std::string> positional;  // the command word first
    RunOptions options;
};

// Splits the arguments into positional arguments and options. Every argument
// that does not begin with "--", and "--help", is positional.
RunResult<CommandLine> parse_command_line(const std::vector<std::string>& arguments);
// The rules between options and the command word, checked in a fixed order.
RunStatus check_option_rules(const CommandLine& line);

// Runs one command line (the program name not included) under the installed
// run context.
RunStatus run_command(std::vector<std::string> arguments);

// The closing "elapsed_s=" line: seconds since `start_seconds`, six decimals.
void emit_elapsed_line(double start_seconds);

}  // namespace ordwick
