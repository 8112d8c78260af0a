// "inspect-tree" of a fixed extracted folder under a fuzzed import manifest
// (the folder's own manifest is the seed), for its snapshot key "base".
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "scene.h"

using namespace ordwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& folder = fuzz::scene_extraction(false);
    const std::string manifest = fuzz::scratch("input.tqimport");
    fuzz::write_file(manifest, ByteSpan(data, size));
    (void)fuzz::run_command({"inspect-tree", folder, manifest, "base"});
    return 0;
}
