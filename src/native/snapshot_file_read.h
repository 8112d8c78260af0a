// Reading a byte range of one stored file of an archived snapshot by its path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"

namespace ordwick {

// Fills the whole buffer with the bytes of the snapshot's file at `path` ("/"
// between components) from `offset`; the archive is opened and validated first.
Status read_snapshot_file(const std::string& archive, const Digest& identity, std::string_view path,
                          uint64_t offset, MutableByteSpan buffer, const WriterOptions& options);

}  // namespace ordwick
