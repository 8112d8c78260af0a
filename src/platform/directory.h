// Directory services by handle: the current directory, opening one name below a
// directory handle without following reparse points, listing a directory through
// its handle, and the bounded final path of a handle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"

namespace ordwick {

// What a name below a directory is, looked at without following it.
enum class EntryType : unsigned char {
    Directory,
    Regular,
    ReparsePoint,  // a symbolic link here
    Special,       // a device, pipe or socket
};

// One entry of a directory listing; "." and ".." are never entries.
struct DirectoryEntry {
    std::string name;
    EntryType type = EntryType::Regular;
    uint64_t size = 0;      // file size in bytes (0 for anything but a regular file)
    uint64_t modified = 0;  // last-write time in 100-ns units since 1601-01-01 UTC
};

// The process's current directory.
IoResult<std::string> current_directory();

// The type, size and last-write time of `name` below the directory handle `dir`,
// without following a final reparse point.
IoResult<DirectoryEntry> entry_info_at(const File& dir, const std::string& name);

// Opens `name` below the directory handle `dir` for reading, never following a
// reparse point and never blocking on a pipe or device. With `directory_only` the
// name must be a directory. A name that turns out to be a reparse point fails
// with EntryOpenError::ReparsePoint, one that is neither a file nor a directory
// with EntryOpenError::Special; those are refused before anything is opened
// where possible, and the opened handle is checked again.
enum class EntryOpenError : unsigned char { None, ReparsePoint, Special };
struct EntryOpenFailure {
    EntryOpenError kind = EntryOpenError::None;
    IoError error;  // the system's error when kind is None
};
std::expected<File, EntryOpenFailure> open_entry_at(const File& dir, const std::string& name,
                                                    bool directory_only);

// Opens a directory below `dir` for walking down a path: the name is examined
// without following it and opened only when it is a directory; a name that is
// swapped for something else in between is refused by the open itself.
enum class DirectoryStepError : unsigned char { System, ReparsePoint, NotDirectory, Changed };
struct DirectoryStepFailure {
    DirectoryStepError kind = DirectoryStepError::System;
    IoError error;  // the system's error when kind is System
};
std::expected<File, DirectoryStepFailure> open_directory_step(const File& dir,
                                                              const std::string& name);

// The root directory "/" of the file system.
IoResult<File> open_file_system_root();

// Lists the directory open as `dir` through the handle itself (the handle is
// duplicated, so its own position is untouched), in the order the system lists
// the entries; each entry is examined relative to the handle. The listing stops
// after `max_entries` entries, so a huge directory costs no more than that.
IoResult<std::vector<DirectoryEntry>> list_directory_entries(const File& dir,
                                                             uint64_t max_entries = UINT64_MAX);

// The final path of the open handle, or nothing when it is empty or longer than
// `length_limit` bytes.
IoResult<std::optional<std::string>> bounded_final_path(const File& handle, size_t length_limit);

}  // namespace ordwick
