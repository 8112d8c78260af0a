// "extract" of an archive file with its restoration recipe; whenever the
// recipe is written, "restore" must give back the very same file.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

using namespace ordwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string archive = fuzz::scratch("input.tq");
    const std::string folder = fuzz::scratch("extracted");
    const std::string restored = fuzz::scratch("restored.tq");
    fuzz::remove_path(folder);
    fuzz::remove_path(restored);
    fuzz::write_file(archive, ByteSpan(data, size));
    const fuzz::CommandRun extracted = fuzz::run_command({"extract", archive, folder});
    if (extracted.result == 0 && extracted.has_line("@RESTORE_STATUS\tcreated")) {
        const fuzz::CommandRun back = fuzz::run_command({"restore", folder, restored});
        if (back.result != 0)
            fuzz::property_failed("restore of an extraction", back.message);
        if (fuzz::read_file(restored) != Bytes(data, data + size))
            fuzz::property_failed("restore of an extraction", "restored bytes differ");
    }
    return 0;
}
