// Opening a path for reading without waiting on what it names (a FIFO, a
// device), and the stamp that tells whether an open file changed since.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file.h"

namespace ordwick {

// Opens `path` for reading so that opening never blocks (a FIFO without a
// writer, a device that waits); the handle then reads as an ordinary one. The
// caller checks `info().is_regular` before trusting its size.
IoResult<File> open_for_reading_without_waiting(const std::string& path);

// Opens the file an operand names for reading: the open never waits, and
// anything but a regular file (a FIFO, a device, a folder, a socket) is refused
// before a byte is read, with the text "{path} is not a regular file". A
// symbolic link is followed to what it names.
IoResult<File> open_regular_file(const std::string& path);

// A second read-only handle of the file that `file` has open (its own file
// position), even when no path names that file any more.
IoResult<File> reopen_for_reading(const File& file);

// What a file looked like when it was stamped: a write, a truncation, a
// replacement or a change of its times gives a different stamp.
struct FileStamp {
    FileIdentity identity;
    uint64_t size = 0;
    int64_t modified_seconds = 0;
    int64_t modified_nanos = 0;
    int64_t changed_seconds = 0;
    int64_t changed_nanos = 0;

    bool operator==(const FileStamp&) const = default;
};

IoResult<FileStamp> file_stamp(const File& file);

// Sets the file's modification time to the file system's present time, which
// also sets its change time: a probe of the file system's clock.
IoResult<void> set_times_to_now(const File& file);

}  // namespace ordwick
