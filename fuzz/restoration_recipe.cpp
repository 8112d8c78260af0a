// "restore" of a fixed extracted folder whose restoration recipe is the
// input: the input is the recipe's decoded stream, compressed here so that
// mutations reach the operations rather than the Zstandard frame.
#include <zstd.h>

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "scene.h"

using namespace ordwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& folder = fuzz::scene_extraction(true);
    const std::string restored = fuzz::scratch("restored.tq");
    fuzz::remove_path(restored);
    Bytes frame(ZSTD_compressBound(size));
    const size_t n = ZSTD_compress(frame.data(), frame.size(), data, size, 1);
    if (ZSTD_isError(n))
        fuzz::property_failed("recipe compression", ZSTD_getErrorName(n));
    frame.resize(n);
    fuzz::write_file(folder + "/.tqrestore.zst", frame);
    (void)fuzz::run_command({"restore", folder, restored});
    return 0;
}
