// The Program descriptor (main.npdm) against both profiles, and the profile
// detection.
#include <cstddef>
#include <cstdint>

#include "import/npdm_validate.h"

using namespace ordwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteSpan bytes(data, size);
    (void)detect_npdm_profile(bytes);
    (void)validate_npdm(bytes, NpdmProfile::MetaAcid2048V1);
    (void)validate_npdm(bytes, NpdmProfile::MetaAcid3072V1);
    return 0;
}
