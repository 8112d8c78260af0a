// NPDM validation against both ACID profiles: the facts of valid descriptors,
// every header, block and access-table refusal, and profile detection.
#include "import/npdm_validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture/console_builder.h"

namespace ordwick {
namespace {

using fixture::NpdmSpec;

// Where the fixture builder places the blocks.
constexpr size_t kAci = 0x80;
// The ACI0 block is 0x70 bytes long and ACID follows it directly: 0x80 + 0x70 = 0xF0.
constexpr size_t kAcid = 0xF0;
// A 2048-bit value takes 0x100 bytes, so 0x200 is room for two of them ahead of the ACID header,
// which lands at 0x2F0. A file of the 3072-bit profile has its header elsewhere, so patches at
// this offset fit narrow files only.
constexpr size_t kAcidHeader = kAcid + 0x200;  // 2048-bit profile

// Overwrites four bytes in place in little-endian order. The length of the file never changes, and
// `at` must leave room for four bytes.
void patch32(Bytes& b, size_t at, uint32_t value) {
    store_u32le(b.data() + at, value);
}

// Unsupported layouts share this prefix, but their error kind is the same invalid input as for
// malformed files.
std::string unsupported(const std::string& reason) {
    return "unsupported import profile: " + reason;
}

// 0x77 sets each bit of the low flag byte except 0x08 and 0x80, the two that RefusesBadDescriptors
// shows to be refused. The facts are compared as a whole, so they must also name the profile that
// was asked for.
TEST(NpdmValidate, ReportsTheFactsOfBothProfiles) {
    for (NpdmProfile profile : {NpdmProfile::MetaAcid2048V1, NpdmProfile::MetaAcid3072V1}) {
        NpdmSpec spec;
        spec.profile = profile;
        spec.flags = 0x77;
        spec.remote_memory_size = 0x12345;
        Bytes npdm = fixture::build_npdm(spec);
        auto facts = validate_npdm(npdm, profile);
        ASSERT_TRUE(facts) << facts.error().message;
        EXPECT_EQ(*facts, (NpdmFacts{spec.program_id, 0x77, 0x12345, profile}));
    }
}

// Both ends of the length range are inclusive: kMaxNpdmBytes and 128 pass the check, one byte more
// or less does not.
TEST(NpdmValidate, BoundsTheFileLength) {
    Bytes npdm = fixture::build_npdm(NpdmSpec{});
    Bytes one_mib = npdm;
    // Growing the file pads it with zeros after the last block, so this also shows that trailing
    // bytes are accepted.
    one_mib.resize(kMaxNpdmBytes);
    EXPECT_TRUE(validate_npdm(one_mib, NpdmProfile::MetaAcid2048V1));

    Bytes too_long = one_mib;
    too_long.push_back(0);
    Bytes too_short(npdm.begin(), npdm.begin() + 127);
    for (const Bytes& b : {too_long, too_short}) {
        auto result = validate_npdm(b, NpdmProfile::MetaAcid2048V1);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), invalid_input_error("NPDM lacks a bounded META header"));
    }
    // 128 bytes pass the length check and fail on the blocks that are not there.
    auto header_only =
        validate_npdm(Bytes(npdm.begin(), npdm.begin() + 128), NpdmProfile::MetaAcid2048V1);
    // The different message proves the point: the length was accepted and a later check, on the
    // block ranges, stopped it.
    ASSERT_FALSE(header_only);
    EXPECT_EQ(header_only.error().message, "native structure range exceeds its parent");
}

// `patch` edits a valid file in place, and `message` is the exact text expected afterwards.
struct Fault {
    const char* name;
    std::function<void(Bytes&)> patch;
    std::string message;
};

// Each entry breaks one rule of a file that otherwise validates, so the message shows which check
// caught it.
TEST(NpdmValidate, RefusesBadDescriptors) {
    const Bytes valid = fixture::build_npdm(NpdmSpec{});
    // `a` is a local variable, so lambdas that use it capture with [=]. Those that need only the
    // namespace constants capture nothing.
    const size_t a = kAcidHeader;
    // Many values sit just past a limit. ACI0 needs 0x40 bytes, so size 0x3F fails, and so does an
    // offset that leaves only 0x3C bytes in the file. ACID at 0xC0 falls inside ACI0, which runs
    // from 0x80 to 0xF0. Table offsets count from the start of their block, hence the added 0x200
    // for ACID. In ACI0 the file-access table starts at 0x40 and 27 bytes are too few, so it
    // reaches at least 0x5C and a kernel table at 0x58 shares bytes with it.
    std::vector<Fault> faults = {
        {"magic", [](Bytes& b) { b[0] = 'X'; }, "NPDM lacks a bounded META header"},
        {"META reserved word", [](Bytes& b) { b[0x08] = 1; },
         unsupported("unsupported NPDM flags, address space or reserved fields")},
        {"META reserved byte", [](Bytes& b) { b[0x0D] = 1; },
         unsupported("unsupported NPDM flags, address space or reserved fields")},
        {"META reserved block", [](Bytes& b) { b[0x6F] = 1; },
         unsupported("unsupported NPDM flags, address space or reserved fields")},
        {"flags 0x08", [](Bytes& b) { b[0x0C] = 0x08; },
         unsupported("unsupported NPDM flags, address space or reserved fields")},
        {"flags 0x80", [](Bytes& b) { b[0x0C] = 0x80; },
         unsupported("unsupported NPDM flags, address space or reserved fields")},
        {"priority 64", [](Bytes& b) { b[0x0E] = 64; }, "NPDM priority or stack alignment invalid"},
        {"stack 0x1800", [](Bytes& b) { patch32(b, 0x1C, 0x1800); },
         "NPDM priority or stack alignment invalid"},
        {"ACI0 size", [](Bytes& b) { patch32(b, 0x74, 0x3F); },
         "NPDM ACI0/ACID header bounds invalid"},
        {"ACI0 offset", [](Bytes& b) { patch32(b, 0x70, 0x7C); },
         "NPDM ACI0/ACID header bounds invalid"},
        {"ACID offset alignment", [](Bytes& b) { patch32(b, 0x78, kAcid + 2); },
         "NPDM ACI0/ACID header bounds invalid"},
        {"ACID size", [](Bytes& b) { patch32(b, 0x7C, 0x23F); },
         "NPDM ACI0/ACID header bounds invalid"},
        {"ACI0 past the file", [](Bytes& b) { patch32(b, 0x70, b.size() - 0x3C); },
         "native structure range exceeds its parent"},
        {"ACID past the file", [](Bytes& b) { patch32(b, 0x7C, b.size() - kAcid + 1); },
         "native structure range exceeds its parent"},
        {"blocks overlap", [](Bytes& b) { patch32(b, 0x78, kAci + 0x40); },
         "native structure regions overlap"},
        {"ACI0 magic", [](Bytes& b) { b[kAci] = 'X'; },
         unsupported("NPDM does not match the declared ACI0/ACID profile")},
        {"ACID magic", [=](Bytes& b) { b[a] = 'X'; },
         unsupported("NPDM does not match the declared ACI0/ACID profile")},
        {"signed size", [=](Bytes& b) { b[a + 4] ^= 1; },
         "ACID signed region size disagrees with its envelope"},
        {"ACI0 reserved 0x04", [](Bytes& b) { b[kAci + 0x04] = 1; },
         unsupported("unsupported ACI0/ACID reserved fields")},
        {"ACI0 reserved 0x18", [](Bytes& b) { b[kAci + 0x1F] = 1; },
         unsupported("unsupported ACI0/ACID reserved fields")},
        {"ACI0 reserved 0x38", [](Bytes& b) { b[kAci + 0x38] = 1; },
         unsupported("unsupported ACI0/ACID reserved fields")},
        {"ACID reserved 0x0A", [=](Bytes& b) { b[a + 0x0B] = 1; },
         unsupported("unsupported ACI0/ACID reserved fields")},
        {"ACID reserved 0x38", [=](Bytes& b) { b[a + 0x3F] = 1; },
         unsupported("unsupported ACI0/ACID reserved fields")},
        {"ACID flags", [=](Bytes& b) { patch32(b, a + 0x0C, 0x100); },
         unsupported("unsupported ACID flags")},
        {"Program ID 0",
         [=](Bytes& b) {
             // The low end of the ACID range is lowered to 0 together with the ID. Otherwise the
             // ID would simply lie below the range; this way the test shows that 0 is refused even
             // when the range would include it.
             store_u64le(b.data() + kAci + 0x10, 0);
             store_u64le(b.data() + a + 0x10, 0);
         },
         "ACI0 Program ID is outside ACID range"},
        {"Program ID above the range", [](Bytes& b) { b[kAci + 0x10] += 1; },
         "ACI0 Program ID is outside ACID range"},
        {"no file-access table", [](Bytes& b) { patch32(b, kAci + 0x24, 0); },
         "NPDM requires a complete file-access header"},
        {"absent table beyond the block", [](Bytes& b) { patch32(b, kAci + 0x28, 0x71); },
         "native structure range exceeds its parent"},
        {"table in the block header", [](Bytes& b) { patch32(b, kAci + 0x20, 0x3C); },
         "NPDM access table alignment/header overlap"},
        {"kernel table of 6 bytes", [](Bytes& b) { patch32(b, kAci + 0x34, 6); },
         "NPDM access table alignment/header overlap"},
        {"kernel table unaligned", [](Bytes& b) { patch32(b, kAci + 0x30, 0x62); },
         "NPDM access table alignment/header overlap"},
        {"ACI0 file access of 27 bytes", [](Bytes& b) { patch32(b, kAci + 0x24, 27); },
         "NPDM file access table is truncated"},
        {"ACID file access of 43 bytes", [=](Bytes& b) { patch32(b, a + 0x24, 43); },
         "NPDM file access table is truncated"},
        {"table past the block", [](Bytes& b) { patch32(b, kAci + 0x30, 0x6C); },
         "native structure range exceeds its parent"},
        {"file-access version", [](Bytes& b) { b[kAci + 0x40] = 2; },
         unsupported("NPDM file-access header version")},
        {"tables share bytes", [](Bytes& b) { patch32(b, kAci + 0x30, 0x58); },
         "native structure regions overlap"},
        {"ACID tables share bytes", [=](Bytes& b) { patch32(b, a + 0x30, 0x200 + 0x68); },
         "native structure regions overlap"},
    };
    // Each fault starts from a fresh copy, so no patch leaks into the next one.
    for (const Fault& f : faults) {
        Bytes npdm = valid;
        f.patch(npdm);
        auto result = validate_npdm(npdm, NpdmProfile::MetaAcid2048V1);
        ASSERT_FALSE(result) << f.name;
        EXPECT_EQ(result.error(), invalid_input_error(f.message)) << f.name;
    }
}

// An absent table may point anywhere up to the end of its block. Offset 0x70 with size 0 is
// accepted here, while 0x71 is refused in the list above.
TEST(NpdmValidate, AbsentServiceTablesAreAccepted) {
    Bytes npdm = fixture::build_npdm(NpdmSpec{});
    // Guards the fixture: with a size other than 0, offset 0x70 would run past the block and the
    // test would check something else.
    EXPECT_EQ(load_u32le(npdm.data() + kAci + 0x2C), 0u);  // service table: size 0
    patch32(npdm, kAci + 0x28, 0x70);                      // an offset at the block's end
    EXPECT_TRUE(validate_npdm(npdm, NpdmProfile::MetaAcid2048V1));
}

// The declared profile is binding. Validation reports a mismatch and does not try the other
// layout.
TEST(NpdmValidate, RefusesTheOtherProfile) {
    NpdmSpec spec;
    spec.profile = NpdmProfile::MetaAcid3072V1;
    Bytes wide = fixture::build_npdm(spec);
    auto as_2048 = validate_npdm(wide, NpdmProfile::MetaAcid2048V1);
    ASSERT_FALSE(as_2048);
    EXPECT_EQ(as_2048.error().message,
              unsupported("NPDM does not match the declared ACI0/ACID profile"));

    // Any descriptor contradicts the Absent profile, even one that is valid under its own.
    auto absent = validate_npdm(wide, NpdmProfile::Absent);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), invalid_input_error(unsupported("NPDM present with absent profile")));
}

// Detection returns a name and no error: what it cannot recognise is "none". The names are the
// strings a snapshot record carries in its last field.
TEST(NpdmValidate, DetectsTheProfile) {
    NpdmSpec wide;
    wide.profile = NpdmProfile::MetaAcid3072V1;
    Bytes narrow_file = fixture::build_npdm(NpdmSpec{});
    Bytes wide_file = fixture::build_npdm(wide);
    Bytes no_acid = narrow_file;
    no_acid[kAcidHeader] = 'X';
    // Leaves three of the four bytes of the ACID magic, so the comparison would need one byte past
    // the end.
    Bytes cut(narrow_file.begin(), narrow_file.begin() + kAcidHeader + 3);
    Bytes not_meta = narrow_file;
    not_meta[0] = 'm';

    EXPECT_EQ(detect_npdm_profile(narrow_file), "meta-acid2048-v1");
    EXPECT_EQ(detect_npdm_profile(wide_file), "meta-acid3072-v1");
    EXPECT_EQ(detect_npdm_profile(no_acid), "none");
    EXPECT_EQ(detect_npdm_profile(cut), "none");
    EXPECT_EQ(detect_npdm_profile(not_meta), "none");
    // 127 bytes is one short of the META header, the same bound validate_npdm() keeps.
    EXPECT_EQ(detect_npdm_profile(Bytes(narrow_file.begin(), narrow_file.begin() + 127)), "none");
}

}  // namespace
}  // namespace ordwick
