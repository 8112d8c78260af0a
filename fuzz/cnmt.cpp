// The content meta record (CNMT) of a Meta NCA.
#include <cstddef>
#include <cstdint>

#include "native/content_meta.h"

using namespace ordwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)parse_cnmt(ByteSpan(data, size));
    return 0;
}
