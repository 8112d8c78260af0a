// Open-file-description locks (F_OFD_SETLK): plain POSIX record locks would
// vanish whenever any descriptor of the file is closed in the process.
#include "platform/file_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <limits>

namespace ordwick {

IoResult<void> try_lock_range(const File& file, uint64_t offset, uint64_t length) {
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
        length > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        return std::unexpected(IoError::from_os(EINVAL));
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(offset);
    lock.l_len = static_cast<off_t>(length);
    lock.l_pid = 0;
    int rc;
    do {
        rc = ::fcntl(file.fd(), F_OFD_SETLK, &lock);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return std::unexpected(IoError::from_os(errno));
    return {};
}

}  // namespace ordwick
