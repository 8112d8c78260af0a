// Moving a file to a new name without ever replacing an existing one.
#pragma once

#include <string>

#include "platform/file.h"

namespace ordwick {

// Renames `from` to `to`, failing (EEXIST) when `to` exists. Where the file
// system cannot rename exclusively, a hard link and an unlink do the same.
IoResult<void> rename_no_replace(const std::string& from, const std::string& to);

}  // namespace ordwick
