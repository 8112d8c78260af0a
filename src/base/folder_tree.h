// Taking back a failed export: removing an output folder with its contents.
#pragma once

#include <string>

#include "platform/file.h"

namespace ordwick {

// Removes `path` with everything below it, never following a symbolic link
// (a link is removed as the link itself).
IoResult<void> remove_folder_tree(const std::string& path);

}  // namespace ordwick
