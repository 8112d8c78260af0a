// The command runners of this build. A command family joins by adding its
// runner here; commands without an entry report that they are not available.
#include "cli/command_registry.h"

namespace ordwick {

std::vector<CommandTableEntry> builtin_command_runners() {
    return {
        // {"info", run_info_command},
    };
}

}  // namespace ordwick
