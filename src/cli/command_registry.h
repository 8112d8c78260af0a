// The runners of the commands, found by name. Each command family registers its
// runner with one line in command_table.cpp; a command whose runner is not in
// the table fails with "command not available in this build: " and its name.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/options.h"
#include "cli/run_options.h"
#include "cli/run_status.h"
#include "cli/source_tree_size.h"
#include "import/import_limits.h"

namespace ordwick {

struct PackTreeCarry;

// What every runner receives for the length of its call: the command line's
// operands and options.
struct CommandInput {
    CommandInput(std::vector<std::string>& positional, const RunOptions& options)
        : positional(positional), options(options) {}

    std::vector<std::string>& positional;  // the command word first, then the operands
    const RunOptions& options;
};

// What a runner that works under the dispatcher's limits and writer options
// receives besides: the defaults, with the run's options applied where the
// dispatcher applies them.
struct CommandCall : CommandInput {
    CommandCall(std::vector<std::string>& positional, const RunOptions& options,
                ImportLimits& limits, WriterOptions& writer)
        : CommandInput(positional, options), limits(limits), writer(writer) {}

    ImportLimits& limits;
    WriterOptions& writer;
    double start_seconds = 0;  // monotonic start of the command, where the dispatcher takes one

    // Set by the automatic "pack-tree" import for the manifest form that follows
    // it: the measured tree and the state it hands on to that form.
    std::optional<SourceTreeSize> measurement;
    std::shared_ptr<const PackTreeCarry> pack_tree_carry;
};

using CommandRunner = RunStatus (*)(CommandCall& call);
// A runner that builds its own limits and writer options from the run's
// options, and so is handed none of the dispatcher's.
using InputRunner = RunStatus (*)(const CommandInput& input);

// Runner names: the command word of every command, and for the two early
// routes of the automatic "pack-tree" the names below.
inline constexpr std::string_view kPackTreeRestoration = "pack-tree restoration";
inline constexpr std::string_view kPackTreeAutomatic = "pack-tree automatic";

// The runner registered under `name`, or null (also when the one registered
// there is of the other kind).
CommandRunner find_command_runner(std::string_view name);
InputRunner find_input_runner(std::string_view name);
// Registers (or replaces) a runner at run time; command_table.cpp holds the
// runners of the library itself, tests add their own probes.
void register_command_runner(std::string name, CommandRunner runner);
void register_input_runner(std::string name, InputRunner runner);

// Runs the runner registered under `name`; without one of its kind, fails with
// "command not available in this build: " followed by `command`.
RunStatus call_command_runner(std::string_view name, std::string_view command, CommandCall& call);
RunStatus call_input_runner(std::string_view name, std::string_view command,
                            const CommandInput& input);

// The runners built into the library, in table order.
struct CommandTableEntry {
    std::string_view name;
    std::variant<CommandRunner, InputRunner> runner;
};
std::vector<CommandTableEntry> builtin_command_runners();

}  // namespace ordwick
