// The control property block (NACP); callers hand over 0x4000 bytes, so the
// input is cut or zero-padded to that size.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "native/nacp.h"

using namespace ordwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes block(0x4000, 0);
    std::copy_n(data, std::min<size_t>(size, block.size()), block.begin());
    (void)read_nacp(block);
    return 0;
}
