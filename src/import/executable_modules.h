// What the executable checks of an ExeFS share: which files are NSO modules, the
// work budget left for the next module, and reading a Program descriptor whole.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/reader.h"
#include "import/import_limits.h"

namespace ordwick {

// "main", "rtld", "sdk" and every name that begins with "subsdk".
bool is_executable_module_name(std::string_view name);

// True when exactly four leading bytes were read and the first three are "NSO".
bool has_nso_magic(ByteSpan leading);

// A copy of `limits` whose `max_work_bytes` is what `used` leaves (0 when nothing).
ImportLimits with_remaining_work(const ImportLimits& limits, uint64_t used);

// Reads `source` to its end (the read that returns 0 included) into memory,
// refusing with ResourceLimit "NPDM exceeds 1 MiB" a source that delivers more
// than 1 MiB. A read failure is an Io error with the failure's text.
Result<Bytes> read_npdm_bytes(ByteSource& source, uint64_t expected_length);

}  // namespace ordwick
