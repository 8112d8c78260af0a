// Byte-range locks on an open file: an exclusive lock taken without waiting,
// owned by the handle and released when the handle closes.
#pragma once

#include <cstdint>

#include "platform/file.h"

namespace ordwick {

// Locks `length` bytes at `offset` exclusively without waiting. The lock
// belongs to this handle (an open-file-description lock): other handles of
// the same file, in this process or another, cannot take it, and closing any
// other descriptor of the file does not release it. The handle must be open
// for writing. A lock held elsewhere fails with the system's error.
IoResult<void> try_lock_range(const File& file, uint64_t offset, uint64_t length);
// The same as a shared lock: any number of handles may share it, and it keeps
// an exclusive lock out. The handle must be open for reading.
IoResult<void> try_lock_range_shared(const File& file, uint64_t offset, uint64_t length);
// True when a lock failed because another handle holds a conflicting lock
// (rather than because the file system has no locks).
bool is_lock_conflict(const IoError& error);
// Releases this handle's lock of the range.
IoResult<void> unlock_range(const File& file, uint64_t offset, uint64_t length);

}  // namespace ordwick
