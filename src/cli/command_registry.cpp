// The process-wide map from runner name to runner.
#include "cli/command_registry.h"

#include <map>
#include <mutex>

namespace ordwick {

namespace {

using AnyRunner = std::variant<CommandRunner, InputRunner>;

struct Registry {
    std::mutex lock;
    std::map<std::string, AnyRunner, std::less<>> runners;
};

Registry& registry() {
    static Registry* instance = [] {
        auto* r = new Registry();
        for (const CommandTableEntry& entry : builtin_command_runners()) {
            r->runners[std::string(entry.name)] = entry.runner;
        }
        return r;
    }();
    return *instance;
}

template <typename Runner>
Runner find_runner(std::string_view name) {
    std::lock_guard guard(registry().lock);
    auto it = registry().runners.find(name);
    if (it == registry().runners.end())
        return nullptr;
    const Runner* runner = std::get_if<Runner>(&it->second);
    return runner ? *runner : nullptr;
}

void register_runner(std::string name, AnyRunner runner) {
    std::lock_guard guard(registry().lock);
    registry().runners[std::move(name)] = runner;
}

std::unexpected<RunError> not_available(std::string_view command) {
    return fail_text("command not available in this build: " + std::string(command));
}

}  // namespace

CommandRunner find_command_runner(std::string_view name) {
    return find_runner<CommandRunner>(name);
}

InputRunner find_input_runner(std::string_view name) {
    return find_runner<InputRunner>(name);
}

void register_command_runner(std::string name, CommandRunner runner) {
    register_runner(std::move(name), runner);
}

void register_input_runner(std::string name, InputRunner runner) {
    register_runner(std::move(name), runner);
}

RunStatus call_command_runner(std::string_view name, std::string_view command, CommandCall& call) {
    CommandRunner runner = find_command_runner(name);
    if (!runner)
        return not_available(command);
    return runner(call);
}

RunStatus call_input_runner(std::string_view name, std::string_view command,
                            const CommandInput& input) {
    InputRunner runner = find_input_runner(name);
    if (!runner)
        return not_available(command);
    return runner(input);
}

}  // namespace ordwick
