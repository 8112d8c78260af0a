// The process-wide map from runner name to runner.
#include "cli/command_registry.h"

#include <map>
#include <mutex>

namespace ordwick {

namespace {

struct Registry {
    std::mutex lock;
    std::map<std::string, CommandRunner, std::less<>> runners;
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

}  // namespace

CommandRunner find_command_runner(std::string_view name) {
    std::lock_guard guard(registry().lock);
    auto it = registry().runners.find(name);
    return it == registry().runners.end() ? nullptr : it->second;
}

void register_command_runner(std::string name, CommandRunner runner) {
    std::lock_guard guard(registry().lock);
    registry().runners[std::move(name)] = runner;
}

RunStatus call_command_runner(std::string_view name, std::string_view command, CommandCall& call) {
    CommandRunner runner = find_command_runner(name);
    if (!runner)
        return fail_text("command not available in this build: " + std::string(command));
    return runner(call);
}

}  // namespace ordwick
