// Import limit bounds, portable paths and the fixed-width identifier readers.
#include "import/import_limits.h"

#include <gtest/gtest.h>

namespace ordwick {
namespace {

// Applies one change to the defaults and returns the refusal message, or an empty string when the
// limits are accepted. The error kind is checked here, so the callers compare only text.
std::string limits_failure(void (*change)(ImportLimits&)) {
    ImportLimits limits = default_import_limits();
    change(limits);
    auto status = validate_import_limits(limits);
    if (status)
        return "";
    EXPECT_EQ(status.error().kind, WriterErrorKind::ResourceLimit);
    return status.error().message;
}

TEST(ImportLimits, Bounds) {
    const std::string refused = "unsupported import resource limits";
    EXPECT_EQ(limits_failure([](ImportLimits&) {}), "");
    // The upper bound is inclusive: 16 MiB passes and one byte more is refused. Zero is refused as
    // well, so this limit cannot be used to switch manifests off.
    EXPECT_EQ(limits_failure([](ImportLimits& l) { l.max_manifest_bytes = 16'777'216; }), "");
    EXPECT_EQ(limits_failure([](ImportLimits& l) { l.max_manifest_bytes = 16'777'217; }), refused);
    EXPECT_EQ(limits_failure([](ImportLimits& l) { l.max_manifest_bytes = 0; }), refused);
    EXPECT_EQ(limits_failure([](ImportLimits& l) { l.max_snapshots = 4097; }), refused);
    EXPECT_EQ(limits_failure([](ImportLimits& l) { l.max_nodes = 1'000'000; }), "");
    EXPECT_EQ(limits_failure([](ImportLimits& l) { l.max_nodes = 0; }), refused);
    EXPECT_EQ(limits_failure([](ImportLimits& l) { l.max_path_bytes = 4097; }), refused);
    EXPECT_EQ(limits_failure([](ImportLimits& l) { l.max_path_depth = 65; }), refused);
    // One byte below 1 MiB is too little here. This limit has a floor above zero, and its ceiling
    // is exactly 1 GiB.
    EXPECT_EQ(limits_failure([](ImportLimits& l) { l.inventory_bytes = 1'048'575; }), refused);
    EXPECT_EQ(limits_failure([](ImportLimits& l) { l.inventory_bytes = 1'073'741'824; }), "");
    EXPECT_EQ(limits_failure([](ImportLimits& l) { l.inventory_bytes = 1'073'741'825; }), refused);
    // Zero is valid for the segment and image limits, unlike the manifest and node limits.
    EXPECT_EQ(limits_failure([](ImportLimits& l) { l.max_segment_bytes = 0; }), "");
    EXPECT_EQ(limits_failure([](ImportLimits& l) { l.max_segment_bytes = kGiB + 1; }), refused);
    EXPECT_EQ(limits_failure([](ImportLimits& l) { l.max_image_bytes = 0; }), "");
    // The largest accepted value is the largest 32-bit number, so 4 GiB itself is already refused.
    EXPECT_EQ(limits_failure([](ImportLimits& l) { l.max_image_bytes = 4'294'967'295; }), "");
    EXPECT_EQ(limits_failure([](ImportLimits& l) { l.max_image_bytes = 4'294'967'296; }), refused);
    // 2^63 is one more than INT64_MAX. The 64-bit limits are unsigned, but values that do not fit
    // a signed 64-bit integer are refused.
    EXPECT_EQ(limits_failure([](ImportLimits& l) { l.max_file_bytes = uint64_t{1} << 63; }),
              refused);
    EXPECT_EQ(limits_failure([](ImportLimits& l) { l.max_total_bytes = INT64_MAX; }), "");
    EXPECT_EQ(limits_failure([](ImportLimits& l) { l.max_work_bytes = UINT64_MAX; }), refused);
    // This field has no range check, so an arbitrary value passes.
    EXPECT_EQ(limits_failure([](ImportLimits& l) { l.paranoid = 7; }), "");
}

// Pins the exact defaults, so changing one has to be done here too. Path bytes and depth already
// stand at their maximum: the bounds test refuses 4097 and 65.
TEST(ImportLimits, Defaults) {
    ImportLimits l = default_import_limits();
    EXPECT_EQ(l.max_manifest_bytes, 1'048'576u);
    EXPECT_EQ(l.max_snapshots, 1024u);
    EXPECT_EQ(l.max_nodes, 100'000u);
    EXPECT_EQ(l.max_path_bytes, 4096u);
    EXPECT_EQ(l.max_path_depth, 64u);
    EXPECT_EQ(l.max_file_bytes, 1'099'511'627'776u);
    EXPECT_EQ(l.max_total_bytes, 4'398'046'511'104u);
    EXPECT_EQ(l.max_segment_bytes, 268'435'456u);
    EXPECT_EQ(l.max_image_bytes, 536'870'912u);
    EXPECT_EQ(l.max_work_bytes, 4'294'967'296u);
    EXPECT_EQ(l.inventory_bytes, 67'108'864u);
    EXPECT_EQ(l.paranoid, 0);
}

TEST(ImportLimits, PortablePaths) {
    const std::string ok;
    const std::string size = "empty, long or deep import path";
    const std::string unsafe = "unsupported import profile: unsafe or non-ASCII portable path";
    const std::string reserved = "Windows reserved path component";
    ImportLimits limits = default_import_limits();
    // Small limits let short strings reach the edges: "a/b/cdefghij" is 4 + 8 = 12 bytes in three
    // components, one more letter is too long, and "a/b/c/d" is short enough but too deep.
    limits.max_path_bytes = 12;
    limits.max_path_depth = 3;
    // Reserved device names match in either case and with an extension, as in "com1.txt". The port
    // names need one digit from 1 to 9, which is why "COM0", "COM10" and "LPT" pass. A dot is
    // refused at the end of a component but allowed inside, as in "a..b".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a/b/cdefghij", ok},  // exactly 12 bytes and 3 components
        {"a/b/cdefghijk", size},
        {"a/b/c/d", size},
        {"", size},
        {"a/./b", unsafe},
        {"a//b", unsafe},
        {"/a", unsafe},
        {"a/", unsafe},
        {"..", unsafe},
        {"a..b", ok},
        {"a.", unsafe},
        {"a ", unsafe},
        {"a:b", unsafe},
        {"a\\b", unsafe},
        {"a*", unsafe},
        {"a\x7f", unsafe},
        {"a\tb", unsafe},
        {"caf\xc3\xa9", unsafe},
        {"COM0", ok},
        {"COM10", ok},
        {"com1.txt", reserved},
        {"Nul", reserved},
        {"clock$.x", reserved},
        {"LPT9", reserved},
        {"lpt9.log", reserved},
        {"LPT", ok},
        {"LPTX", ok},
        {"con/\xc3\xa9", reserved},  // the first failing component decides
        {"\xc3\xa9/con", unsafe},
    };
    for (const auto& [path, want] : cases) {
        auto status = validate_portable_path(path, limits);
        // An accepted path is mapped to the empty string, which is what ok holds, so one
        // comparison covers both outcomes.
        EXPECT_EQ(status ? std::string() : status.error().message, want) << path;
        if (!status) {
            EXPECT_EQ(status.error().kind, WriterErrorKind::InvalidInput);
        }
    }
    ImportLimits wide = default_import_limits();
    // A single component has its own limit of 240 bytes, far below the 4096 allowed for the path.
    // Going over it gives the unsafe-path message, not the one about size.
    EXPECT_TRUE(validate_portable_path(std::string(240, 'a'), wide));
    EXPECT_EQ(validate_portable_path(std::string(241, 'a'), wide).error().message, unsafe);
    EXPECT_EQ(join_portable_path("/base", "a/b"), "/base/a/b");
    // A base that already ends in a slash must not produce a second one.
    EXPECT_EQ(join_portable_path("/base/", "a"), "/base/a");
}

TEST(ImportLimits, HexIdentifiers) {
    EXPECT_EQ(parse_title_id("0100ABCDEF012000").value(), 0x0100ABCDEF012000u);
    EXPECT_EQ(parse_title_id("0100abcdef012000").value(), 0x0100ABCDEF012000u);
    // Exactly 16 digits are required: 15, 17 and 16 with a letter outside the hex range all give
    // the same error.
    EXPECT_EQ(parse_title_id("0100abcdef01200").error().message, "invalid hexadecimal identity");
    EXPECT_EQ(parse_title_id("0100abcdef0120000").error().message, "invalid hexadecimal identity");
    EXPECT_EQ(parse_title_id("0100abcdef01200g").error().message, "invalid hexadecimal identity");
    // 32 digits make 16 bytes, so index 15 is the last one and shows that the whole string was
    // decoded.
    EXPECT_EQ(parse_hex_identity(std::string(32, 'F')).value()[15], 0xFF);
    EXPECT_FALSE(parse_hex_identity(std::string(31, 'F')));
    EXPECT_EQ(parse_build_id(std::string(64, '0')).value()[0], 0);
    EXPECT_EQ(parse_build_id(std::string(63, '0')).error().kind, WriterErrorKind::InvalidInput);
    // The leading zero byte must still be written as two digits.
    const uint8_t bytes[] = {0x00, 0xAB, 0x7F};
    EXPECT_EQ(hex_lower(bytes), "00ab7f");
}

TEST(ImportLimits, BoundedHex) {
    EXPECT_EQ(decode_bounded_hex("", 0).value(), Bytes{});
    // The limit counts decoded bytes, not digits: four digits give 2 bytes and just fit, while the
    // six digits in the next check give 3.
    EXPECT_EQ(decode_bounded_hex("0aFf", 2).value(), (Bytes{0x0A, 0xFF}));
    EXPECT_EQ(decode_bounded_hex("0aFf00", 2).error().message, "bounded receipt hex invalid");
    EXPECT_EQ(decode_bounded_hex("0aF", 2).error().message, "bounded receipt hex invalid");
    // Even in length and within the limit, so only the character x can cause the refusal. A 0x
    // prefix is not accepted.
    EXPECT_EQ(decode_bounded_hex("0x", 2).error().message, "bounded receipt hex invalid");
}

TEST(ImportLimits, FieldsAndCancellation) {
    using Fields = std::vector<std::string_view>;
    // There is one more field than there are separators, so empty text gives one empty field and
    // two tabs give three. Empty fields are kept, which holds later fields at their positions.
    EXPECT_EQ(split_fields("", '\t'), Fields{""});
    EXPECT_EQ(split_fields("\t\t", '\t'), (Fields{"", "", ""}));
    EXPECT_EQ(split_fields("a\tb", '\t'), (Fields{"a", "b"}));
    CancelToken token = new_cancel_token();
    // The same token passes before it is set and fails afterwards, so the check reads its current
    // state on each call.
    EXPECT_TRUE(check_import_cancelled(token));
    token->set();
    auto status = check_import_cancelled(token);
    EXPECT_EQ(status.error(), (WriterError{WriterErrorKind::Cancelled, "import cancelled"}));
    EXPECT_EQ(unsupported_import_profile("unknown snapshot type").message,
              "unsupported import profile: unknown snapshot type");
}

}  // namespace
}  // namespace ordwick
