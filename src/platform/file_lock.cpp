// Open-file-description locks (F_OFD_SETLK): plain POSIX record locks would
// vanish whenever any descriptor of the file is closed in the process.
#include "platform/file_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <limits>

namespace ordwick {

namespace {

// Takes and releases byte-range locks through one helper that issues a single non-waiting fcntl
// command; the public calls differ only in the lock type they pass. A conflict comes back as an
// ordinary error, which is_lock_conflict tells apart from other failures. Unlocking must go
// through the handle that took the lock.
IoResult<void> set_lock(const File& file, short type, uint64_t offset, uint64_t length) {
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
        length > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        return std::unexpected(IoError::from_os(EINVAL));
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(offset);
    // A length of 0 covers everything from the offset on, however far the file grows.
    lock.l_len = static_cast<off_t>(length);
    // Open-file-description locks require l_pid to be 0.
    lock.l_pid = 0;
    int rc;
    do {
        rc = ::fcntl(file.fd(), F_OFD_SETLK, &lock);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return std::unexpected(IoError::from_os(errno));
    return {};
}

}  // namespace

IoResult<void> try_lock_range(const File& file, uint64_t offset, uint64_t length) {
    return set_lock(file, F_WRLCK, offset, length);
}

IoResult<void> try_lock_range_shared(const File& file, uint64_t offset, uint64_t length) {
    return set_lock(file, F_RDLCK, offset, length);
}

bool is_lock_conflict(const IoError& error) {
    // POSIX allows either code for a conflicting lock.
    return error.kind == IoError::Kind::Os && (error.os_code == EAGAIN || error.os_code == EACCES);
}

IoResult<void> unlock_range(const File& file, uint64_t offset, uint64_t length) {
    return set_lock(file, F_UNLCK, offset, length);
}

}  // namespace ordwick
