// The independent checker itself: forged archives that it must refuse (each
// resealed so that only the forged rule is broken), and the header slot
// selection of an edited archive, which it must accept.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "archive/archive_probe.h"
#include "archive/layout.h"
#include "archive/scratch_dir.h"
#include "reader/reader_fixture.h"

namespace ordwick {
namespace {

using namespace header_slot_offset;
using reader_testing::reseal;
using reader_testing::reseal_crc;
using reader_testing::rich_archive;
using reader_testing::slot_u64;
using write_testing::CheckResult;
using write_testing::run_tq_check;

// Follows the catalog offset that the header stores. The pointer aims into `a`, so it dies with
// any resize of the vector.
uint8_t* catalog_of(Bytes& a) {
    return &a[slot_u64(a, catalog_offset)];
}
// The u64 at catalog offset 64 places the snapshot table relative to the catalog's start, and each
// record takes 120 bytes: index 2 begins 240 bytes into the table. The index is not checked
// against the snapshot count.
uint8_t* snapshot_record(Bytes& a, uint32_t index) {
    uint8_t* c = catalog_of(a);
    return c + load_u64le(c + 64) + 120 * index;
}

// The checker takes a path, so the bytes go through a file in a scratch directory that lives until
// the checker has returned.
CheckResult check_bytes(const Bytes& bytes) {
    testing::ScratchDir dir;
    const std::string path = dir.file("forged.tq");
    testing::write_file_bytes(path, bytes);
    return run_tq_check(path);
}

// The unchanged archive has to pass first; otherwise a refusal below would say nothing about the
// forgery.
TEST(TqCheck, RefusesForgedCatalogsAndHeaders) {
    ASSERT_EQ(check_bytes(rich_archive()).status, 0);
    struct Case {
        const char* name;
        std::function<void(Bytes&)> forge;
        const char* message;  // part of the checker's complaint
    };
    const std::vector<Case> cases = {
        {"two snapshots swapped",
         [](Bytes& a) {
             // Records 0 and 1 trade places as whole 120-byte blocks, so each stays intact and
             // only their order is wrong.
             uint8_t* first = snapshot_record(a, 0);
             std::swap_ranges(first, first + 120, first + 120);
             reseal(a);
         },
         "snapshot 1 is out of canonical order"},
        {"title offset shifted",
         [](Bytes& a) {
             uint8_t* title = catalog_of(a) + 128 + 28;
             store_u32le(title, load_u32le(title) + 1);
             reseal(a);
         },
         "interning order"},
        {"identity bit flipped",
         [](Bytes& a) {
             // One bit in byte 7 of the field at record offset 56 is enough, because the checker
             // recomputes the identity and compares.
             snapshot_record(a, 2)[56 + 7] ^= 0x10;
             reseal(a);
         },
         "snapshot 2 identity differs from its recomputed identity"},
        {"logical size changed",
         [](Bytes& a) {
             uint8_t* size = snapshot_record(a, 0) + 16;
             store_u64le(size, load_u64le(size) + 1);
             reseal(a);
         },
         "snapshot 0 logical size"},
        {"one generation, two different slots",
         [](Bytes& a) {
             // Slot 1 starts at byte 4096. Renewing its CRC keeps the slot valid, so the checker
             // meets two valid slots of one generation that disagree, not one damaged slot.
             a[4096 + catalog_digest] ^= 1;
             reseal_crc(a, 1);
         },
         "both header slots claim one generation with different bytes"},
        {"both slots damaged",
         [](Bytes& a) {
             // No reseal here: both slots keep the checksum of their former bytes, so neither can
             // be selected.
             a[0] ^= 1;
             store_u64le(&a[4096 + generation], 1);
         },
         "no valid header slot"},
    };
    for (const Case& c : cases) {
        Bytes forged = rich_archive();
        c.forge(forged);
        const CheckResult result = check_bytes(forged);
        // The status alone would also accept a refusal for some other reason; the message ties it
        // to the rule that was broken.
        EXPECT_NE(result.status, 0) << c.name;
        EXPECT_NE(result.output.find(c.message), std::string::npos)
            << c.name << ": " << result.output;
    }
}

// An edit commits a higher generation in the other slot; the older slot may
// also be torn. Either way the committed slot decides.
TEST(TqCheck, SelectsTheCommittedSlotOfAnEditedArchive) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> edit;
        const char* slot;
    };
    const std::vector<Case> cases = {
        {"generation 1 in slot 1",
         [](Bytes& a) {
             // Slot 1 now outranks slot 0, and its renewed CRC makes the higher generation count.
             store_u64le(&a[4096 + generation], 1);
             reseal_crc(a, 1);
         },
         "1"},
        {"generation 2 in slot 0, slot 1 torn",
         [](Bytes& a) {
             // Slot 0 is resealed with generation 2, while the flipped byte in slot 1 is left
             // without a new CRC, as after a torn write. Selection must pass over slot 1 and still
             // succeed.
             store_u64le(&a[generation], 2);
             reseal_crc(a, 0);
             a[4096 + 40] ^= 0xFF;
         },
         "0"},
    };
    for (const Case& c : cases) {
        Bytes edited = rich_archive();
        c.edit(edited);
        CheckResult result = check_bytes(edited);
        ASSERT_EQ(result.status, 0) << c.name << ": " << result.output;
        EXPECT_EQ(result.summary["committed_slot"], c.slot) << c.name;
        EXPECT_NE(result.summary["generation"], "0") << c.name;
    }
}

}  // namespace
}  // namespace ordwick
