// Path information through symbolic links (stat rather than lstat).
#include "platform/followed_info.h"

#include <sys/stat.h>

#include <cerrno>

namespace ordwick {

IoResult<FileInfo> followed_path_info(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(IoError::from_os(errno));
    FileInfo info;
    info.size = static_cast<uint64_t>(st.st_size);
    info.is_directory = S_ISDIR(st.st_mode);
    info.is_regular = S_ISREG(st.st_mode);
    info.allocated_bytes = static_cast<uint64_t>(st.st_blocks) * 512u;
    info.identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return info;
}

}  // namespace ordwick
