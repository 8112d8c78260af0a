// The file information of a POSIX stat record.
#include "platform/stat_info.h"

namespace ordwick {

FileInfo file_info_from_stat(const struct stat& st) {
    FileInfo info;
    info.size = static_cast<uint64_t>(st.st_size);
    info.is_directory = S_ISDIR(st.st_mode);
    info.is_regular = S_ISREG(st.st_mode);
    info.is_reparse_point = S_ISLNK(st.st_mode);
    info.allocated_bytes = static_cast<uint64_t>(st.st_blocks) * 512u;
    info.identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return info;
}

}  // namespace ordwick
