// NCA headers on builder output: fields, section table, slot order and the
// order in which the checks hide one another.
#include <gtest/gtest.h>

#include "native/nca_header.h"
#include "native_test_util.h"

namespace ordwick {
namespace {

using namespace fixture;
using test::refusal;

// Builds NCA units from a spec, changes spec fields or raw header bytes, and checks the header or
// the refusal that parsing gives. Tests that expect a valid header mostly go through parse_spec or
// parse_built_nca, while those that expect a refusal call parse_nca_header on a memory window and
// turn the outcome into a kind and message with refusal. Edits to raw bytes must come after
// build_nca, which lays out the unit from the spec.
TEST(NcaHeader, ParsesBuiltUnit) {
    NcaSpec spec = test::program_nca_spec();
    spec.sections.push_back(romfs_section(build_romfs({{"data.bin", pattern_bytes(0x500, 1)}})));
    spec.distribution_type = 1;
    spec.content_index = 7;
    spec.sdk_addon_version = 0x000C1100;
    spec.rights_id[15] = 0x42;
    spec.key_generation_old = 2;
    spec.key_generation = 11;
    Bytes nca = build_nca(spec);

    // The unit sits at an offset inside a larger source.
    Bytes source = surround(nca, 0x200, 0);
    SourceWindow window = memory_window(source);
    NcaHeaderOutcome outcome = parse_nca_header(window, 0x200, nca.size());
    ASSERT_TRUE(std::holds_alternative<NcaHeader>(outcome)) << refusal(outcome);
    const NcaHeader& h = std::get<NcaHeader>(outcome);
    EXPECT_EQ("DNCA", h.marker);
    EXPECT_EQ(NcaContentType::Program, h.content_type);
    EXPECT_EQ(spec.program_id, h.program_id);
    EXPECT_EQ(7u, h.content_index);
    EXPECT_EQ(0x000C1100u, h.sdk_addon_version);
    EXPECT_EQ(1, h.distribution_type);
    EXPECT_EQ(11, h.key_generation);
    EXPECT_EQ(spec.rights_id, h.rights_id);
    EXPECT_EQ(0x200u, h.unit_offset);
    ASSERT_EQ(2u, h.sections.size());
    // Section bounds count from the start of the unit: the 0x200 at which the unit sits in the
    // source is not added.
    EXPECT_EQ(kNcaHeaderSize, h.sections[0].start);
    EXPECT_EQ(nca_section_start(spec, 1), h.sections[0].end);
    EXPECT_EQ(kFsTypePartitionFs, h.sections[0].fs_type);
    EXPECT_EQ(kHashTypeHierarchicalSha256, h.sections[0].hash_type);
    EXPECT_EQ(kFsTypeRomFs, h.sections[1].fs_type);
    EXPECT_EQ(kHashTypeIvfc, h.sections[1].hash_type);
    EXPECT_EQ(nca.size(), h.sections[1].end);
    // hash_data runs parallel to the section list, one entry per listed section.
    EXPECT_EQ(spec.sections[0].hashed.hash_data, h.hash_data[0]);
    EXPECT_EQ(spec.sections[1].hashed.hash_data, h.hash_data[1]);
    EXPECT_EQ((std::vector<bool>{false, false}), h.sparse_or_metadata_hashed);
    EXPECT_FALSE(h.metadata_hash_info[0]);
    EXPECT_FALSE(h.sections[0].bktr || h.sections[0].dspf);
    // The division drops any remainder, so this holds only if the unit's size is a multiple of
    // 0x200, the block in which the section table counts.
    EXPECT_EQ(nca.size() / 0x200 * 0x200, nca.size());
}

TEST(NcaHeader, KeyGenerationIsTheLargerByte) {
    // The second pair has the larger value in the old byte; reading the new byte alone would pass
    // the first pair and fail here.
    for (auto [old_byte, new_byte, expected] : {std::tuple{2, 11, 11}, {5, 0, 5}}) {
        NcaSpec spec = test::program_nca_spec();
        spec.key_generation_old = static_cast<uint8_t>(old_byte);
        spec.key_generation = static_cast<uint8_t>(new_byte);
        EXPECT_EQ(expected, test::parse_spec(spec).header.key_generation);
    }
}

TEST(NcaHeader, SlotsKeepTheirIndexInAnyOrder) {
    // Section slots 0 and 1 swapped in the unit: the list keeps slot order.
    NcaSpec spec = test::program_nca_spec();
    spec.sections.push_back(romfs_section(pattern_bytes(0x400, 2)));
    Bytes nca = build_nca(spec);
    Bytes swapped = nca;
    // A slot is spread over three places: a 16-byte table entry from 0x240, a 0x200-byte FS header
    // from 0x400 and a 32-byte hash from 0x280. All three must move together, or a slot would mix
    // the range of one section with the FS header of another.
    for (size_t k = 0; k < 16; ++k)
        std::swap(swapped[0x240 + k], swapped[0x250 + k]);
    for (size_t k = 0; k < 0x200; ++k)
        std::swap(swapped[0x400 + k], swapped[0x600 + k]);
    for (size_t k = 0; k < 32; ++k)
        std::swap(swapped[0x280 + k], swapped[0x2A0 + k]);
    // Leave slot 2 empty and move the RomFS to slot 3.
    for (size_t k = 0; k < 16; ++k)
        std::swap(swapped[0x240 + k], swapped[0x270 + k]);
    // Slot 3 has its FS header at 0x400 + 3 * 0x200 = 0xA00 and its hash at 0x280 + 3 * 32 =
    // 0x2E0. Slot 0 receives the empty entry in exchange, so slots 0 and 2 both end up unused.
    for (size_t k = 0; k < 0x200; ++k)
        std::swap(swapped[0x400 + k], swapped[0xA00 + k]);
    for (size_t k = 0; k < 32; ++k)
        std::swap(swapped[0x280 + k], swapped[0x2E0 + k]);
    ParsedNca parsed = parse_built_nca(swapped);
    ASSERT_EQ(2u, parsed.header.sections.size());
    // The list leaves out empty slots, so a position in it is not a slot number: position 0 holds
    // slot 1 and position 1 holds slot 3.
    EXPECT_EQ(1, parsed.header.sections[0].index);
    EXPECT_EQ(kFsTypePartitionFs, parsed.header.sections[0].fs_type);
    EXPECT_EQ(3, parsed.header.sections[1].index);
    EXPECT_EQ(kFsTypeRomFs, parsed.header.sections[1].fs_type);
    // Looked up by list position, so entry 1 belongs to slot 3.
    EXPECT_EQ(spec.sections[1].hashed.hash_data, parsed.header.hash_data[1]);
}

TEST(NcaHeader, SectionBoundsAtTheEdges) {
    NcaSpec spec = test::program_nca_spec();
    spec.sections.push_back(romfs_section(pattern_bytes(0x400, 3)));
    // Sharing only a boundary is accepted (the builder places them so).
    ParsedNca parsed = test::parse_spec(spec);
    EXPECT_EQ(parsed.header.sections[0].end, parsed.header.sections[1].start);

    // A unit of exactly 0xC00 bytes whose sections lie beyond it.
    Bytes nca = build_nca(spec);
    // Makes the declared size equal the unit size passed below, so the range check answers and not
    // the size check.
    store_u64le(&nca[0x208], kNcaHeaderSize);
    // The window still covers the whole unit. The section's bytes could be read, and only the
    // smaller unit size makes its range invalid.
    SourceWindow window = memory_window(nca);
    EXPECT_EQ((test::Refusal{"Invalid", "NCA section 0 range is invalid"}),
              refusal(parse_nca_header(window, 0, kNcaHeaderSize)));

    // end == start is refused; so is end below start.
    Bytes empty = build_nca(spec);
    // Slot 1's entry starts at 0x250 with the start block, followed by the end block at 0x254;
    // copying one to the other gives an empty section.
    store_u32le(&empty[0x254], load_u32le(&empty[0x250]));
    SourceWindow w2 = memory_window(empty);
    EXPECT_EQ((test::Refusal{"Invalid", "NCA section 1 range is invalid"}),
              refusal(parse_nca_header(w2, 0, empty.size())));
}

TEST(NcaHeader, EarlierFindingsHideLaterOnes) {
    // A plaintext marker is reported before the content type and the size.
    NcaSpec plain = test::program_nca_spec();
    plain.marker = "NCA3";
    // Together with the byte changed at 0x205, the content type, this puts three findings in one
    // header, of which only the marker may be reported.
    plain.declared_size = 1;
    Bytes nca = build_nca(plain);
    nca[0x205] = 9;
    SourceWindow w = memory_window(nca);
    EXPECT_EQ("NotDecrypted", refusal(parse_nca_header(w, 0, nca.size())).kind);

    // An encrypted slot 0 is returned although slot 1 has an invalid range.
    NcaSpec spec = test::program_nca_spec();
    spec.sections.push_back(romfs_section(pattern_bytes(0x400, 3)));
    spec.sections[0].encryption_type = 2;
    Bytes two = build_nca(spec);
    // An end of 0xFFFFFF blocks lies far beyond the unit. Slots are examined in order, so slot 0
    // ends the parse before this is reached.
    store_u32le(&two[0x254], 0xFFFFFF);
    SourceWindow w2 = memory_window(two);
    EXPECT_EQ((test::Refusal{"EncryptedSection", "NCA section 0 declares encryption type 2"}),
              refusal(parse_nca_header(w2, 0, two.size())));
}

TEST(NcaHeader, FlagsOfTheFsHeader) {
    NcaSpec spec = test::program_nca_spec();
    spec.sections.push_back(romfs_section(pattern_bytes(0x400, 3)));
    spec.sections.push_back(romfs_section(pattern_bytes(0x400, 4)));
    spec.sections.push_back(romfs_section(pattern_bytes(0x400, 5)));
    spec.sections[0].dspf = true;
    spec.sections[1].bktr = true;
    // Type 1 fills metadata_hash_info but leaves the section's flag in sparse_or_metadata_hashed
    // false; type 2, on section 3, sets that flag.
    spec.sections[1].metadata_hash_type = 1;
    spec.sections[2].sparse_info = true;
    spec.sections[3].metadata_hash_type = 2;
    ParsedNca parsed = test::parse_spec(spec);
    const NcaHeader& h = parsed.header;
    EXPECT_TRUE(h.sections[0].dspf);
    EXPECT_TRUE(h.sections[1].bktr);
    EXPECT_TRUE(h.metadata_hash_info[1].has_value());
    // Section 2 is true for its sparse info and section 3 for its metadata hash type; the flags
    // alone do not tell which.
    EXPECT_EQ((std::vector<bool>{false, false, true, true}), h.sparse_or_metadata_hashed);
}

TEST(NcaHeader, MagicRecognition) {
    // Just long enough for the four marker bytes at 0x200.
    Bytes header(0x204, 0);
    for (const char* marker : {"NCA0", "NCA2", "NCA3", "DNCA"}) {
        std::memcpy(&header[0x200], marker, 4);
        EXPECT_EQ(std::optional<std::string>(marker), nca_magic(header));
    }
    std::memcpy(&header[0x200], "NCA1", 4);
    EXPECT_FALSE(nca_magic(header));
    // One byte short of the marker's end, so the result must be empty with no read past the span.
    EXPECT_FALSE(nca_magic(ByteSpan(header).first(0x203)));
}

}  // namespace
}  // namespace ordwick
