// Permission bits, owner and group carried from one file to another, so that a
// file published over an existing one keeps who may read and write it.
#pragma once

#include <string>

#include "platform/file.h"

namespace ordwick {

// Gives `file` the permission bits of the regular file at `path`, and its owner
// and group as far as the process may set them (an owner or group the process
// may not give is left as it is). Nothing happens when no regular file is at
// `path` (a final symbolic link is not followed).
IoResult<void> take_access_of(const std::string& path, const File& file);

}  // namespace ordwick
