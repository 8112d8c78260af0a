// Exclusive renames with renameat2, or a link and an unlink where it is missing.
#include "platform/rename_noreplace.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

namespace ordwick {

IoResult<void> rename_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    if (errno != EINVAL && errno != ENOSYS)
        return std::unexpected(IoError::from_os(errno));
    if (::link(from.c_str(), to.c_str()) != 0)
        return std::unexpected(IoError::from_os(errno));
    if (::unlink(from.c_str()) != 0)
        return std::unexpected(IoError::from_os(errno));
    return {};
}

}  // namespace ordwick
