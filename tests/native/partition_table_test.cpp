// PFS0/HFS0 tables on builder output, DNSP and DXCI containers, and the edge
// cases of entry counts, empty entries and touching ranges.
#include <gtest/gtest.h>

#include "native/partition_table.h"
#include "native_test_util.h"

namespace ordwick {
namespace {

using namespace fixture;

// Builds PFS0 and HFS0 images in memory, reads them back through parse_partition_table and
// compares names, offsets, sizes and errors. An image is wrapped in a source window, and the
// parser is told where the table starts, where its container ends, which format to expect and
// which limits to hold. Returned offsets count from the start of the source, so one table's entry
// can serve directly as the range of a nested table. Refusal cases take a well-formed image and
// then shrink its end, patch its entry fields or lower a limit.
InventoryLimits limits() {
    return default_inventory_limits(false);
}

// Treats the whole image as the container, from offset 0 to its size. Tests that need another
// start, end or limit call parse_partition_table themselves.
ParseResult<std::vector<PartitionEntry>> parse_all(const Bytes& image, bool hfs0) {
    SourceWindow window = memory_window(image);
    return parse_partition_table(window, 0, image.size(), hfs0, limits());
}

TEST(PartitionTable, ParsesBuiltTablesOfBothFormats) {
    std::vector<NamedFile> files = {
        {"main", pattern_bytes(300, 1)}, {"main.npdm", pattern_bytes(0x80, 2)}, {"empty", {}}};
    for (bool hfs0 : {false, true}) {
        SCOPED_TRACE(hfs0 ? "HFS0" : "PFS0");
        Bytes image = build_partition(files, {.hfs0 = hfs0});
        auto entries = parse_all(image, hfs0);
        ASSERT_TRUE(entries) << entries.error().display();
        ASSERT_EQ(3u, entries->size());
        // Entry offsets are the start of the data region plus the offset stored in the table. The
        // files lie back to back without padding: with 300 bytes in the first, the second starts
        // at data + 300 and the empty third at data + 428, the end of the region.
        uint64_t data = partition_data_offset(image, hfs0);
        EXPECT_EQ(0u, data % 0x20);
        EXPECT_EQ((PartitionEntry{"main", data, 300}), (*entries)[0]);
        EXPECT_EQ((PartitionEntry{"main.npdm", data + 300, 0x80}), (*entries)[1]);
        EXPECT_EQ((PartitionEntry{"empty", data + 300 + 0x80, 0}), (*entries)[2]);
        EXPECT_EQ(Bytes(image.begin() + data, image.begin() + data + 300), files[0].data);
    }
}

TEST(PartitionTable, EmptyTables) {
    // N = 0 with a padded string table, and a bare 16-byte header ending at `end`.
    auto padded = parse_all(build_partition({}), false);
    ASSERT_TRUE(padded);
    EXPECT_TRUE(padded->empty());
    // Without alignment padding an empty table is its fixed header alone, so the header read ends
    // exactly at the container's end.
    Bytes bare = build_partition({}, {.data_alignment = 0});
    ASSERT_EQ(16u, bare.size());
    auto entries = parse_all(bare, false);
    ASSERT_TRUE(entries);
    EXPECT_TRUE(entries->empty());
}

TEST(PartitionTable, TableInsideALargerSource) {
    Bytes inner = build_partition({{"a", Bytes{9, 9}}}, {.hfs0 = true});
    Bytes source = surround(inner, 0x100, 0x40, 0xEE);
    SourceWindow window = memory_window(source);
    auto entries = parse_partition_table(window, 0x100, 0x100 + inner.size(), true, limits());
    ASSERT_TRUE(entries);
    // The table's own position is added in, so a nested entry can be read from the source without
    // further arithmetic.
    EXPECT_EQ(0x100 + partition_data_offset(inner, true), (*entries)[0].offset);
    // The same table cut one byte short of its data.
    auto cut = parse_partition_table(window, 0x100, 0x100 + inner.size() - 1, true, limits());
    // The source still holds the missing byte, so the refusal comes from the end passed by the
    // caller and not from the length of the window.
    ASSERT_FALSE(cut);
    EXPECT_EQ(parse_truncated("partition entry a extends past its container"), cut.error());
}

TEST(PartitionTable, EmptyAndTouchingRanges) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;  // (data offset, size)
        bool accepted;
    };
    // An empty entry may sit on the border of another range but not within it: offset 4 is fine
    // between [0,4) and [4,8), while offset 3 falls inside [0,8). In the last case [0,5) and [4,8)
    // both claim byte 4.
    const Case cases[] = {
        {"two empty entries at one offset", {{0, 0}, {0, 0}, {0, 8}}, true},
        {"touching entries", {{0, 4}, {4, 4}}, true},
        {"empty entry at the end of another", {{0, 4}, {4, 0}, {4, 4}}, true},
        {"empty entry strictly inside another", {{0, 8}, {3, 0}}, false},
        {"entries sharing a byte", {{0, 5}, {4, 4}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<NamedFile> files;
        for (size_t i = 0; i < c.ranges.size(); ++i)
            files.push_back({"f" + std::to_string(i), {}});
        // The data goes to the last file so that the image is long enough for the ranges below;
        // the builder's own offsets and sizes are then overwritten. All ranges end at or before 8,
        // which leaves overlap as the sole ground for refusal.
        files.back().data = Bytes(8);  // the data region holds 8 bytes
        Bytes image = build_partition(files);
        for (size_t i = 0; i < c.ranges.size(); ++i) {
            // An entry starts with its 64-bit data offset, followed by its 64-bit size, both
            // little-endian.
            uint64_t at = partition_entry_offset(i, false);
            store_u64le(&image[at], c.ranges[i].first);
            store_u64le(&image[at + 8], c.ranges[i].second);
        }
        auto entries = parse_all(image, false);
        EXPECT_EQ(c.accepted, entries.has_value());
        // EXPECT_EQ does not stop the test, so the second condition keeps error() from being
        // called on a table that was accepted by mistake.
        if (!c.accepted && !entries) {
            EXPECT_EQ(parse_invalid("partition entries overlap"), entries.error());
        }
    }
}

TEST(PartitionTable, EntryLimitIsInclusive) {
    std::vector<NamedFile> files;
    for (int i = 0; i < 4096; ++i)
        files.push_back({std::to_string(i), {}});
    auto entries = parse_all(build_partition(files), false);
    ASSERT_TRUE(entries) << entries.error().display();
    EXPECT_EQ(4096u, entries->size());

    // The same 4096 entries are refused once the limit is one lower, and as a resource limit
    // rather than as a malformed table.
    InventoryLimits small = limits();
    small.max_partition_entries = 4095;
    Bytes image = build_partition(files);
    SourceWindow window = memory_window(image);
    auto refused = parse_partition_table(window, 0, image.size(), false, small);
    ASSERT_FALSE(refused);
    EXPECT_EQ(ParseErrorKind::ResourceLimit, refused.error().kind);
}

// Entry names that are tails of one long run of the string table: each entry
// would copy nearly the whole table, so the names' total is held to the
// string-table limit.
TEST(PartitionTable, OverlappingNamesAreBoundedTogether) {
    // Writes a PFS0 table by hand: a 16-byte header, 24 bytes for each entry, then the string
    // table. Entry i has name offset i, so its name begins one byte later than the one before and
    // they all share the same tail.
    auto table = [](uint32_t count, uint32_t table_size) {
        Bytes image(16 + 24 * uint64_t{count} + table_size, 0);
        std::memcpy(image.data(), "PFS0", 4);
        store_u32le(&image[4], count);
        store_u32le(&image[8], table_size);
        for (uint32_t i = 0; i < count; ++i)
            store_u32le(&image[16 + 24 * i + 16], i);  // empty entries at offset 0
        // The last byte stays zero and ends all the names at once. Name i is therefore table_size
        // - 1 - i bytes long.
        std::fill(image.end() - table_size, image.end() - 1, uint8_t{'a'});
        return image;
    };
    // 128 names of about 8 KiB fit in 1 MiB; 200 do not.
    auto fits = parse_all(table(128, 0x2000), false);
    ASSERT_TRUE(fits) << fits.error().display();
    // The last of 128 names has 8064 bytes. Together they take 128 * 8191 - 8128 = 1040320 bytes,
    // just under 1 MiB; 200 such names would take 1618300.
    EXPECT_EQ(0x2000u - 1 - 127, fits->back().name.size());
    auto refused = parse_all(table(200, 0x2000), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(parse_resource_limit("partition entry names exceed the configured limit"),
              refused.error());
}

TEST(PartitionTable, DnspAndDxciContainers) {
    std::vector<NamedFile> game = {{"a.nca", pattern_bytes(0xC00, 1)}, {"b.tik", Bytes(0x2C0)}};
    Bytes dnsp = build_dnsp(game);
    auto root = parse_all(dnsp, false);
    ASSERT_TRUE(root);
    EXPECT_EQ(2u, root->size());

    Bytes dxci =
        build_dxci({{"update", {{"fw.nca", Bytes(0x10)}}}, {"normal", {}}, {"secure", game}});
    ASSERT_EQ(0, std::memcmp(dxci.data() + 0x100, "DXCI", 4));
    // The DXCI header stores the offset of its root table at 0x130. That table is HFS0, and its
    // entries are the partitions, which are HFS0 tables in turn.
    uint64_t root_offset = load_u64le(dxci.data() + 0x130);
    EXPECT_EQ(0xF000u, root_offset);
    SourceWindow window = memory_window(dxci);
    auto partitions = parse_partition_table(window, root_offset, dxci.size(), true, limits());
    ASSERT_TRUE(partitions) << partitions.error().display();
    ASSERT_EQ(3u, partitions->size());
    const PartitionEntry& secure = (*partitions)[2];
    EXPECT_EQ("secure", secure.name);
    // The root entry's offset and size become the start and end of the next table, so the nested
    // parse is held to its own partition and not to the whole image.
    auto secure_entries =
        parse_partition_table(window, secure.offset, secure.offset + secure.size, true, limits());
    ASSERT_TRUE(secure_entries);
    ASSERT_EQ(2u, secure_entries->size());
    EXPECT_EQ("a.nca", (*secure_entries)[0].name);
    EXPECT_EQ(0,
              std::memcmp(dxci.data() + (*secure_entries)[0].offset, game[0].data.data(), 0xC00));
    auto normal =
        parse_partition_table(window, (*partitions)[1].offset,
                              (*partitions)[1].offset + (*partitions)[1].size, true, limits());
    // A partition without files is still a valid table with no entries, not an error.
    ASSERT_TRUE(normal);
    EXPECT_TRUE(normal->empty());
}

}  // namespace
}  // namespace ordwick
