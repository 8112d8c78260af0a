// Hard links: a second name for an existing file.
#pragma once

#include <string>

#include "platform/file.h"

namespace ordwick {

// Creates `link_path` as a new name of the file at `existing`; fails when
// `link_path` exists or the file system cannot link (callers copy instead).
IoResult<void> create_hard_link(const std::string& existing, const std::string& link_path);

}  // namespace ordwick
