// The runners of the commands, found by name. Each command family registers its
// runner with one line in command_table.cpp; a command whose runner is not in
// the table fails with "command not available in this build: " and its name.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/options.h"
#include "cli/run_options.h"
#include "cli/run_status.h"
#include "cli/source_tree_size.h"
#include "import/import_limits.h"

namespace ordwick {

// What a runner receives for the length of its call.
struct CommandCall {
    CommandCall(std::vector<std::string>& positional, const RunOptions& options,
                ImportLimits& limits, WriterOptions& writer)
        : positional(positional), options(options), limits(limits), writer(writer) {}

    std::vector<std::string>& positional;  // the command word first, then the operands
    const RunOptions& options;
    ImportLimits& limits;
    WriterOptions& writer;
    double start_seconds = 0;  // monotonic start of the command, where the dispatcher takes one

    // Set by the automatic "pack-tree" import for the manifest form that follows
    // it: the measured tree and whatever state it hands on to that form.
    std::optional<SourceTreeSize> measurement;
    std::any carried;
};

using CommandRunner = RunStatus (*)(CommandCall& call);

// Runner names: the command word of every command, and for the two early
// routes of the automatic "pack-tree" the names below.
inline constexpr std::string_view kPackTreeRestoration = "pack-tree restoration";
inline constexpr std::string_view kPackTreeAutomatic = "pack-tree automatic";

// The runner registered under `name`, or null.
CommandRunner find_command_runner(std::string_view name);
// Registers (or replaces) a runner at run time; command_table.cpp holds the
// runners of the library itself, tests add their own probes.
void register_command_runner(std::string name, CommandRunner runner);

// Runs the runner registered under `name`; without one, fails with
// "command not available in this build: " followed by `command`.
RunStatus call_command_runner(std::string_view name, std::string_view command, CommandCall& call);

// The runners built into the library, in table order.
struct CommandTableEntry {
    std::string_view name;
    CommandRunner runner;
};
std::vector<CommandTableEntry> builtin_command_runners();

}  // namespace ordwick
