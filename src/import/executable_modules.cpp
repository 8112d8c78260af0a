// NSO module recognition, the shared decode budget and bounded NPDM reads.
#include "import/executable_modules.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "import/npdm_validate.h"

namespace ordwick {

// Supplies the helpers for telling NSO modules from other files, by name or by leading bytes, for
// charging decoded bytes against a work limit, and for reading a descriptor into memory under a
// fixed bound.
bool is_executable_module_name(std::string_view name) {
    return name == "main" || name == "rtld" || name == "sdk" || name.starts_with("subsdk");
}

bool has_nso_magic(ByteSpan leading) {
    return leading.size() == 4 && std::memcmp(leading.data(), "NSO", 3) == 0;
}

ImportLimits with_remaining_work(const ImportLimits& limits, uint64_t used) {
    ImportLimits reduced = limits;
    reduced.max_work_bytes = saturating_sub(limits.max_work_bytes, used);
    return reduced;
}

Result<Bytes> read_npdm_bytes(ByteSource& source, uint64_t expected_length) {
    // One byte of room past the bound shows a file that grew beyond it.
    Bytes bytes(static_cast<size_t>(std::min(expected_length, kMaxNpdmBytes) + 1));
    size_t filled = 0;
    while (true) {
        // Checked before reading, because a read with no room left could return 0 and pass for the
        // end. A full buffer doubles, so 1001 bytes become 2002, up to a cap of one byte past the
        // bound; filling that proves the file too large.
        if (filled == bytes.size()) {
            if (bytes.size() > kMaxNpdmBytes)
                return std::unexpected(resource_limit_error("NPDM exceeds 1 MiB"));
            bytes.resize(std::min<size_t>(bytes.size() * 2, kMaxNpdmBytes + 1));
        }
        auto got = source.read(MutableByteSpan(bytes.data() + filled, bytes.size() - filled));
        if (!got)
            return std::unexpected(io_error(got.error()));
        if (*got == 0)
            break;
        filled += *got;
    }
    bytes.resize(filled);
    return bytes;
}

}  // namespace ordwick
