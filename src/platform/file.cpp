// POSIX implementation of file handles.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/stat_info.h"

namespace ordwick {

namespace {

// Turns POSIX calls on one owned descriptor into IoResult values. The static openers hand a fresh
// descriptor to a File, and moving, closing and destruction keep it with a single owner. Reads,
// writes and seeks without an explicit offset share the descriptor's file position, while the
// variants that take an offset leave it alone. The exact and whole-buffer transfers loop until
// everything is moved, because one system call may move less than was asked.
int open_flags(OpenMode mode) {
    switch (mode) {
        case OpenMode::ReadOnly:
            return O_RDONLY;
        case OpenMode::ReadWrite:
            return O_RDWR;
        case OpenMode::CreateExclusive:
            return O_RDWR | O_CREAT | O_EXCL;
        case OpenMode::CreateOrTruncate:
            return O_RDWR | O_CREAT | O_TRUNC;
    }
    return O_RDONLY;
}

// Call this directly after the failing call, since any later library call may overwrite errno.
IoError last_error() {
    return IoError::from_os(errno);
}

}  // namespace

File& File::operator=(File&& other) noexcept {
    // Without this test, assigning a File to itself would close its descriptor and leave it empty.
    if (this != &other) {
        close();
        // release sets the source to -1, so its destructor closes nothing and the descriptor keeps
        // one owner.
        fd_ = other.release();
    }
    return *this;
}

File::~File() {
    close();
}

void File::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Makes a second close do nothing. A stale number could by then belong to another file
        // opened elsewhere in the process.
        fd_ = -1;
    }
}

IoResult<File> File::open(const std::string& path, OpenMode mode) {
    int fd;
    do {
        // The permission bits matter only when the mode creates the file, and the process's umask
        // reduces them further.
        fd = ::open(path.c_str(), open_flags(mode) | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(last_error());
    return File(fd);
}

IoResult<File> File::open_at(const File& dir, const std::string& name, OpenMode mode,
                             bool no_follow) {
    // O_NOFOLLOW concerns only the last component; links earlier in the name are still followed.
    int flags = open_flags(mode) | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
    int fd;
    do {
        fd = ::openat(dir.fd(), name.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(last_error());
    return File(fd);
}

IoResult<File> File::open_directory(const std::string& path) {
    // An empty path stands for the current directory here; passed on unchanged, it would fail with
    // ENOENT.
    int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(last_error());
    return File(fd);
}

IoResult<File> File::open_directory_at(const File& dir, const std::string& name, bool no_follow) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
    int fd = ::openat(dir.fd(), name.c_str(), flags);
    if (fd < 0)
        return std::unexpected(last_error());
    return File(fd);
}

IoResult<size_t> File::read(std::span<uint8_t> buffer) {
    for (;;) {
        ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0)
            return static_cast<size_t>(n);
        // A read that fails with EINTR has transferred nothing, so repeating it loses no data.
        if (errno != EINTR)
            return std::unexpected(last_error());
    }
}

IoResult<size_t> File::read_at(std::span<uint8_t> buffer, uint64_t offset) const {
    for (;;) {
        ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n >= 0)
            return static_cast<size_t>(n);
        if (errno != EINTR)
            return std::unexpected(last_error());
    }
}

IoResult<void> File::read_exact_at(std::span<uint8_t> buffer, uint64_t offset) const {
    size_t done = 0;
    while (done < buffer.size()) {
        // Each round asks for the rest only. For 10 bytes at offset 100, a first read of 4 is
        // followed by a request for 6 bytes at offset 104.
        auto n = read_at(buffer.subspan(done), offset + done);
        if (!n)
            return std::unexpected(n.error());
        // The remaining span is not empty here, so 0 can only mean the end of the file; without
        // this test the loop would never finish. An empty buffer succeeds without any read.
        if (*n == 0)
            return std::unexpected(IoError::unexpected_eof());
        done += *n;
    }
    return {};
}

// On failure the bytes already written stay in the file and the position stays after them; the
// caller is not told how many there were.
IoResult<void> File::write_all(std::span<const uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error());
        }
        // A write that makes no progress becomes an error, since retrying it could loop forever.
        if (n == 0)
            return std::unexpected(IoError::other("failed to write whole buffer"));
        done += static_cast<size_t>(n);
    }
    return {};
}

IoResult<void> File::write_all_at(std::span<const uint8_t> data, uint64_t offset) {
    size_t done = 0;
    while (done < data.size()) {
        // Both the data pointer and the file offset advance by what is done, so a short write
        // continues without a gap or overlap.
        ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done,
                             static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error());
        }
        if (n == 0)
            return std::unexpected(IoError::other("failed to write whole buffer"));
        done += static_cast<size_t>(n);
    }
    return {};
}

IoResult<uint64_t> File::seek_set(uint64_t offset) {
    // A larger value would turn negative in the cast to off_t.
    if (offset > static_cast<uint64_t>(INT64_MAX))
        return std::unexpected(IoError::from_os(EINVAL));
    off_t r = ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
    if (r < 0)
        return std::unexpected(last_error());
    return static_cast<uint64_t>(r);
}

// The offset counts from the end and the result is the new absolute position: -4 on a 100-byte
// file gives 96, and 0 gives the file's size.
IoResult<uint64_t> File::seek_end(int64_t offset) {
    off_t r = ::lseek(fd_, static_cast<off_t>(offset), SEEK_END);
    if (r < 0)
        return std::unexpected(last_error());
    return static_cast<uint64_t>(r);
}

// An offset of 0 reports the current position without moving it.
IoResult<uint64_t> File::seek_current(int64_t offset) {
    off_t r = ::lseek(fd_, static_cast<off_t>(offset), SEEK_CUR);
    if (r < 0)
        return std::unexpected(last_error());
    return static_cast<uint64_t>(r);
}

IoResult<void> File::set_size(uint64_t size) {
    // Growing the file adds bytes that read as zero. The file position does not move, even when it
    // ends up beyond the new end.
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
        return std::unexpected(last_error());
    return {};
}

IoResult<void> File::start_writeback(uint64_t offset, uint64_t length) {
    // A length of 0 means everything from the offset to the end of the file.
    if (::sync_file_range(fd_, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                          SYNC_FILE_RANGE_WRITE) != 0) {
        return std::unexpected(last_error());
    }
    return {};
}

IoResult<void> File::start_reading(uint64_t offset, uint64_t length) const {
    // posix_fadvise returns its error number instead of setting errno, so last_error would report
    // the wrong code here.
    if (const int failed = ::posix_fadvise(fd_, static_cast<off_t>(offset),
                                           static_cast<off_t>(length), POSIX_FADV_WILLNEED);
        failed != 0) {
        return std::unexpected(IoError::from_os(failed));
    }
    return {};
}

IoResult<void> File::sync_data() {
    if (::fdatasync(fd_) != 0)
        return std::unexpected(last_error());
    return {};
}

IoResult<void> File::sync() {
    if (::fsync(fd_) != 0)
        return std::unexpected(last_error());
    return {};
}

IoResult<FileInfo> File::info() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
        return std::unexpected(last_error());
    return file_info_from_stat(st);
}

IoResult<std::string> File::final_path() const {
    std::string link = "/proc/self/fd/" + std::to_string(fd_);
    std::string out(4096, '\0');
    ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
    if (n < 0)
        return std::unexpected(last_error());
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace ordwick
