// "pack" of one console package handed over as a virtual source through the
// C interface. Whatever it packs must pass "verify", and its rebuild recipe
// must give back the package byte for byte.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "fuzz_support.h"

using namespace ordwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string archive = fuzz::scratch("packed.tq");
    const std::string folder = fuzz::scratch("rebuilt");
    fuzz::remove_path(archive);
    fuzz::remove_path(folder);
    const fuzz::VirtualSource source("game.nsp", ByteSpan(data, size));
    const fuzz::CommandRun packed = fuzz::run_command({"pack", source.path(), archive});
    if (packed.result != 0)
        return 0;
    const fuzz::CommandRun verified = fuzz::run_command({"verify", archive});
    if (verified.result != 0)
        fuzz::property_failed("verify of a packed archive", verified.message);
    fuzz::make_folder(folder);
    const fuzz::CommandRun rebuilt = fuzz::run_command({"rebuild", archive, folder});
    if (rebuilt.result != 0)
        fuzz::property_failed("rebuild of a packed archive", rebuilt.message);
    if (fuzz::read_file(folder + "/game.nsp") != Bytes(data, data + size))
        fuzz::property_failed("rebuild of a packed archive", "rebuilt bytes differ");
    return 0;
}
