// POSIX implementation of path-based file-system operations.
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/stat_info.h"

namespace ordwick {

// Wraps POSIX path calls so that a failing call's errno comes back as an IoError, next to string
// helpers that split and join paths on '/'. The queries do not follow a final symbolic link, which
// is therefore reported as a link. A durable rename depends on its order: contents are synced
// first, then the name changes, then the target's directory is synced.
IoResult<void> rename_replace(const std::string& from, const std::string& to, bool write_through) {
    // Without this sync a crash could leave `to` naming a file whose data never reached the disk.
    if (write_through) {
        auto file = File::open(from, OpenMode::ReadOnly);
        if (!file)
            return std::unexpected(file.error());
        auto synced = file->sync();
        if (!synced)
            return std::unexpected(synced.error());
    }
    if (::renameat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) != 0) {
        return std::unexpected(IoError::from_os(errno));
    }
    // An error from here on comes after the rename took effect: `to` already names the moved file.
    if (write_through)
        return sync_parent_directory(to);
    return {};
}

IoResult<void> remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0)
        return std::unexpected(IoError::from_os(errno));
    return {};
}

IoResult<void> create_directory(const std::string& path) {
    // The process umask may clear some of these permission bits.
    if (::mkdir(path.c_str(), 0755) != 0)
        return std::unexpected(IoError::from_os(errno));
    return {};
}

IoResult<void> remove_directory(const std::string& path) {
    // rmdir removes only an empty directory; entries are not deleted for the caller.
    if (::rmdir(path.c_str()) != 0)
        return std::unexpected(IoError::from_os(errno));
    return {};
}

IoResult<void> sync_parent_directory(const std::string& path) {
    auto dir = File::open_directory(parent_path(path));
    if (!dir)
        return std::unexpected(dir.error());
    return dir->sync();
}

IoResult<FileInfo> path_info(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::unexpected(IoError::from_os(errno));
    return file_info_from_stat(st);
}

bool is_own_regular_file_at(const File& dir, const std::string& name) {
    struct stat st {};
    // Every failure, a missing name included, answers false.
    return ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

IoResult<void> remove_file_at(const File& dir, const std::string& name) {
    // With flags 0 unlinkat refuses directories.
    if (::unlinkat(dir.fd(), name.c_str(), 0) != 0)
        return std::unexpected(IoError::from_os(errno));
    return {};
}

IoResult<NodeKind> path_node_kind(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::unexpected(IoError::from_os(errno));
    if (S_ISREG(st.st_mode))
        return NodeKind::Regular;
    if (S_ISDIR(st.st_mode))
        return NodeKind::Directory;
    if (S_ISLNK(st.st_mode))
        return NodeKind::Link;
    if (S_ISFIFO(st.st_mode))
        return NodeKind::Fifo;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return NodeKind::Device;
    if (S_ISSOCK(st.st_mode))
        return NodeKind::Socket;
    return NodeKind::Other;
}

bool path_exists(const std::string& path) {
    struct stat st {};
    // A dangling link exists; any lstat failure, even a denied search permission, counts as
    // absent.
    return ::lstat(path.c_str(), &st) == 0;
}

IoResult<std::vector<std::string>> list_directory(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr)
        return std::unexpected(IoError::from_os(errno));
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (entry == nullptr)
            break;
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(std::move(name));
    }
    // Saved first because closedir may overwrite errno.
    int error = errno;
    ::closedir(dir);
    if (error != 0)
        return std::unexpected(IoError::from_os(error));
    return names;
}

std::string parent_path(const std::string& path) {
    auto slash = path.find_last_of('/');
    // "a" gives "", "/a" gives "/" and "/a/b" gives "/a".
    if (slash == std::string::npos)
        return "";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string file_name(const std::string& path) {
    auto slash = path.find_last_of('/');
    // A path ending in '/' gives an empty name.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty())
        return name;
    if (dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

}  // namespace ordwick
