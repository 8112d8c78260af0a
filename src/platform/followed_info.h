// Information about the object a path names after following every symbolic
// link (reparse point) on the way, for callers that accept links by design.
#pragma once

#include <string>

#include "platform/file.h"

namespace ordwick {

IoResult<FileInfo> followed_path_info(const std::string& path);

}  // namespace ordwick
