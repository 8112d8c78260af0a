// "pack" of one console package handed over as a virtual source through the
// C interface. Whatever it packs must pass "verify", and its rebuild recipe
// must give back the package byte for byte.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "fuzz_support.h"
#include "round_trips.h"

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
    fuzz::check_archive_verifies(archive, "pack");
    fuzz::make_folder(folder);
    const fuzz::CommandRun rebuilt = fuzz::run_command({"rebuild", archive, folder});
    if (rebuilt.result != 0)
        fuzz::property_failed("rebuild of a packed archive", rebuilt.message);
    if (fuzz::read_file(folder + "/game.nsp") != Bytes(data, data + size))
        fuzz::property_failed("rebuild of a packed archive", "rebuilt bytes differ");
    return 0;
}
