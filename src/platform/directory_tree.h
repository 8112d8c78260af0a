// Removing a folder with everything below it, for operations that created the
// folder themselves and must leave nothing behind when they fail.
#pragma once

#include <string>

#include "platform/file.h"

namespace ordwick {

// Removes `path` and everything below it; a link inside is removed itself,
// never followed. A missing path is not an error.
IoResult<void> remove_directory_tree(const std::string& path);

}  // namespace ordwick
