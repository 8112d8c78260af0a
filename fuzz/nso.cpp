// An NSO module decoded whole: its header, segment layout and LZ4 segments.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "import/nso_decode.h"

using namespace ordwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::scratch("main.nso");
    fuzz::write_file(path, ByteSpan(data, size));
    auto file = File::open(path, OpenMode::ReadOnly);
    if (!file)
        fuzz::property_failed("open of the written module", path);
    (void)decode_nso(*file, size, default_import_limits(), new_cancel_token());
    return 0;
}
