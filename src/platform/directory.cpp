// POSIX implementation of the directory services: fstatat/openat with
// O_NOFOLLOW below a directory handle, fdopendir over a duplicated handle, and
// the final path from /proc/self/fd.
#include "platform/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace ordwick {

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochIn1601Seconds = 11'644'473'600;

// Shifts the seconds to the 1601 epoch, then scales to 100-ns units. For tv_sec = 0 and tv_nsec =
// 250 the result is 11,644,473,600 * 10,000,000 + 2 = 116,444,736,000,000,002; a remainder below
// 100 ns is dropped.
uint64_t filetime_of(const struct timespec& time) {
    int64_t seconds = static_cast<int64_t>(time.tv_sec) + kUnixEpochIn1601Seconds;
    // A time before 1601 is still negative here and would wrap to a huge value in the unsigned
    // cast, so it becomes 0.
    if (seconds < 0)
        return 0;
    return static_cast<uint64_t>(seconds) * 10'000'000u +
           static_cast<uint64_t>(time.tv_nsec) / 100u;
}

// The link case needs a mode from a stat that did not follow links, which is how stat_at obtains
// it.
EntryType type_of(mode_t mode) {
    if (S_ISDIR(mode))
        return EntryType::Directory;
    if (S_ISREG(mode))
        return EntryType::Regular;
    if (S_ISLNK(mode))
        return EntryType::ReparsePoint;
    return EntryType::Special;
}

DirectoryEntry entry_of(std::string name, const struct stat& st) {
    DirectoryEntry entry;
    entry.name = std::move(name);
    entry.type = type_of(st.st_mode);
    // Directories and links have an st_size too, but it is not a length of file content, so they
    // report 0.
    entry.size = entry.type == EntryType::Regular ? static_cast<uint64_t>(st.st_size) : 0;
    entry.modified = filetime_of(st.st_mtim);
    return entry;
}

// Leaves errno from the last attempt for the caller, who must read it before making another call.
int stat_at(int dir, const char* name, struct stat& st) {
    int rc;
    do {
        rc = ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// No permission argument is passed on, so the flags must not contain O_CREAT.
int open_at_retrying(int dir, const char* name, int flags) {
    int fd;
    do {
        fd = ::openat(dir, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

IoResult<std::string> current_directory() {
    std::string out(PATH_MAX, '\0');
    for (;;) {
        if (::getcwd(out.data(), out.size()) != nullptr) {
            // getcwd ends the path with a NUL inside the larger buffer; this cuts off the filler
            // after it.
            out.resize(std::strlen(out.c_str()));
            return out;
        }
        // Only ERANGE means that the buffer was too small. Doubling from 4096, a size of 1,048,576
        // is not above the limit and grows once more, so 2,097,152 bytes is the last size tried.
        if (errno != ERANGE || out.size() > (1u << 20))
            return std::unexpected(IoError::from_os(errno));
        out.resize(out.size() * 2);
    }
}

IoResult<DirectoryEntry> entry_info_at(const File& dir, const std::string& name) {
    struct stat st {};
    if (stat_at(dir.fd(), name.c_str(), st) != 0)
        return std::unexpected(IoError::from_os(errno));
    return entry_of(name, st);
}

// Works in three stages: examine the name, open it, then examine what was really opened. The last
// stage is needed because the name may come to mean something else between the first two.
std::expected<File, EntryOpenFailure> open_entry_at(const File& dir, const std::string& name,
                                                    bool directory_only) {
    // Look first, so that a device or pipe is never opened at all.
    struct stat st {};
    if (stat_at(dir.fd(), name.c_str(), st) != 0)
        return std::unexpected(EntryOpenFailure{EntryOpenError::None, IoError::from_os(errno)});
    EntryType seen = type_of(st.st_mode);
    if (seen == EntryType::ReparsePoint)
        return std::unexpected(EntryOpenFailure{EntryOpenError::ReparsePoint, {}});
    if (seen == EntryType::Special)
        return std::unexpected(EntryOpenFailure{EntryOpenError::Special, {}});

    // O_NONBLOCK keeps the open from waiting if the name has become a pipe since the look, and
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    if (directory_only)
        flags |= O_DIRECTORY;
    int fd = open_at_retrying(dir.fd(), name.c_str(), flags);
    if (fd < 0) {
        // O_NOFOLLOW refuses a name that became a link after the look.
        if (errno == ELOOP)
            return std::unexpected(EntryOpenFailure{EntryOpenError::ReparsePoint, {}});
        return std::unexpected(EntryOpenFailure{EntryOpenError::None, IoError::from_os(errno)});
    }
    // The File owns the descriptor from here, so the error returns below close it. They build
    // their result from errno before the File is destroyed, so that close cannot disturb the code.
    File file(fd);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0)
        return std::unexpected(EntryOpenFailure{EntryOpenError::None, IoError::from_os(errno)});
    // This judges the opened object itself, which a later change of the name cannot affect.
    if (!S_ISDIR(opened.st_mode) && !S_ISREG(opened.st_mode))
        return std::unexpected(EntryOpenFailure{EntryOpenError::Special, {}});
    // Reads of the handle block normally from here on.
    int status = ::fcntl(fd, F_GETFL);
    // Only O_NONBLOCK is removed; the other status flags are written back as they were read.
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)
        return std::unexpected(EntryOpenFailure{EntryOpenError::None, IoError::from_os(errno)});
    return file;
}

std::expected<File, DirectoryStepFailure> open_directory_step(const File& dir,
                                                              const std::string& name) {
    struct stat st {};
    if (stat_at(dir.fd(), name.c_str(), st) != 0)
        return std::unexpected(
            DirectoryStepFailure{DirectoryStepError::System, IoError::from_os(errno)});
    if (S_ISLNK(st.st_mode))
        return std::unexpected(DirectoryStepFailure{DirectoryStepError::ReparsePoint, {}});
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(DirectoryStepFailure{DirectoryStepError::NotDirectory, {}});
    int fd = open_at_retrying(dir.fd(), name.c_str(),
                              O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY | O_NOCTTY);
    if (fd < 0) {
        // The stat has just seen a directory, so either code means that the name was replaced
        // before the open. That is reported as Changed, apart from a name that was already a link
        // or a file at the look.
        if (errno == ELOOP || errno == ENOTDIR)
            return std::unexpected(DirectoryStepFailure{DirectoryStepError::Changed, {}});
        return std::unexpected(
            DirectoryStepFailure{DirectoryStepError::System, IoError::from_os(errno)});
    }
    return File(fd);
}

IoResult<File> open_file_system_root() {
    // The path is absolute, so the directory argument plays no part in resolving it.
    int fd = open_at_retrying(AT_FDCWD, "/", O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0)
        return std::unexpected(IoError::from_os(errno));
    return File(fd);
}

IoResult<std::vector<DirectoryEntry>> list_directory_entries(const File& dir,
                                                             uint64_t max_entries) {
    // The listing reads through its own duplicate so that it starts at the first
    // entry and leaves the shared handle as it was.
    int copy = open_at_retrying(dir.fd(), ".", O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (copy < 0)
        return std::unexpected(IoError::from_os(errno));
    // On success the stream takes over the descriptor and closedir closes both. On failure the
    // descriptor still belongs to this function and has to be closed here.
    DIR* stream = ::fdopendir(copy);
    if (stream == nullptr) {
        // Saved first because close may overwrite errno.
        int code = errno;
        ::close(copy);
        return std::unexpected(IoError::from_os(code));
    }
    std::vector<DirectoryEntry> entries;
    for (;;) {
        // Tested before reading, so a limit of 0 gives an empty list. A list cut off here looks
        // the same to the caller as a complete one of that length.
        if (entries.size() >= max_entries) {
            ::closedir(stream);
            return entries;
        }
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared on each round because earlier calls may have left a value behind.
        errno = 0;
        struct dirent* item = ::readdir(stream);
        if (item == nullptr) {
            int code = errno;
            ::closedir(stream);
            if (code != 0)
                return std::unexpected(IoError::from_os(code));
            return entries;
        }
        // Skipped before anything is added, so these two names do not count towards max_entries.
        if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0)
            continue;
        struct stat st {};
        // One entry that cannot be examined fails the whole listing, and the entries gathered so
        // far are dropped.
        if (stat_at(::dirfd(stream), item->d_name, st) != 0) {
            int code = errno;
            ::closedir(stream);
            return std::unexpected(IoError::from_os(code));
        }
        entries.push_back(entry_of(item->d_name, st));
    }
}

IoResult<std::optional<std::string>> bounded_final_path(const File& handle, size_t length_limit) {
    std::string link = "/proc/self/fd/" + std::to_string(handle.fd());
    // readlink cuts a long path silently, so one spare byte reveals the excess. With a limit of 10
    // the buffer holds 11 bytes: a 10-byte path returns 10 and is accepted, while a 25-byte path
    // returns 11 and is rejected below.
    std::string out(length_limit + 1, '\0');
    ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
    if (n < 0)
        return std::unexpected(IoError::from_os(errno));
    if (n == 0 || static_cast<size_t>(n) > length_limit)
        return std::optional<std::string>();
    // readlink writes no terminating NUL, so its return value is the only source of the length.
    out.resize(static_cast<size_t>(n));
    return std::optional<std::string>(std::move(out));
}

}  // namespace ordwick
