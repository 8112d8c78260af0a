// Finding a command's runner: the fixed table, and the overrides tests put in place.
#include "cli/command_registry.h"

#include <map>
#include <mutex>

#include "cli/run_context.h"

namespace ordwick {

namespace {

// The overrides in place, by name; the table itself never changes.
struct Overrides {
    // Guards the map below; each lookup and change in this file holds it.
    std::mutex lock;
    // The transparent comparison lets find take a string_view without building a string first.
    std::map<std::string, AnyRunner, std::less<>> runners;
};

Overrides& overrides() {
    // Never deleted, so an override that ends during static destruction still finds the map and
    // its lock.
    static Overrides* instance = new Overrides();
    return *instance;
}

std::optional<AnyRunner> runner_of(std::string_view name) {
    {
        // The lock covers only the lookup, and the runner is returned as a copy. It is called
        // after the lock is released, so a runner may itself look up or override others without
        // deadlock.
        std::lock_guard guard(overrides().lock);
        auto it = overrides().runners.find(name);
        if (it != overrides().runners.end())
            return it->second;
    }
    for (const CommandTableEntry& entry : builtin_command_runners()) {
        if (entry.name == name)
            return entry.runner;
    }
    return std::nullopt;
}

template <typename Runner>
Runner find_runner(std::string_view name) {
    const std::optional<AnyRunner> runner = runner_of(name);
    // A runner of the other kind gives null just as a missing one does, and so does an override
    // that holds a null runner; in none of these cases is the table asked again.
    const Runner* found = runner ? std::get_if<Runner>(&*runner) : nullptr;
    return found ? *found : nullptr;
}

std::optional<AnyRunner> put_override(const std::string& name, AnyRunner runner) {
    std::lock_guard guard(overrides().lock);
    // Stays empty when only the table had the name, which tells the destructor to erase the entry
    // instead of restoring one.
    std::optional<AnyRunner> replaced;
    auto it = overrides().runners.find(name);
    if (it != overrides().runners.end())
        replaced = it->second;
    overrides().runners[name] = runner;
    return replaced;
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

RunStatus call_command_runner(std::string_view name, std::string_view command, CommandCall& call) {
    CommandRunner runner = find_command_runner(name);
    if (!runner)
        return not_available(command);
    // Views the caller has already set are kept. The step comes after the runner check, so a
    // missing runner leaves the call unchanged.
    if (!call.writer.archive_views)
        call.writer.archive_views = run_archive_views(command);
    return runner(call);
}

RunStatus call_input_runner(std::string_view name, std::string_view command,
                            const CommandInput& input) {
    InputRunner runner = find_input_runner(name);
    if (!runner)
        return not_available(command);
    return runner(input);
}

// Relies on name_ being declared before replaced_: members are initialized in declaration order,
// and put_override reads name_.
RunnerOverride::RunnerOverride(std::string name, CommandRunner runner)
    : name_(std::move(name)), replaced_(put_override(name_, runner)) {}

RunnerOverride::RunnerOverride(std::string name, InputRunner runner)
    : name_(std::move(name)), replaced_(put_override(name_, runner)) {}

RunnerOverride::~RunnerOverride() {
    std::lock_guard guard(overrides().lock);
    // Overrides of one name must end in reverse order of creation. With A then B, ending B puts A
    // back and ending A erases the entry, so the table shows again.
    if (replaced_)
        overrides().runners[name_] = *replaced_;
    else
        overrides().runners.erase(name_);
}

}  // namespace ordwick
