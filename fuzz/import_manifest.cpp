// The text of an import manifest under the default import limits.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "import/import_limits.h"
#include "import/import_manifest.h"

using namespace ordwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)parse_import_manifest_text(text, default_import_limits());
    return 0;
}
