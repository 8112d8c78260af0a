// The helpers that the archive commands share.
#include "cli/archive_command.h"

#include "fixture/console_builder.h"

#include <gtest/gtest.h>

namespace ordwick {
namespace {

// Checks small helpers of the archive commands by value: the hex form of a 32-byte snapshot
// identity and its errors, the words for snapshot kinds, the title and version taken from an NACP
// block, and the test for archive command names. Each test stands alone and shares no state. The
// parser takes both letter cases while to_hex writes lower case, so a round trip may change the
// text.
TEST(ArchiveCommand, SnapshotIdentities) {
    std::string digits = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
    auto identity = parse_snapshot_identity(digits);
    ASSERT_TRUE(identity);
    EXPECT_EQ((*identity)[0], 0x00);
    EXPECT_EQ((*identity)[10], 0xAA);
    EXPECT_EQ((*identity)[31], 0xFF);
    EXPECT_EQ(to_hex(*identity),
              "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

    // Length is checked before digits, and in bytes: a two-byte character in place of two digits
    // keeps the text at 64, so it fails as a digit. The first such row puts it at bytes 31 and 32,
    // across two hex pairs. The sign in "+1" is refused as well.
    const std::vector<std::pair<std::string, std::string>> failures = {
        {digits.substr(1), "not a snapshot identity: " + digits.substr(1)},
        {"", "not a snapshot identity: "},
        {digits + "0", "not a snapshot identity: " + digits + "0"},
        {"g" + digits.substr(1), "invalid digit found in string"},
        {"+1" + digits.substr(2), "invalid digit found in string"},
        {digits.substr(0, 31) + "\xc3\xa9" + digits.substr(33), "invalid digit found in string"},
        {digits.substr(0, 62) + "\xc3\xa9", "invalid digit found in string"},
    };
    for (const auto& [text, message] : failures) {
        auto result = parse_snapshot_identity(text);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().display(), message);
    }
}

TEST(ArchiveCommand, KindWords) {
    EXPECT_EQ(snapshot_kind_word(0), "base");
    EXPECT_EQ(snapshot_kind_word(1), "update");
    EXPECT_EQ(snapshot_kind_word(2), "dlc");
    EXPECT_FALSE(snapshot_kind_word(3));
    EXPECT_FALSE(snapshot_kind_word(255));
    EXPECT_EQ(to_hex({}), "");
}

TEST(ArchiveCommand, NacpTitleAndVersion) {
    fixture::NacpSpec spec;
    spec.names[0] = "  \t ";  // blank after trimming: passed over
    // The first name with text, so it wins over names[5]; the control character becomes a space
    // and the ends are trimmed.
    spec.names[2] = " Sample\x01Game ";
    spec.names[5] = "Later";
    spec.display_version = " 1.2.0\n";
    Bytes nacp = fixture::build_nacp(spec);
    ASSERT_GE(nacp.size(), 16384u);
    EXPECT_EQ(nacp_title_and_version(nacp),
              (std::pair<std::string, std::string>{"Sample Game", "1.2.0"}));
    // One byte short of 16384 gives two empty strings rather than a partial result.
    EXPECT_EQ(nacp_title_and_version(ByteSpan(nacp).first(16383)),
              (std::pair<std::string, std::string>{}));
    fixture::NacpSpec untitled;
    untitled.display_version = "";
    EXPECT_EQ(nacp_title_and_version(fixture::build_nacp(untitled)),
              (std::pair<std::string, std::string>{}));
}

TEST(ArchiveCommand, TheFourteenCommands) {
    for (const char* name :
         {"pack", "add", "remove", "compact", "set-metadata", "scan", "contents", "extract",
          "extract-ncas", "extract-exefs", "restore", "recipe", "rebuild", "check-recipe"}) {
        EXPECT_TRUE(is_archive_command(name)) << name;
    }
    // pack-tree and pack-qel start with an archive word, so the whole word must match.
    for (const char* name : {"info", "verify", "pack-tree", "add-tree", "pack-qel", "help", ""}) {
        EXPECT_FALSE(is_archive_command(name)) << name;
    }
}

}  // namespace
}  // namespace ordwick
