// Hole punching with fallocate (PUNCH_HOLE with KEEP_SIZE).
#include "platform/file_space.h"

#include <fcntl.h>

#include <cerrno>
#include <limits>

namespace ordwick {

// Gives disk space back in place: the range is checked against off_t, then punched out, with a
// retry whenever a signal interrupts the call.
IoResult<void> set_sparse(const File& file) {
    if (!file.is_open())
        return std::unexpected(IoError::from_os(EBADF));
    return {};
}

IoResult<void> zero_file_range(const File& file, uint64_t offset, uint64_t end) {
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    // off_t is signed, so a larger `end` could turn negative in the casts below.
    if (end < offset || end > kMax)
        return std::unexpected(IoError::from_os(EINVAL));
    // fallocate rejects a length of zero, so an empty range succeeds here.
    if (end == offset)
        return {};
    int rc;
    do {
        rc = ::fallocate(file.fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                         static_cast<off_t>(offset), static_cast<off_t>(end - offset));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return std::unexpected(IoError::from_os(errno));
    return {};
}

}  // namespace ordwick
