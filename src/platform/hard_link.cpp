// Hard links through linkat, never following a final symbolic link.
#include "platform/hard_link.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ordwick {

IoResult<void> create_hard_link(const std::string& existing, const std::string& link_path) {
    if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, link_path.c_str(), 0) != 0)
        return std::unexpected(IoError::from_os(errno));
    return {};
}

}  // namespace ordwick
