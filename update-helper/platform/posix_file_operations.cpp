// POSIX file-system services of the update helper: status, listing, replacing moves, copies,
// removal, folder creation and whole-file reads and writes. Errors are errno values.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/posix.h"
#include "relative_path.h"

namespace ordwick::update_helper {
namespace fs = std::filesystem;
namespace {

// Must run straight after the failed call, because a later library call may overwrite errno.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

// A link falls under `Other` here, so a caller that needs `Link` has to test for it first.
FileKind kind_of(const fs::file_status& status) {
    switch (status.type()) {
        case fs::file_type::not_found:
            return FileKind::NotFound;
        case fs::file_type::regular:
            return FileKind::Regular;
        case fs::file_type::directory:
            return FileKind::Directory;
        default:
            return FileKind::Other;
    }
}

// One write may take fewer bytes than asked: if 4 of 10 go out, the next round offers the
// remaining 6.
std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            // A signal arrived before anything was written, so the same bytes are offered again.
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

// Closes the descriptor on success and failure alike. A close error counts only when writing went
// well, so the first failure is the one reported; some file systems report a failed write only at
// close.
std::error_code close_checked(int fd, std::error_code error) {
    if (::close(fd) != 0 && !error) {
        error = last_error();
    }
    return error;
}

}  // namespace

FileStatus PosixFileOperations::status(const std::string& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    // Tested before `error`, because the library may set an error for a missing path as well,
    // which would turn `NotFound` into `Unknown`.
    if (status.type() == fs::file_type::not_found) {
        return {FileKind::NotFound, {}};
    }
    if (error) {
        return {FileKind::Unknown, error};
    }
    return {kind_of(status), {}};
}

FileStatus PosixFileOperations::link_status(const std::string& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (status.type() == fs::file_type::not_found) {
        return {FileKind::NotFound, {}};
    }
    if (error) {
        return {FileKind::Unknown, error};
    }
    // Has to come before kind_of, which would report the link as `Other`.
    if (status.type() == fs::file_type::symlink) {
        return {FileKind::Link, {}};
    }
    return {kind_of(status), {}};
}

// On a failure part-way, `entries` keeps what was read so far, so the caller must check the error
// before using the list.
std::error_code PosixFileOperations::list_folder(const std::string& path,
                                                 std::vector<FolderEntry>& entries) {
    entries.clear();
    std::error_code error;
    fs::directory_iterator it(path, error);
    if (error) {
        return error;
    }
    // A failed increment turns the iterator into the end iterator; the loop then stops and the
    // return below passes the error on.
    for (fs::directory_iterator end; it != end; it.increment(error)) {
        FolderEntry entry;
        entry.name = it->path().filename().string();
        std::error_code entry_error;
        entry.is_link = it->is_symlink(entry_error);
        // Overwrites any error from the link test, so the kind depends on this call alone. A link
        // to a folder gets kind `Directory` with `is_link` set.
        const fs::file_status status = it->status(entry_error);
        entry.kind = entry_error ? FileKind::Other : kind_of(status);
        if (entry.kind == FileKind::NotFound) {
            entry.kind = FileKind::Other;  // a link that leads nowhere
        }
        entries.push_back(std::move(entry));
    }
    return error;
}

// A move between file systems fails with EXDEV, which is passed on so that the caller can copy
// instead.
std::error_code PosixFileOperations::rename_replace(const std::string& from,
                                                    const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return last_error();
    }
    return {};
}

std::error_code PosixFileOperations::copy_file_replace(const std::string& from,
                                                       const std::string& to) {
    // The copy is made under a name of its own beside the target and then renamed over it, so
    // that a copy that fails half-way leaves neither a partial file nor a damaged target.
    const std::string partial =
        join_path(parent_folder(to), "." + last_component(to) + ".update-copy");
    std::error_code error;
    // Overwriting lets a partial copy left by an interrupted run be replaced instead of blocking
    // this one.
    fs::copy_file(from, partial, fs::copy_options::overwrite_existing, error);
    if (!error) {
        error = rename_replace(partial, to);
    }
    if (error) {
        // The cleanup has its own error variable, so the failure that matters is still the one
        // returned.
        std::error_code ignored;
        fs::remove(partial, ignored);
    }
    return error;
}

std::error_code PosixFileOperations::remove(const std::string& path) {
    std::error_code error;
    fs::remove(path, error);
    return error;
}

std::error_code PosixFileOperations::remove_all(const std::string& path) {
    std::error_code error;
    fs::remove_all(path, error);
    return error;
}

std::error_code PosixFileOperations::create_folders(const std::string& path) {
    // parent_folder gives an empty string for a bare file name; such a file lies in the current
    // folder, so there is nothing to create.
    if (path.empty()) {
        return {};
    }
    std::error_code error;
    fs::create_directories(path, error);
    return error;
}

// A false result alone does not prove that the paths differ: a failed comparison also returns
// false, with `error` set.
bool PosixFileOperations::same_object(const std::string& a, const std::string& b,
                                      std::error_code& error) {
    return fs::equivalent(a, b, error);
}

std::optional<std::string> PosixFileOperations::read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string content;
    char buffer[16384];
    for (;;) {
        // A short read is not the end of the file; only a result of 0 is, so the loop goes on
        // until then. A read error discards what was gathered, so a caller never gets half a file.
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return content;
}

std::error_code PosixFileOperations::write_file(const std::string& path, std::string_view bytes) {
    // Truncation happens at the open, so a write that fails later leaves the old content lost and
    // the new content possibly incomplete.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return last_error();
    }
    return close_checked(fd, write_all(fd, bytes));
}

std::error_code PosixFileOperations::append_line(const std::string& path, std::string_view line) {
    // With O_APPEND each write lands at the current end of the file, even if another process has
    // added to it since the open.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return last_error();
    }
    // Line and newline are joined first so that they normally go out in a single write, not as two
    // that another writer could split.
    std::string text(line);
    text += '\n';
    return close_checked(fd, write_all(fd, text));
}

}  // namespace ordwick::update_helper
