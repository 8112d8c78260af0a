// POSIX implementation of non-blocking opens for reading and file stamps.
#include "platform/file_probe.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace ordwick {

// Opens files for reading without stalling on a pipe and captures stamps that can be compared
// later. The regular-file variant builds on the general open and then checks the type through the
// handle. Stamps and time changes also work on the handle, so renaming the file does not redirect
// them.
IoResult<File> open_for_reading_without_waiting(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(IoError::from_os(errno));
    File file(fd);
    const int flags = ::fcntl(fd, F_GETFL);
    // O_NONBLOCK was wanted only for the open; left set, it could make later reads of a pipe fail
    // with EAGAIN.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
        return std::unexpected(IoError::from_os(errno));
    return file;
}

IoResult<File> open_regular_file(const std::string& path) {
    auto file = open_for_reading_without_waiting(path);
    if (!file)
        return file;
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0)
        return std::unexpected(IoError::from_os(errno));
    // The type comes from the opened file, so replacing the path afterwards cannot change the
    // answer.
    if (!S_ISREG(st.st_mode))
        return std::unexpected(IoError::other(path + " is not a regular file"));
    return file;
}

IoResult<File> reopen_for_reading(const File& file) {
    // Opening through /proc creates a new open file description with a position starting at 0,
    // whereas dup would share the existing one.
    return File::open("/proc/self/fd/" + std::to_string(file.fd()), OpenMode::ReadOnly);
}

IoResult<FileStamp> file_stamp(const File& file) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0)
        return std::unexpected(IoError::from_os(errno));
    FileStamp stamp;
    stamp.identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    stamp.size = static_cast<uint64_t>(st.st_size);
    stamp.modified_seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    stamp.modified_nanos = static_cast<int64_t>(st.st_mtim.tv_nsec);
    // The change time also moves when a program sets the modification time back, which the
    // modification time alone would hide.
    stamp.changed_seconds = static_cast<int64_t>(st.st_ctim.tv_sec);
    stamp.changed_nanos = static_cast<int64_t>(st.st_ctim.tv_nsec);
    return stamp;
}

IoResult<void> set_times_to_now(const File& file) {
    // A null times argument sets both the access and the modification time to now.
    if (::futimens(file.fd(), nullptr) != 0)
        return std::unexpected(IoError::from_os(errno));
    return {};
}

}  // namespace ordwick
