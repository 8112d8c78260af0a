// Giving a file's disk space back without changing its bytes or length: the
// sparse-file switch and the deallocation (zeroing) of a byte range.
#pragma once

#include <cstdint>

#include "platform/file.h"

namespace ordwick {

// Prepares the file for holes. Every regular file may hold holes here, so
// this only checks that the handle is open.
IoResult<void> set_sparse(const File& file);

// Deallocates [offset, end): the range then reads as zero bytes and the file
// keeps its length. A file system without hole support fails with its error.
IoResult<void> zero_file_range(const File& file, uint64_t offset, uint64_t end);

}  // namespace ordwick
