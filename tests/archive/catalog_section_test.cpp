// Tests of the Catalog section: golden layouts built field by field, string
// pool sharing, extension order and the section's limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/catalog_rows_fixture.h"
#include "archive/catalog_writer.h"

namespace ordwick {
namespace {

using catalog_testing::filled;
using catalog_testing::filled_key;
constexpr uint64_t kApp = catalog_testing::kCatalogApp;

// The limit is the largest 64-bit value, so a failure in a test using this budget comes from the
// section's own rules and not from memory accounting.
WriterMemory roomy_memory() {
    return WriterMemory{0, 0, UINT64_MAX};
}


// Writes a string reference.
void ref(ByteWriter& w, uint32_t offset, uint32_t length) {
    // Eight bytes, offset first. Offsets count from the start of the string pool, not of the
    // section.
    w.u32(offset);
    w.u32(length);
}
// An absent text has an all-ones offset and zero length. This differs from a present but empty
// text, which also has length 0 but carries a real pool offset.
void absent_ref(ByteWriter& w) {
    ref(w, 0xFFFFFFFF, 0);
}

// Expected counts and offsets for the header. It is filled by position, so the order of the fields
// matters: six table counts, then the table offsets in section order, then the pool and the total
// size. The application table has no field because it directly follows the header at 128.
struct Layout {
    uint32_t apps, programs, snapshots, localized, dependencies, extensions;
    uint64_t program_offset, snapshot_offset, localized_offset, dependency_offset, extension_offset,
        pool_offset, pool_size, section_size;
};

// Writes the 128-byte header. Other tests read its fields by position: extension count at 40,
// snapshot offset at 64, extension offset at 88, pool offset at 96 and pool size at 104. Moving a
// field here means changing those reads too.
void header(ByteWriter& w, const Layout& l) {
    w.text("TQCT");
    w.u16(1);
    w.u16(128);
    w.u64(l.section_size);
    w.u32(0);
    w.u32(l.apps);
    w.u32(l.programs);
    w.u32(l.snapshots);
    w.u32(l.localized);
    w.u32(l.dependencies);
    w.u32(l.extensions);
    w.u32(0);
    w.u64(128);
    w.u64(l.program_offset);
    w.u64(l.snapshot_offset);
    w.u64(l.localized_offset);
    w.u64(l.dependency_offset);
    w.u64(l.extension_offset);
    w.u64(l.pool_offset);
    w.u64(l.pool_size);
    w.zeros(16);
}

// Builds an application that owns the first snapshots of the table and names no programs or
// metadata source. A second application in the same catalog must be given its own ID and
// first_snapshot, or both would claim the same rows.
CatalogApplication one_application(uint32_t snapshots) {
    CatalogApplication app;
    app.application_id = kApp;
    app.platform = Platform::Switch1;
    app.first_snapshot = 0;
    app.snapshot_count = snapshots;
    return app;
}

// A DLC row needs neither a program nor display metadata, which makes it the smallest snapshot
// used here. Its add-on title ID lives in the first eight bytes of the content key, little-endian,
// and the flag marks the key as such.
CatalogSnapshotRow dlc_row() {
    CatalogSnapshotRow row;
    row.snapshot_type = SnapshotType::Dlc;
    row.has_addon_title_id = true;
    store_u64le(row.content_key.data(), kApp + 0x1001);
    row.snapshot_identity = filled(0x5A);
    return row;
}

TEST(CatalogSection, SingleDlcWithoutProgramOrMetadata) {
    WriterMemory memory = roomy_memory();
    auto section = serialize_catalog({one_application(1)}, {}, {dlc_row()}, {}, memory);
    ASSERT_TRUE(section) << section.error().message;

    // One 80-byte application after the header ends at 128 + 80 = 208, and one 120-byte snapshot
    // ends at 328. Tables without rows get offset 0, but the empty pool still records where it
    // would start.
    ByteWriter w;
    header(w, Layout{1, 0, 1, 0, 0, 0, 0, 208, 0, 0, 0, 328, 0, 328});
    // Application record.
    w.u64(kApp);
    w.u8(1);
    w.u8(2);  // has a Dlc, no Base
    w.u16(0);
    // With no programs the first index is all ones and the count is 0.
    w.u32(0xFFFFFFFF);
    w.u32(0);
    w.u32(0);
    w.u32(1);
    absent_ref(w);
    absent_ref(w);
    w.u32(0xFFFFFFFF);  // icon
    w.u32(0);           // first localized
    w.u32(0);
    w.u32(0xFFFFFFFF);  // NACP
    w.u32(0);
    w.u32(0);
    w.u32(0xFFFFFFFF);  // metadata source
    w.zeros(8);
    // Snapshot record.
    w.u32(0xFFFFFFFF);
    w.u8(2);
    w.u8(2);  // add-on title ID, no Build ID
    w.u16(0);
    w.u32(0);
    w.u32(0);
    w.u64(0);
    absent_ref(w);
    // The 16-byte content key: the add-on title ID in the low half, zeros in the rest.
    w.u64(kApp + 0x1001);
    w.u64(0);
    w.u32(0);
    w.u32(0);
    w.bytes(filled(0x5A));
    // The Build ID field keeps its 32 bytes when there is none. The flag byte above tells absence,
    // not the zeros.
    w.zeros(32);
    EXPECT_EQ(to_hex(*section), to_hex(w.buffer()));
    // The pool is empty and charged nothing; the section itself is charged.
    EXPECT_EQ(memory.current, 328u);
}

// Compares a full section byte for byte. The history and native metadata extensions are made by
// the serializer from the rows, while the other two are handed in, in reverse type order, so the
// result also shows that the table is sorted.
TEST(CatalogSection, BaseAndUpdateWithMetadataHistoryNativeMetadataAndExtensions) {
    catalog_testing::CatalogRows rows = catalog_testing::base_and_update_rows();
    const CatalogApplication& app = rows.applications[0];
    const CatalogProgram& program = rows.programs[0];
    const CatalogSnapshotRow& base = rows.snapshots[0];
    const CatalogSnapshotRow& update = rows.snapshots[1];

    std::vector<std::pair<uint32_t, uint32_t>> resources{{0, 6}};
    std::vector<CatalogExtension> extensions{serialize_extra_tree_extension(5),
                                             serialize_source_resource_extension(0, resources)};
    WriterMemory memory = roomy_memory();
    auto section = serialize_catalog({app}, {program}, {base, update}, extensions, memory);
    ASSERT_TRUE(section) << section.error().message;

    ByteWriter w;
    // Each offset is the end of the table before it: 208 + 64 for the program, + 2 * 120 for the
    // snapshots, + 24 for the localized entry, + 56 for the dependency, + 4 * 32 for the extension
    // descriptors, giving 720. The 40-byte pool ends at 760, where the payloads begin.
    header(w, Layout{1, 1, 2, 1, 1, 4, 208, 272, 512, 536, 592, 720, 40, 976});
    // Application: metadata from the update (snapshot 1).
    w.u64(kApp);
    w.u8(1);
    w.u8(1);
    w.u16(0);
    w.u32(0);
    w.u32(1);
    w.u32(0);
    w.u32(2);
    ref(w, 0, 4);  // "Game"
    ref(w, 4, 4);  // "Pub2"
    w.u32(0);      // icon
    w.u32(0);      // first localized
    w.u32(1);
    w.u32(6);  // NACP
    // Opaque sources of the application are a range of media, here first 5 and count 1. The
    // history extension lists media indexes one by one instead.
    w.u32(5);
    w.u32(1);
    w.u32(1);
    w.zeros(8);
    // The size checks test the expected bytes, not the serializer. They stop at the record that
    // was built wrongly instead of leaving a long hex mismatch to decode.
    ASSERT_EQ(w.size(), 208u);
    // Program.
    w.u64(kApp);
    w.u32(0);
    w.u8(0);
    w.u8(1);
    w.u16(0);
    w.bytes(filled_key(0x11));
    w.u32(0);
    w.u32(2);
    w.u32(0xFFFFFFFF);
    w.zeros(20);
    ASSERT_EQ(w.size(), 272u);
    // Snapshots.
    w.u32(0);
    w.u8(0);
    w.u8(1);  // Build ID present
    w.u16(0);
    w.u32(0);
    w.u32(0);
    w.u64(100);
    ref(w, 30, 5);  // "1.0.0"
    w.bytes(filled_key(0x22));
    w.u32(0);
    w.u32(0);
    w.bytes(filled(0xA0));
    w.bytes(filled(0xB0));
    w.u32(0);
    w.u8(1);
    // The update has no Build ID, so the flag is clear and the last 32 bytes of its record are
    // zero.
    w.u8(0);
    w.u16(0);
    w.u32(65536);
    w.u32(3);
    w.u64(50);
    ref(w, 35, 5);  // "1.0.1"
    w.bytes(filled_key(0x33));
    // First dependency and count: the update owns entry 0 of the shared dependency table.
    w.u32(0);
    w.u32(1);
    w.bytes(filled(0xC0));
    w.zeros(32);
    ASSERT_EQ(w.size(), 512u);
    // Localized entry of the metadata source.
    ref(w, 8, 7);   // "zh-hant"
    ref(w, 15, 5);  // "Youxi"
    w.u32(7);
    w.u32(0);
    // Dependency.
    w.u8(2);
    w.u8(1);
    w.u16(0);
    // The target is the base snapshot, named by both its content key and its snapshot identity.
    w.bytes(filled_key(0x22));
    w.bytes(filled(0xA0));
    w.u32(0);
    ASSERT_EQ(w.size(), 592u);
    // Extensions in type order: history, native, source resources, extra tree.
    const uint64_t tqsm = 760, tqnm = 888, tqsr = 936, tqex = 960;
    // Each descriptor is 32 bytes and ends with the payload's offset and length. The length is the
    // true one: 124 bytes from 760 end at 884, and the next payload starts at 888 to stay 8-byte
    // aligned.
    w.u32(0x10004), w.u32(1), w.u16(1), w.u16(0), w.u32(0), w.u64(tqsm), w.u64(124);
    w.u32(0x10005), w.u32(1), w.u16(1), w.u16(0), w.u32(0), w.u64(tqnm), w.u64(48);
    w.u32(0x10008), w.u32(1), w.u16(1), w.u16(0), w.u32(0), w.u64(tqsr), w.u64(24);
    // The extra tree extension belongs to the whole section, so its scope is 0 and its application
    // index is all ones.
    w.u32(0x10009), w.u32(0), w.u16(0), w.u16(0), w.u32(0xFFFFFFFF), w.u64(tqex), w.u64(16);
    // String pool in interning order: source texts, history texts, display versions.
    w.text("GamePub2zh-hantYouxiPuben-usja1.0.01.0.1");
    ASSERT_EQ(w.size(), tqsm);
    w.text("TQSM");
    w.u16(1);
    w.u16(24);
    w.u32(1);
    w.u32(2);
    w.u32(1);
    w.u32(0);
    // The one history row, for snapshot 0: title at 0 with length 4, publisher at 20 with length
    // 3, icon 0, NACP 1, localized entries from 0 with count 2, opaque sources from 0 with count
    // 1, and a closing zero. The title reuses the "Game" already interned for the application.
    for (uint32_t v : {0u, 0u, 4u, 20u, 3u, 0u, 1u, 0u, 2u, 0u, 1u, 0u})
        w.u32(v);
    ref(w, 23, 5), ref(w, 0, 4), w.u32(0xFFFFFFFF), w.u32(0);  // en-us, "Game"
    ref(w, 28, 2), absent_ref(w), w.u32(2), w.u32(0);          // ja, icon only
    // The base's single opaque source, media 3.
    w.u32(3);
    w.pad_to(8);
    ASSERT_EQ(w.size(), tqnm);
    w.text("TQNM");
    w.u16(1);
    w.u16(16);
    w.u32(2);
    w.u32(0);
    // Two rows of four values: snapshot, NPDM media, native value and whether that value is
    // present. The base has only NPDM media 4, and the update only the value 9. The last value
    // keeps an absent native value apart from a stored 0.
    for (uint32_t v : {0u, 4u, 0u, 0u, 1u, 0xFFFFFFFFu, 9u, 1u})
        w.u32(v);
    ASSERT_EQ(w.size(), tqsr);
    w.text("TQSR");
    w.u16(1);
    w.u16(16);
    w.u32(1);
    w.u32(0);
    w.u32(0);
    w.u32(6);
    w.text("TQEX");
    w.u16(1);
    w.u16(16);
    w.u32(5);
    w.u32(0);
    EXPECT_EQ(to_hex(*section), to_hex(w.buffer()));
}

TEST(CatalogSection, SharedTextsOccupyThePoolOnce) {
    CatalogApplication a0 = one_application(1);
    CatalogApplication a1 = one_application(1);
    a1.application_id = kApp + 0x2000;
    // Snapshot and metadata source indexes count over the whole snapshot table, not from the
    // application's own first row, so both are 1 here.
    a1.first_snapshot = 1;
    a0.metadata_source = 0;
    a1.metadata_source = 1;
    CatalogSnapshotRow s0 = dlc_row(), s1 = dlc_row();
    s0.snapshot_type = s1.snapshot_type = SnapshotType::Base;
    s0.has_addon_title_id = s1.has_addon_title_id = false;
    s0.display = CatalogDisplayRow{"Same", "Same", kNoIndex, kNoIndex, {}, {}};
    s1.display = CatalogDisplayRow{"Same", "Other", kNoIndex, kNoIndex, {}, {}};
    s0.display_version = "";  // present but empty
    WriterMemory memory = roomy_memory();
    auto section = serialize_catalog({a0, a1}, {}, {s0, s1}, {}, memory);
    ASSERT_TRUE(section) << section.error().message;
    const uint8_t* bytes = section->data();
    uint64_t pool_offset = load_u64le(bytes + 96);
    EXPECT_EQ(load_u64le(bytes + 104), 9u);  // "SameOther"
    EXPECT_EQ(std::string(bytes + pool_offset, bytes + pool_offset + 9), "SameOther");
    const uint8_t* app0 = bytes + 128;
    const uint8_t* app1 = app0 + 80;
    EXPECT_EQ(load_u32le(app0 + 28), 0u);  // title and publisher share one reference
    EXPECT_EQ(load_u32le(app0 + 36), 0u);
    EXPECT_EQ(load_u32le(app1 + 28), 0u);
    EXPECT_EQ(load_u32le(app1 + 36), 4u);
    uint64_t snapshot_offset = load_u64le(bytes + 64);
    // The empty display version sits at the pool length at its first appearance.
    EXPECT_EQ(load_u32le(bytes + snapshot_offset + 24), 9u);
    EXPECT_EQ(load_u32le(bytes + snapshot_offset + 28), 0u);
    // The second snapshot, 120 bytes further on, has no display version at all and so gets the
    // absent offset instead of 9.
    EXPECT_EQ(load_u32le(bytes + snapshot_offset + 120 + 24), 0xFFFFFFFFu);
    // One metadata source each and nothing else: no extension at all.
    EXPECT_EQ(load_u32le(bytes + 40), 0u);
}

// The first payload byte of each extension is its tag. Handed in as 1, 2, 3, 4, 5, they must come
// out as 4, 3, 2, 1, 5: type 0x10002 first, with the section-wide one before applications 0 and 1,
// then 0x10003 and 0x10006.
TEST(CatalogSection, ExtensionsSortByTypeThenScopeThenApplication) {
    std::vector<CatalogExtension> extensions{
        {0x10003, 0, 1, 0, {1}},
        {0x10002, 0, 1, 1, {2}},
        {0x10002, 0, 1, 0, {3}},
        {0x10002, 0, 0, kNoIndex, {4}},
        {0x10006, 0, 1, 0, {5, 5, 5, 5, 5, 5, 5, 5, 5}},
    };
    CatalogApplication a1 = one_application(1);
    a1.first_snapshot = 1;
    a1.application_id = kApp + 1;
    WriterMemory memory = roomy_memory();
    auto section =
        serialize_catalog({one_application(1), a1}, {}, {dlc_row(), dlc_row()}, extensions, memory);
    ASSERT_TRUE(section) << section.error().message;
    const uint8_t* bytes = section->data();
    uint64_t table = load_u64le(bytes + 88);
    uint64_t pool_end = load_u64le(bytes + 96) + load_u64le(bytes + 104);
    const uint8_t expected_payload[] = {4, 3, 2, 1, 5};
    uint64_t previous_end = pool_end;
    for (int i = 0; i < 5; ++i) {
        const uint8_t* e = bytes + table + 32 * i;
        uint64_t offset = load_u64le(e + 16);
        EXPECT_EQ(offset % 8, 0u);
        // Each payload starts at the previous end rounded up to 8, so no wider gap passes.
        EXPECT_EQ(offset, (previous_end + 7) / 8 * 8);
        EXPECT_EQ(bytes[offset], expected_payload[i]) << i;
        previous_end = offset + load_u64le(e + 24);
    }
    // No padding follows the last payload, whose nine bytes end off an 8-byte boundary.
    EXPECT_EQ(previous_end, section->size());
    EXPECT_EQ(load_u64le(bytes + 8), section->size());
}

TEST(CatalogSection, MadeExtensionsPrecedeHandedInOnesOfTheSameKey) {
    // A handed-in native metadata extension of the same application keeps its
    // place after the one made here.
    CatalogSnapshotRow row = dlc_row();
    row.native_value = 1;
    std::vector<CatalogExtension> extensions{{0x10005, 1, 1, 0, {'K', 'E', 'P', 'T'}}};
    WriterMemory memory = roomy_memory();
    auto section = serialize_catalog({one_application(1)}, {}, {row}, extensions, memory);
    ASSERT_TRUE(section) << section.error().message;
    const uint8_t* bytes = section->data();
    ASSERT_EQ(load_u32le(bytes + 40), 2u);
    const uint8_t* table = bytes + load_u64le(bytes + 88);
    // Descriptors are 32 bytes, so the offset field at 16 in the first is at 48 in the second.
    EXPECT_EQ(std::string(bytes + load_u64le(table + 16), bytes + load_u64le(table + 16) + 4),
              "TQNM");
    EXPECT_EQ(std::string(bytes + load_u64le(table + 48), bytes + load_u64le(table + 48) + 4),
              "KEPT");
}

// An empty payload keeps the count limit apart from the size limit, and a different index gives
// each extension its own key. The indexes run past the single application of the test, which the
// accepted case relies on.
CatalogExtension tiny_extension(uint32_t index) {
    return CatalogExtension{0x10002, 0, 1, index, {}};
}

TEST(CatalogSection, Limits) {
    struct Case {
        const char* name;
        size_t localized, dependencies, extensions;
        uint64_t payload;
        const char* message;  // nullptr: accepted
    };
    // 128 + 80 + 120 + 32 bytes. The pool is empty and 360 is a multiple of 8, so the payload
    // follows without padding and its size alone decides the total.
    const uint64_t base_size = 360;  // one DLC plus one extension descriptor
    const Case cases[] = {
        {"16384 localized", 16384, 0, 0, 0, nullptr},
        {"16385 localized", 16385, 0, 0, 0, "current Catalog localized table exceeds TQ 0.1 limit"},
        {"32768 dependencies", 0, 32768, 0, 0, nullptr},
        {"32769 dependencies", 0, 32769, 0, 0, "dependency table exceeds TQ 0.1 limit"},
        {"4096 extensions", 0, 0, 4096, 0, nullptr},
        {"4097 extensions", 0, 0, 4097, 0, "extension count exceeds TQ 0.1 limit"},
        {"section of 16 MiB", 0, 0, 1, 16 * kMiB - base_size, nullptr},
        {"section past 16 MiB", 0, 0, 1, 16 * kMiB - base_size + 1, "Catalog exceeds 16 MiB"},
    };
    for (const Case& c : cases) {
        CatalogApplication app = one_application(1);
        CatalogSnapshotRow row = dlc_row();
        if (c.localized) {
            row.snapshot_type = SnapshotType::Base;
            row.has_addon_title_id = false;
            app.metadata_source = 0;
            CatalogDisplayRow display;
            for (size_t i = 0; i < c.localized; ++i)
                display.localized.push_back({"x", std::nullopt, 0});
            row.display = display;
        }
        for (size_t i = 0; i < c.dependencies; ++i) {
            // Numbered targets make every dependency distinct.
            Digest target{};
            store_u32le(target.data(), static_cast<uint32_t>(i));
            row.dependencies.push_back({DependencyKind::Requires, std::nullopt, target});
        }
        std::vector<CatalogExtension> extensions;
        for (size_t i = 0; i < c.extensions; ++i)
            extensions.push_back(tiny_extension(static_cast<uint32_t>(i)));
        if (c.payload)
            extensions[0].payload.assign(c.payload, 0xEE);
        WriterMemory memory = roomy_memory();
        auto section = serialize_catalog({app}, {}, {row}, extensions, memory);
        if (!c.message) {
            EXPECT_TRUE(section) << c.name << ": " << section.error().message;
            if (c.payload && section) {
                EXPECT_EQ(section->size(), 16 * kMiB) << c.name;
            }
        } else {
            ASSERT_FALSE(section) << c.name;
            EXPECT_EQ(section.error().message, c.message) << c.name;
            EXPECT_EQ(section.error().kind, WriterErrorKind::ResourceLimit) << c.name;
        }
    }
}

TEST(CatalogSection, MetadataHistoryRowLimit) {
    // 65,536 history rows are accepted; one more fails.
    for (uint32_t others : {65536u, 65537u}) {
        // The metadata source itself is not history, so one extra row is needed to reach the
        // wanted number of history rows. The accepted case stays near 11 MB, below the 16 MiB
        // section limit, so only the row count is tested.
        CatalogApplication app = one_application(others + 1);
        app.metadata_source = 0;
        std::vector<CatalogSnapshotRow> rows(others + 1);
        for (auto& r : rows)
            r.display = CatalogDisplayRow{};
        WriterMemory memory = roomy_memory();
        auto section = serialize_catalog({app}, {}, rows, {}, memory);
        if (others == 65536) {
            EXPECT_TRUE(section) << section.error().message;
        } else {
            ASSERT_FALSE(section);
            EXPECT_EQ(section.error().message,
                      "snapshot metadata history count exceeds TQ 0.1 limit");
        }
    }
}

TEST(CatalogSection, MemoryChargesNameTheirBuffers) {
    CatalogApplication app = one_application(1);
    CatalogSnapshotRow row = dlc_row();
    row.npdm_media = 0;
    // A limit of 47 lets the 32-byte native payload through and stops at the section buffer.
    WriterMemory memory{0, 0, 47};  // the native payload is 32 bytes, the section more
    auto section = serialize_catalog({app}, {}, {row}, {}, memory);
    ASSERT_FALSE(section);
    EXPECT_EQ(section.error().message,
              "writer memory estimate exceeds configured limit while accounting serialized Catalog "
              "section");
    // One byte less than the native payload needs, so the earlier charge fails and its buffer is
    // the one named.
    WriterMemory tiny{0, 0, 31};
    section = serialize_catalog({app}, {}, {row}, {}, tiny);
    ASSERT_FALSE(section);
    EXPECT_EQ(section.error().message,
              "writer memory estimate exceeds configured limit while accounting Snapshot Native "
              "Metadata");
}

}  // namespace
}  // namespace ordwick
