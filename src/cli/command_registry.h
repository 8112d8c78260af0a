// The runners of the commands, found by name. Each command family has its
// runner in the fixed table of command_table.cpp, one line each; a command
// whose runner is not in the table fails with "command not available in this
// build: " and its name. Tests stand in their own runners through RunnerOverride.
#pragma once

#include <memory>
#include <optional>
#include <span>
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

using AnyRunner = std::variant<CommandRunner, InputRunner>;

// The runners built into the library, in table order: a fixed table that
// command_table.cpp holds, one line per runner.
struct CommandTableEntry {
    std::string_view name;
    AnyRunner runner;
};
std::span<const CommandTableEntry> builtin_command_runners();

// The runner of `name`: a test's override while one is in place, else the
// table's; null when there is none of the asked kind.
CommandRunner find_command_runner(std::string_view name);
InputRunner find_input_runner(std::string_view name);

// Runs the runner of `name`; without one of its kind, fails with
// "command not available in this build: " followed by `command`.
RunStatus call_command_runner(std::string_view name, std::string_view command, CommandCall& call);
RunStatus call_input_runner(std::string_view name, std::string_view command,
                            const CommandInput& input);

// The test seam of the dispatch: while it lives, `name` runs `runner` (none
// when null) instead of the table's runner. Overrides of one name nest, each
// putting back what it replaced.
class RunnerOverride {
  public:
    RunnerOverride(std::string name, CommandRunner runner);
    RunnerOverride(std::string name, InputRunner runner);
    ~RunnerOverride();
    RunnerOverride(const RunnerOverride&) = delete;
    RunnerOverride& operator=(const RunnerOverride&) = delete;

  private:
    std::string name_;
    std::optional<AnyRunner> replaced_;  // the override this one replaced
};

}  // namespace ordwick
