// Validation and full decoding of one NSO executable module within the import
// budgets; decoded bytes are hashed and dropped, only NsoFacts remain.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/options.h"
#include "import/executable_facts.h"
#include "import/import_limits.h"
#include "platform/file.h"

namespace ordwick {

inline constexpr uint64_t kNsoHeaderBytes = 256;

// Reads the module from offset 0 of `file`, whose length is `file_length`; the
// handle's position afterwards is unspecified. The file is never modified.
Result<NsoFacts> decode_nso(File& file, uint64_t file_length, const ImportLimits& limits,
                            const CancelToken& cancel);

}  // namespace ordwick
