// Path information through symbolic links (stat rather than lstat).
#include "platform/followed_info.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/stat_info.h"

namespace ordwick {

IoResult<FileInfo> followed_path_info(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(IoError::from_os(errno));
    return file_info_from_stat(st);
}

}  // namespace ordwick
