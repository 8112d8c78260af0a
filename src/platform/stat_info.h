// The file information of a POSIX stat record, shared by the handle, path and
// followed-path queries.
#pragma once

#include <sys/stat.h>

#include "platform/file.h"

namespace ordwick {

// Size, kind, allocation (in 512-byte blocks) and identity of `st`.
FileInfo file_info_from_stat(const struct stat& st);

}  // namespace ordwick
