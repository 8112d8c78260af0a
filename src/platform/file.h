// Files by handle: opening (optionally relative to a directory handle without
// following reparse points), reading, writing, flushing and file information.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/io_error.h"

namespace ordwick {

template <typename T>
using IoResult = std::expected<T, IoError>;

struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct FileInfo {
    uint64_t size = 0;
    bool is_directory = false;
    bool is_regular = false;
    bool is_reparse_point = false;  // a symbolic link here
    uint64_t allocated_bytes = 0;
    FileIdentity identity;
};

enum class OpenMode : unsigned char {
    ReadOnly,
    ReadWrite,         // existing file
    CreateExclusive,   // new file, read and write; fails when the name exists
    CreateOrTruncate,  // read and write
};

// An owned file handle; closed when it goes out of scope.
class File {
  public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& other) noexcept : fd_(other.release()) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    static IoResult<File> open(const std::string& path, OpenMode mode);
    // Opens `name` relative to the directory handle `dir`. With `no_follow`, a
    // final component that is a reparse point (symbolic link) is refused.
    static IoResult<File> open_at(const File& dir, const std::string& name, OpenMode mode,
                                  bool no_follow);
    // Opens a directory handle (for relative opens and flushing).
    static IoResult<File> open_directory(const std::string& path);
    static IoResult<File> open_directory_at(const File& dir, const std::string& name,
                                            bool no_follow);

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void close();

    // Reads up to buffer.size() bytes at the current position; 0 at the end.
    IoResult<size_t> read(std::span<uint8_t> buffer);
    // Reads up to buffer.size() bytes at `offset` without moving the position.
    IoResult<size_t> read_at(std::span<uint8_t> buffer, uint64_t offset) const;
    // Reads exactly buffer.size() bytes at `offset`; an early end is UnexpectedEof.
    IoResult<void> read_exact_at(std::span<uint8_t> buffer, uint64_t offset) const;
    IoResult<void> write_all(std::span<const uint8_t> data);
    IoResult<void> write_all_at(std::span<const uint8_t> data, uint64_t offset);
    IoResult<uint64_t> seek_set(uint64_t offset);
    IoResult<uint64_t> seek_end(int64_t offset);
    IoResult<uint64_t> seek_current(int64_t offset);
    IoResult<void> set_size(uint64_t size);
    IoResult<void> sync();
    // Flushes the file's data (and the metadata needed to read it back) to
    // stable storage.
    IoResult<void> sync_data();
    // Starts writing the dirty pages of a byte range to storage without waiting
    // for them, so that a later sync() has less to wait for. Only a hint: it
    // guarantees nothing about durability.
    IoResult<void> start_writeback(uint64_t offset, uint64_t length);
    // Asks the system to read a byte range into its cache ahead of the reads
    // that will need it, without copying anything out. Only a hint.
    IoResult<void> start_reading(uint64_t offset, uint64_t length) const;
    IoResult<FileInfo> info() const;
    // The final path of the open handle.
    IoResult<std::string> final_path() const;

  private:
    int fd_ = -1;
};

}  // namespace ordwick
