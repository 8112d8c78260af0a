// CNMT and NACP on builder output and at the edges of their layouts.
#include <gtest/gtest.h>

#include "native/content_meta.h"
#include "native/nacp.h"
#include "native_test_util.h"

namespace ordwick {
namespace {

using namespace fixture;

// Writes a spec through build_cnmt and reads it back with parse_cnmt, so an offset on which
// builder and parser disagree shows up as a wrong field. ASSERT guards the parse result and the
// record count because the lines after them dereference and index those values.
TEST(ContentMeta, ApplicationWithRecords) {
    // This size needs 37 bits. A parser that kept just the low 32 would return 0x3456789A and fail
    // the size check below.
    CnmtRecord program{.content_id = {1, 2, 3}, .size = 0x12'3456'789A, .type = 1, .id_offset = 0};
    program.hash[0] = 0xAB;
    CnmtRecord control{.content_id = {4}, .size = 0x8000, .type = 3, .id_offset = 1};
    CnmtSpec spec{.title_id = 0x0100000000010000,
                  .version = 0,
                  .meta_type = kMetaApplication,
                  .extended_id = 0x0100000000010800,
                  .required_system_version = 0x1234,
                  .required_application_version = 5,
                  .records = {program, control},
                  .meta_records = 2};
    auto meta = parse_cnmt(build_cnmt(spec));
    ASSERT_TRUE(meta) << meta.error().display();
    EXPECT_EQ(ContentMetaType::Application, meta->meta_type);
    EXPECT_EQ(0x0100000000010000u, meta->title_id);
    // An Application is its own application, so application_id repeats the title ID, and the
    // extended ID 0x0100000000010800 lands in patch_id instead.
    EXPECT_EQ(0x0100000000010000u, meta->application_id);
    EXPECT_EQ(0x0100000000010800u, meta->patch_id);
    EXPECT_EQ(0x1234u, meta->required_system_version);
    EXPECT_EQ(5u, meta->required_application_version);
    EXPECT_EQ(0, meta->platform);
    ASSERT_EQ(2u, meta->contents.size());
    EXPECT_EQ(0x12'3456'789Au, meta->contents[0].size);
    EXPECT_EQ(ContentType::Program, meta->contents[0].content_type);
    EXPECT_EQ(program.hash, meta->contents[0].hash);
    EXPECT_EQ(program.content_id, meta->contents[0].content_id);
    EXPECT_EQ(ContentType::Control, meta->contents[1].content_type);
    EXPECT_EQ(1, meta->contents[1].id_offset);
}

// The same spec field, extended_id, has another meaning here: for a Patch and for AddOnContent it
// names the owning application, where an Application's names its patch.
TEST(ContentMeta, PatchAndAddOnContent) {
    auto patch = parse_cnmt(build_cnmt({.title_id = 0x0100000000010800,
                                        .version = 65536,
                                        .meta_type = kMetaPatch,
                                        .extended_id = 0x0100000000010000,
                                        .required_system_version = 7}));
    ASSERT_TRUE(patch);
    EXPECT_EQ(0x0100000000010000u, patch->application_id);
    EXPECT_EQ(7u, patch->required_system_version);
    // A Patch carries a required system version but no required application version, and it has no
    // patch ID of its own. Both must test false rather than pick up neighbouring bytes.
    EXPECT_FALSE(patch->required_application_version);
    EXPECT_FALSE(patch->patch_id);
    EXPECT_EQ(65536u, patch->version);

    auto dlc = parse_cnmt(build_cnmt({.title_id = 0x0100000000011001,
                                      .meta_type = kMetaAddOnContent,
                                      .extended_id = 0x0100000000010000,
                                      .required_application_version = 65536}));
    ASSERT_TRUE(dlc);
    EXPECT_EQ(0x0100000000010000u, dlc->application_id);
    EXPECT_EQ(65536u, dlc->required_application_version);
    // The mirror of the Patch case: add-on content states the application version it needs and
    // leaves the system version unset.
    EXPECT_FALSE(dlc->required_system_version);
}

TEST(ContentMeta, EdgesOfTheLayout) {
    // 32 bytes of a Delta with no extended header: application ID = title ID.
    auto delta =
        parse_cnmt(build_cnmt({.title_id = 9, .meta_type = kMetaDelta, .trailing_digest = false}));
    ASSERT_TRUE(delta);
    EXPECT_EQ(ContentMetaType::Delta, delta->meta_type);
    EXPECT_EQ(9u, delta->application_id);
    EXPECT_TRUE(delta->contents.empty());

    // X = 16 is enough for an Application.
    EXPECT_TRUE(parse_cnmt(build_cnmt({.title_id = 1, .extended_size = 16})));

    // Byte 53 of a record does not change its size; content types 7 and 200
    // are Other and keep their byte.
    CnmtSpec spec{
        .title_id = 1,
        .records = {CnmtRecord{.size = 0x1000, .type = 7}, CnmtRecord{.size = 1, .type = 200}}};
    Bytes bytes = build_cnmt(spec);
    // The index skips the 0x20 byte header and the 0x10 byte extended header, then goes 53 bytes
    // into the first record, which is byte 101 of the CNMT. A change to either header length would
    // move the write to another field.
    bytes[0x20 + 0x10 + 53] = 0xFF;
    auto meta = parse_cnmt(bytes);
    ASSERT_TRUE(meta);
    EXPECT_EQ(0x1000u, meta->contents[0].size);
    EXPECT_TRUE(meta->contents[0].content_type.is_other());
    EXPECT_EQ(7, meta->contents[0].content_type.byte);
    EXPECT_EQ(200, meta->contents[1].content_type.byte);

    // Platform classes.
    for (auto [byte, cls] : {std::pair{0, 0}, {1, 1}, {7, 2}, {255, 2}}) {
        // Bytes 7 and 255 both give class 2, so the class alone cannot restore the byte. That is
        // why platform_byte is checked beside it.
        auto m = parse_cnmt(build_cnmt({.title_id = 1, .platform = static_cast<uint8_t>(byte)}));
        ASSERT_TRUE(m);
        EXPECT_EQ(cls, m->platform);
        EXPECT_EQ(byte, m->platform_byte);
    }

    // The content meta records count for the length check only.
    Bytes short_meta = build_cnmt({.title_id = 1, .meta_records = 1, .trailing_digest = false});
    // With the trailing digest left out, the meta record is the last thing in the buffer, so
    // dropping one byte cuts that record. With a digest present the cut would fall in the digest
    // and miss this length check.
    short_meta.pop_back();
    EXPECT_EQ(parse_truncated("CNMT records are truncated"), parse_cnmt(short_meta).error());
}

TEST(Nacp, TitlesPublishersAndDisplayVersion) {
    NacpSpec spec;
    spec.names[0] = "Game";
    spec.publishers[0] = "Studio";
    // Slot 2 has a publisher and no name, which is still enough to produce a title.
    spec.publishers[2] = "Only a publisher";
    spec.names[15] = std::string(0x200, 'n');  // fills the field without a terminator
    spec.display_version = "1.2.3";
    NacpInfo info = read_nacp(build_nacp(spec));
    // Slots without any text are skipped and the rest close up: slots 0, 2 and 15 become titles 0,
    // 1 and 2. An index into titles is therefore not a language slot, and the language string has
    // to be used.
    ASSERT_EQ(3u, info.titles.size());
    EXPECT_EQ((NacpTitle{"AmericanEnglish", "Game", "Studio"}), info.titles[0]);
    EXPECT_EQ((NacpTitle{"Japanese", std::nullopt, "Only a publisher"}), info.titles[1]);
    EXPECT_EQ("BrazilianPortuguese", info.titles[2].language);
    EXPECT_EQ(std::string(0x200, 'n'), info.titles[2].name);
    EXPECT_EQ("1.2.3", info.display_version);
    EXPECT_TRUE(info.warnings.empty());
}

TEST(Nacp, WarningsForFieldsThatCannotBeRead) {
    NacpSpec spec;
    // Neither 0xFF nor 0xFE can occur in UTF-8, so the name is refused while the publisher in the
    // same slot stays readable.
    spec.names[2] = "\xFF\xFE";
    spec.publishers[2] = "Pub";
    // Sixteen characters leave no room for a terminator, and the reader must return them all
    // without running into the next field.
    spec.display_version = std::string(16, '9');
    NacpInfo info = read_nacp(build_nacp(spec));
    EXPECT_EQ((std::vector<std::string>{"Japanese name"}), info.warnings);
    // The unreadable name costs the title its name, not its place: the publisher keeps the entry
    // alive.
    ASSERT_EQ(1u, info.titles.size());
    EXPECT_FALSE(info.titles[0].name);
    EXPECT_EQ(std::string(16, '9'), info.display_version);

    // The spec is reused with its broken Japanese name still in it. The format warning is the sole
    // one expected, which shows that no title text is looked at once the format is unsupported.
    // The display version is still read.
    spec.titles_data_format = 1;
    spec.display_version = "2.0";
    NacpInfo unsupported = read_nacp(build_nacp(spec));
    EXPECT_TRUE(unsupported.titles.empty());
    EXPECT_EQ((std::vector<std::string>{"unsupported TitlesDataFormat"}), unsupported.warnings);
    EXPECT_EQ("2.0", unsupported.display_version);

    // An empty display version is reported as absent, not as an empty string.
    NacpInfo empty = read_nacp(build_nacp(NacpSpec{.display_version = ""}));
    EXPECT_TRUE(empty.titles.empty());
    EXPECT_FALSE(empty.display_version);
}

}  // namespace
}  // namespace ordwick
