// POSIX implementation of carrying access rights: lstat, then fchown before
// fchmod, because changing the owner may clear the set-id bits.
#include "platform/file_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ordwick {

IoResult<void> take_access_of(const std::string& path, const File& file) {
    struct stat old {};
    if (::lstat(path.c_str(), &old) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return {};
        return std::unexpected(IoError::from_os(errno));
    }
    if (!S_ISREG(old.st_mode))
        return {};
    struct stat now {};
    if (::fstat(file.fd(), &now) != 0)
        return std::unexpected(IoError::from_os(errno));
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
        // Best effort: only a privileged process may give the file away, but
        // any owner may pick a group it belongs to.
        if (::fchown(file.fd(), old.st_uid, old.st_gid) != 0)
            (void)::fchown(file.fd(), static_cast<uid_t>(-1), old.st_gid);
    }
    if (::fchmod(file.fd(), old.st_mode & 07777) != 0)
        return std::unexpected(IoError::from_os(errno));
    return {};
}

}  // namespace ordwick
