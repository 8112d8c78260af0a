// "scan" of one console package handed over as a virtual source through the
// C interface.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

using namespace ordwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::VirtualSource source("game.nsp", ByteSpan(data, size));
    (void)fuzz::run_command({"scan", source.path()});
    return 0;
}
