// A QEL package: "pack-qel" of it, and whenever that writes an archive,
// "verify" must pass on it and "check-qel" must find every file of the
// package in it.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "round_trips.h"

using namespace ordwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string qel = fuzz::scratch("input.qel");
    const std::string archive = fuzz::scratch("qel.tq");
    fuzz::remove_path(archive);
    fuzz::write_file(qel, ByteSpan(data, size));
    const fuzz::CommandRun packed =
        fuzz::run_command({"pack-qel", qel, archive, "--platform", "switch1", "--no-trail"});
    if (packed.result != 0)
        return 0;
    fuzz::check_archive_verifies(archive, "pack-qel");
    const fuzz::CommandRun checked = fuzz::run_command({"check-qel", qel, archive});
    if (checked.result != 0)
        fuzz::property_failed("check-qel of a packed QEL package", checked.message);
    return 0;
}
