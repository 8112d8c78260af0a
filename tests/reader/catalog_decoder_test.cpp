// Tests of the Catalog decoder: sections made by the writer's serializer
// decode to the rows they were made from, and forged records, strings, Media
// references, orders and ranges fail with their exact messages.
#include "reader/catalog_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "archive/catalog_rows_fixture.h"
#include "archive/catalog_writer.h"
#include "archive/rebuild_recipe.h"
#include "base/checksum.h"
#include "reader/written_sections.h"

namespace ordwick {
namespace {

using namespace reader_testing;

using catalog_testing::filled;
using catalog_testing::filled_key;
// Taken from the fixture rather than written out, because the decoded rows of `rich_rows` are
// compared with it below.
constexpr uint64_t kApp = catalog_testing::kCatalogApp;

// Media 0 PNG, 1 NACP, 2 JPEG, 3 opaque, 4 NPDM, 5 opaque, 6 NACP, 7 PNG.
const std::vector<MediaTypeRecord> kMedia = {{1}, {4}, {2}, {5}, {3}, {5}, {4}, {1}};

// One application with a base (Build ID, NPDM, display metadata kept as
// history) and an update (the metadata source, a dependency on the base, a
// native value), source resources and an extra tree.
struct Rows {
    // The ranges in `applications` and `programs` are indices into these vectors. A test that adds
    // or drops a snapshot therefore has to adjust `snapshot_count`, and `metadata_source` where it
    // moves, by hand.
    std::vector<CatalogApplication> applications;
    std::vector<CatalogProgram> programs;
    std::vector<CatalogSnapshotRow> snapshots;
    std::vector<CatalogExtension> extensions;
};

Rows rich_rows() {
    Rows r;
    catalog_testing::CatalogRows rows = catalog_testing::base_and_update_rows();
    r.applications = std::move(rows.applications);
    r.programs = std::move(rows.programs);
    r.snapshots = std::move(rows.snapshots);
    // Each pair is a resource kind followed by its root. Kinds have to ascend, so 0 stands before
    // 1.
    std::vector<std::pair<uint32_t, uint32_t>> resources{{0, 6}, {1, 8}};
    r.extensions = {serialize_extra_tree_extension(5),
                    serialize_source_resource_extension(0, resources)};
    return r;
}

// Does no checking of its own, so a test can pair a type with a scope, owner or required value
// that the decoder refuses. Scope 0 is the archive, 1 an application and 2 a Program, and `owner`
// is the index within that scope.
CatalogExtension extension(uint32_t type, uint32_t required, uint16_t scope, uint32_t owner,
                           Bytes payload) {
    return CatalogExtension{type, required, scope, owner, std::move(payload)};
}

// Writes a 16-bit count, then a length byte and the text for each tag. {"de", "en"} gives 2 + 3 +
// 3 = 8 bytes. Tags are written in the order given, which lets the unsorted and capitalised cases
// use the same helper.
Bytes languages_payload(std::vector<std::string> tags) {
    ByteWriter w;
    w.u16(static_cast<uint16_t>(tags.size()));
    for (const std::string& tag : tags) {
        w.u8(static_cast<uint8_t>(tag.size()));
        w.text(tag);
    }
    return w.take();
}

// Region codes carry no length byte: the decoder checks the payload size against the count at two
// bytes a code. {"JP", "US"} takes 2 + 2 * 2 = 6 bytes, so a count of 2 with only four bytes in
// all is refused.
Bytes regions_payload(std::vector<std::string> codes) {
    ByteWriter w;
    w.u16(static_cast<uint16_t>(codes.size()));
    for (const std::string& code : codes)
        w.text(code);
    return w.take();
}

// A real recipe of one Fill segment whose name has `name_bytes` bytes of `seed`.
Bytes recipe(size_t name_bytes, uint8_t seed) {
    // The seed changes both the segment and the letter of the name, so two recipes with different
    // seeds differ even when their names are equally long. Seed 1 gives a name of 'b' and the
    // value 1001.
    RecipeSegment fill{RecipeSegmentKind::Fill, seed, 1000u + seed, {}};
    auto bytes = encode_rebuild_recipe(std::string(name_bytes, 'a' + seed % 26),
                                       std::span(&fill, 1), Digest{}, {});
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
    // stand in a function that returns Bytes. On failure the caller goes on with an empty recipe.
    EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().message);
    return bytes ? *bytes : Bytes{};
}

// Two recipes in ascending order of their trailing digests.
std::vector<Bytes> ascending(Bytes a, Bytes b) {
    // A recipe ends with a 32-byte SHA-256 digest, and the decoder orders recipes by it, not by
    // name or content. Both arguments must hold at least 32 bytes.
    auto digest_less = [](const Bytes& x, const Bytes& y) {
        return std::lexicographical_compare(x.end() - 32, x.end(), y.end() - 32, y.end());
    };
    if (digest_less(b, a))
        std::swap(a, b);
    return {std::move(a), std::move(b)};
}

// A recipe whose length is not a multiple of 8, so that padding follows it.
Bytes padded_recipe() {
    // Tries longer and longer names until the encoded length leaves a remainder modulo 8. The loop
    // has no other exit, so it depends on the encoder not rounding recipe lengths up to 8 itself.
    for (size_t name = 0;; ++name) {
        Bytes r = recipe(name, 1);
        if (r.size() % 8 != 0)
            return r;
    }
}

Bytes recipes_payload(const std::vector<Bytes>& recipes) {
    ByteWriter w;
    // The header takes 4 + 2 + 2 + 4 + 4 = 16 bytes, the size stated in its second 16-bit field.
    // The length of the first recipe is thus at offset 16 and its bytes start at 24, offsets that
    // the truncation case relies on.
    w.text("TQRC");
    w.u16(1);
    w.u16(16);
    w.u32(static_cast<uint32_t>(recipes.size()));
    w.u32(0);
    for (const Bytes& r : recipes) {
        // The stored length leaves out the padding. Header and length field are both multiples of
        // 8, so the padding depends on the recipe alone: a recipe of 101 bytes is followed by 3
        // zero bytes.
        w.u64(r.size());
        w.bytes(r);
        w.pad_to(8);
    }
    return w.take();
}

// Takes its rows by value, since the extensions are moved into the serializer; a caller can reuse
// its own rows for a second variant. The serializer also adds extensions of its own for a display
// other than the metadata source's, for a Snapshot NPDM and for a native value.
Bytes serialize(Rows rows) {
    WriterMemory memory = roomy_memory();
    auto section = serialize_catalog(rows.applications, rows.programs, rows.snapshots,
                                     std::move(rows.extensions), memory);
    EXPECT_TRUE(section) << (section ? "" : section.error().message);
    return section ? *section : Bytes{};
}

Result<DecodedCatalog> decode(const Bytes& section, uint8_t source_index = 0) {
    // Each call starts with a new, ample budget, so charges do not add up over a list of faults.
    // The tests of the memory limit call `decode_catalog` directly with a budget of their own.
    WriterMemory memory = roomy_memory();
    return decode_catalog(section, kMedia, source_index, memory);
}

// The rich rows with every optional extension kind added.
Rows full_rows() {
    Rows r = rich_rows();
    // Scope 1 and owner 0 attach these to the only application. They are optional (required 0) and
    // are decoded into that application's row.
    r.extensions.push_back(extension(kExtensionApplicationDiscovery, 0, 1, 0, {1, 2, 3, 4}));
    r.extensions.push_back(
        extension(kExtensionSupportedLanguages, 0, 1, 0, languages_payload({"de", "en"})));
    r.extensions.push_back(extension(kExtensionRegions, 0, 1, 0, regions_payload({"JP", "US"})));
    // The recipes have to go through `ascending`, because which of the two digests is smaller
    // cannot be told from names or seeds, and the wrong order is refused.
    r.extensions.push_back(extension(kExtensionRebuildRecipes, 0, 1, 0,
                                     recipes_payload(ascending(recipe(5, 1), recipe(0, 2)))));
    // The type 0x10007 is unknown to the decoder. Being optional it is kept as it is instead of
    // refused; the same type marked required fails in ForgedExtensionPayloads.
    r.extensions.push_back(extension(0x10007, 0, 2, 0, {9, 8, 7}));
    return r;
}

// Offsets of a serialized Catalog's parts, read from its header.
size_t table(const Bytes& b, size_t field) {
    return load_u64le(b.data() + field);
}
size_t program_at(const Bytes& b) {
    return table(b, 56);
}
// Snapshot records are 120 bytes apart, so the update (1) starts 120 bytes after the base (0). The
// index is not checked against the count in the header.
size_t snapshot_at(const Bytes& b, size_t i) {
    return table(b, 64) + 120 * i;
}
// Gives the first entry of the table. Only the metadata source's entries are stored here; those of
// other snapshots go into the history extension.
size_t localized_at(const Bytes& b) {
    return table(b, 72);
}
size_t dependency_at(const Bytes& b) {
    return table(b, 80);
}
// String fields hold offsets relative to this position, so a text is found at `pool_at` plus its
// stored offset.
size_t pool_at(const Bytes& b) {
    return table(b, 96);
}
// Walks the 32-byte descriptors until the type matches and does not look at the extension count,
// so the type must be present in the section. With two descriptors of one type it gives the first.
size_t descriptor_at(const Bytes& b, uint32_t type) {
    size_t at = table(b, 88);
    while (load_u32le(b.data() + at) != type)
        at += 32;
    return at;
}
// Bytes 16 to 23 of a descriptor hold the payload's offset from the start of the section, and the
// payload size follows at byte 24.
size_t payload_at(const Bytes& b, uint32_t type) {
    return load_u64le(b.data() + descriptor_at(b, type) + 16);
}

struct Fault {
    const char* what;
    // Changes the section in place and may also resize it.
    std::function<void(Bytes&)> forge;
    // The whole message, compared exactly. Decoding ends at the first error, so this also fixes
    // which check is reached first.
    const char* message;
};

// Applies each fault to its own copy of `valid`, so faults never combine. The fatal ASSERT leaves
// only this function: when a forged section decodes, the remaining faults of the list are not run,
// but the calling test goes on. `valid` should decode by itself, or the messages prove nothing.
void expect_faults(const Bytes& valid, const std::vector<Fault>& faults) {
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.what);
        Bytes section = valid;
        fault.forge(section);
        auto decoded = decode(section);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind, WriterErrorKind::Integrity);
        EXPECT_EQ(decoded.error().message, fault.message);
    }
}

// Follows the rows through serializer and decoder and compares the fields one by one. The two
// snapshots take different routes: the update's display metadata is stored in the application
// record as the metadata source, the base's in a history extension, and both come back as
// `metadata` of their own row.
TEST(CatalogDecoder, SerializedRowsDecodeToTheSameRows) {
    Bytes section = serialize(full_rows());
    // A source index other than the default 0 shows that the value is passed on to the Snapshot
    // rows, where it is checked below.
    auto decoded = decode(section, 3);
    ASSERT_TRUE(decoded) << decoded.error().message;

    ASSERT_EQ(decoded->applications.size(), 1u);
    const ApplicationRow& app = decoded->applications[0];
    EXPECT_EQ(app.platform, Platform::Switch1);
    EXPECT_EQ(app.application_id, kApp);
    // The application record names its metadata source by a 32-bit Snapshot index, while the
    // decoded row holds a digest in its place.
    EXPECT_EQ(app.metadata_source, filled(0xC0));
    EXPECT_EQ(app.source_resources, (std::vector<SourceResourceRoot>{{0, 6}, {1, 8}}));
    EXPECT_EQ(app.rebuild_recipes, ascending(recipe(5, 1), recipe(0, 2)));
    // Of the extensions with application scope, the recipes and source resources have fields of
    // their own; discovery, languages and regions remain here, in this order.
    ASSERT_EQ(app.optional_extensions.size(), 3u);
    EXPECT_EQ(app.optional_extensions[0],
              (RetainedExtension{kExtensionApplicationDiscovery, 0, 0, 1, {1, 2, 3, 4}}));
    EXPECT_EQ(app.optional_extensions[1].payload, languages_payload({"de", "en"}));
    EXPECT_EQ(app.optional_extensions[2].type_id, kExtensionRegions);
    // The unknown extension has Program scope, so it is kept at the level of the Catalog and not
    // in the application's row.
    EXPECT_EQ(decoded->retained_extensions,
              (std::vector<RetainedExtension>{{0x10007, 0, 0, 2, {9, 8, 7}}}));
    EXPECT_EQ(decoded->extra_tree_root, 5u);

    ASSERT_EQ(decoded->programs.size(), 1u);
    // The 0 and 2 are the Snapshot range, which covers base and update. The application and the
    // Program share the ID `kApp`, so that value appears twice.
    ProgramRow program{Platform::Switch1,    kApp, filled_key(0x11), kApp, 0, 2, kNoIndex,
                       ProgramKind::Primary, true};
    EXPECT_EQ(decoded->programs[0], program);

    ASSERT_EQ(decoded->snapshots.size(), 2u);
    const SnapshotRow& base = decoded->snapshots[0];
    EXPECT_EQ(base.program_id, kApp);
    EXPECT_TRUE(base.dependencies.empty());
    EXPECT_EQ(base.display_version, "1.0.0");
    EXPECT_FALSE(base.pending_metadata);
    // Checks the Media references against `kMedia`: icon 0 is a PNG, NACP 1, localized icon 2 a
    // JPEG and opaque 3. The "ja" entry has an icon but no title, which is allowed because one of
    // the two is enough.
    EXPECT_EQ(
        base.metadata,
        (SnapshotMetadata{
            {{"en-us", "Game", kNoIndex}, {"ja", std::nullopt, 2}}, {3}, "Game", "Pub", 0, 1}));
    EXPECT_FALSE(base.required_system_version);
    EXPECT_EQ(base.logical_size, 100u);
    EXPECT_EQ(base.content_key, filled_key(0x22));
    EXPECT_EQ(base.build_id, filled(0xB0));
    EXPECT_EQ(base.identity, filled(0xA0));
    EXPECT_EQ(base.program_index, 0u);
    EXPECT_EQ(base.npdm_media, 4u);
    EXPECT_EQ(base.snapshot_type, SnapshotType::Base);
    EXPECT_EQ(base.platform, Platform::Switch1);
    EXPECT_EQ(base.application_id, kApp);
    // The value passed to `decode` above, not something stored in the section.
    EXPECT_EQ(base.source_index, 3);

    const SnapshotRow& update = decoded->snapshots[1];
    EXPECT_EQ(update.dependencies, rich_rows().snapshots[1].dependencies);
    // Uses a second, separate set of Media (icons 7 and 0, opaque 5, NACP 6), so metadata mixed up
    // between the two snapshots would show.
    EXPECT_EQ(update.metadata,
              (SnapshotMetadata{{{"zh-hant", "Youxi", 7}}, {5}, "Game", "Pub2", 0, 6}));
    EXPECT_EQ(update.required_system_version, 9u);
    EXPECT_EQ(update.npdm_media, kNoIndex);
    EXPECT_EQ(update.version, 65536u);
    EXPECT_EQ(update.root_directory, 3u);
    // A snapshot without a Build ID decodes to an all-zero digest rather than an absent value.
    EXPECT_EQ(update.build_id, Digest{});
    EXPECT_FALSE(update.addon_form);
}

// A DLC snapshot may stand without a Program when it has the add-on form. The test first decodes
// such a row, then checks which values its empty ranges and its key may take.
TEST(CatalogDecoder, AddOnSnapshotWithoutProgram) {
    Rows r;
    CatalogApplication app;
    app.application_id = kApp;
    app.platform = Platform::Switch2;
    app.snapshot_count = 1;
    r.applications = {app};
    CatalogSnapshotRow dlc;
    dlc.snapshot_type = SnapshotType::Dlc;
    dlc.has_addon_title_id = true;
    // In the add-on form the 16-byte key holds the title ID in its first 8 bytes, little endian,
    // and zeros after it. The faults below break each half in turn: byte 47 of the record is the
    // last of the key, and zeroing bytes 32 to 39 removes the ID.
    store_u64le(dlc.content_key.data(), kApp + 0x1001);
    dlc.snapshot_identity = filled(0x5A);
    r.snapshots = {dlc};
    auto decoded = decode(serialize(r));
    ASSERT_TRUE(decoded) << decoded.error().message;
    const SnapshotRow& row = decoded->snapshots[0];
    EXPECT_FALSE(row.program_id);
    EXPECT_TRUE(row.addon_form);
    EXPECT_EQ(row.program_index, kNoIndex);
    EXPECT_FALSE(row.metadata);
    EXPECT_FALSE(decoded->applications[0].metadata_source);

    // Empty ranges: no Program is "none", no localized entry or opaque Media is 0.
    Bytes section = serialize(r);
    // The application record starts at 128, right after the header. Within it, +12 is the first
    // Program, +48 the first localized entry and +60 the first opaque Media.
    const std::vector<Fault> faults = {
        {"first Program 0", [](Bytes& b) { put32(b, 128 + 12, 0); },
         "invalid application Catalog record or partition"},
        {"first localized none", [](Bytes& b) { put32(b, 128 + 48, kNoIndex); },
         "invalid application Catalog record or partition"},
        {"first opaque 1", [](Bytes& b) { put32(b, 128 + 60, 1); },
         "invalid application Catalog record or partition"},
        {"add-on key second half", [](Bytes& b) { b[snapshot_at(b, 0) + 47] = 1; },
         "invalid Snapshot Catalog record"},
        {"add-on key zero", [](Bytes& b) { put64(b, snapshot_at(b, 0) + 32, 0); },
         "invalid Snapshot Catalog record"},
        {"Program-less base",
         [](Bytes& b) {
             // Type 0 is the base. The add-on flag is cleared with it, since otherwise the flag,
             // which belongs to a DLC, would be wrong as well; what remains is a base that has no
             // Program.
             b[snapshot_at(b, 0) + 4] = 0;
             b[snapshot_at(b, 0) + 5] = 0;
         },
         "invalid Snapshot Catalog record"},
    };
    expect_faults(section, faults);
}

TEST(CatalogDecoder, LegacyProgramNpdmMovesToItsSnapshot) {
    Rows r = rich_rows();
    // With the update gone, the counts of the application and the Program must both fall to 1 and
    // the metadata source must become snapshot 0.
    r.snapshots.pop_back();
    r.snapshots[0].npdm_media = kNoIndex;
    r.applications[0].snapshot_count = 1;
    r.applications[0].metadata_source = 0;
    // The opaque range has to follow the metadata source: the base's opaque Media is 3, the
    // update's was 5. The count stays 1.
    r.applications[0].first_opaque_source = 3;
    r.programs[0].snapshot_count = 1;
    // An NPDM on the Program can be moved only when the Program has exactly one snapshot to
    // receive it. The decoder clears the Program's reference after the move, as checked below.
    r.programs[0].npdm_media = 4;
    auto decoded = decode(serialize(r));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->snapshots[0].npdm_media, 4u);
    EXPECT_EQ(decoded->programs[0].legacy_npdm_media, kNoIndex);

    // Both places name the same Media 4, and it is refused even though they agree.
    r.snapshots[0].npdm_media = 4;  // also in the Snapshot Native Metadata
    auto duplicated = decode(serialize(r));
    ASSERT_FALSE(duplicated);
    EXPECT_EQ(duplicated.error().message, "NPDM is duplicated in legacy and snapshot metadata");
}

TEST(CatalogDecoder, ForgedHeaderPlacementAndRecords) {
    // Field offsets after A: 8 platform, 9 flags, 12 first Program, 24 Snapshot count, 28 and 32
    // title offset and length, 40 publisher length, 44 icon, 56 NACP, 60 and 64 opaque range, 68
    // metadata source.
    constexpr size_t A = 128;  // the application record
    // The numbers sit just past a limit or on a wrong type. A header of 127 bytes is one short of
    // 128. An opaque count of 4 from Media 5 ends at 9, beyond the 8 entries of `kMedia`. Icon 8
    // is the first index out of range, while icon 1 exists but is an NACP. The byte 0xC0 can occur
    // nowhere in UTF-8. A Snapshot count of 3 exceeds the table; a count of 1 fits but leaves the
    // update to no application, so a later check on the partition refuses it.
    const std::vector<Fault> faults = {
        {"short", [](Bytes& b) { b.resize(127); }, "invalid Catalog header"},
        {"magic", [](Bytes& b) { b[3] = 'X'; }, "invalid Catalog header"},
        {"reserved 16", [](Bytes& b) { put32(b, 16, 1); }, "invalid Catalog header"},
        {"reserved 127", [](Bytes& b) { b[127] = 1; }, "invalid Catalog header"},
        {"section size", [](Bytes& b) { put64(b, 8, b.size() + 8); }, "invalid Catalog header"},
        {"no application", [](Bytes& b) { put32(b, 20, 0); },
         "Catalog count exceeds TQ 0.1 limits"},
        {"no snapshot", [](Bytes& b) { put32(b, 28, 0); }, "Catalog count exceeds TQ 0.1 limits"},
        {"too many extensions", [](Bytes& b) { put32(b, 40, 4097); },
         "Catalog count exceeds TQ 0.1 limits"},
        {"application offset", [](Bytes& b) { put64(b, 48, 136); },
         "Catalog application offset is not canonical"},
        {"Program offset", [](Bytes& b) { put64(b, 56, program_at(b) + 8); },
         "Catalog Program offset is not canonical"},
        {"empty Program table", [](Bytes& b) { put32(b, 24, 0); },
         "empty Program table has an offset"},
        {"Snapshot offset", [](Bytes& b) { put64(b, 64, snapshot_at(b, 0) + 8); },
         "Catalog Snapshot offset is not canonical"},
        {"localized offset", [](Bytes& b) { put64(b, 72, localized_at(b) + 8); },
         "Catalog Localized Entry offset is not canonical"},
        {"empty dependency table", [](Bytes& b) { put32(b, 36, 0); },
         "empty Dependency table has an offset"},
        {"extension offset", [](Bytes& b) { put64(b, 88, 0); },
         "Catalog Extension offset is not canonical"},
        {"pool offset", [](Bytes& b) { put64(b, 96, pool_at(b) + 8); },
         "Catalog string pool placement is invalid"},
        {"pool size", [](Bytes& b) { put64(b, 104, UINT64_MAX); },
         "Catalog string pool placement is invalid"},
        {"absent title with length", [](Bytes& b) { put32(b, A + 28, kNoIndex); },
         "absent application title has nonzero length"},
        {"empty title", [](Bytes& b) { put32(b, A + 32, 0); },
         "present application title is empty"},
        {"title outside pool", [](Bytes& b) { put32(b, A + 28, 1000); },
         "application title is outside the Catalog string pool"},
        {"title with NUL", [](Bytes& b) { b[pool_at(b) + 1] = 0; },
         "application title contains NUL"},
        {"title not UTF-8", [](Bytes& b) { b[pool_at(b) + 1] = 0xC0; },
         "application title is not UTF-8"},
        {"publisher", [](Bytes& b) { put32(b, A + 40, 0); }, "present publisher is empty"},
        {"application ID", [](Bytes& b) { put64(b, A, 0); },
         "invalid application Catalog record or partition"},
        {"platform", [](Bytes& b) { b[A + 8] = 3; },
         "invalid application Catalog record or partition"},
        {"application flags", [](Bytes& b) { b[A + 9] = 4; },
         "invalid application Catalog record or partition"},
        {"application reserved", [](Bytes& b) { b[A + 79] = 1; },
         "invalid application Catalog record or partition"},
        {"first Program", [](Bytes& b) { put32(b, A + 12, kNoIndex); },
         "invalid application Catalog record or partition"},
        {"Snapshot range", [](Bytes& b) { put32(b, A + 24, 3); },
         "invalid application Catalog record or partition"},
        {"opaque range", [](Bytes& b) { put32(b, A + 64, 4); },
         "invalid application Catalog record or partition"},
        {"metadata source", [](Bytes& b) { put32(b, A + 68, 2); },
         "invalid application Catalog record or partition"},
        {"icon index", [](Bytes& b) { put32(b, A + 44, 8); },
         "application icon Media index is out of range"},
        {"icon type", [](Bytes& b) { put32(b, A + 44, 1); },
         "application icon has an incompatible Media type"},
        {"NACP type", [](Bytes& b) { put32(b, A + 56, 0); },
         "application NACP has an incompatible Media type"},
        {"opaque type", [](Bytes& b) { put32(b, A + 60, 4); },
         "opaque-source range has an incompatible Media type"},
        {"Snapshot partition", [](Bytes& b) { put32(b, A + 24, 1); },
         "Catalog application ranges do not partition Program/Snapshot/Localized tables"},
        {"Program ID", [](Bytes& b) { put64(b, program_at(b), 0); },
         "invalid Program Catalog record"},
        {"Program kind", [](Bytes& b) { b[program_at(b) + 12] = 3; },
         "invalid Program Catalog record"},
        {"Content ID flag", [](Bytes& b) { b[program_at(b) + 13] = 0; },
         "invalid Program Catalog record"},
        {"Program snapshots", [](Bytes& b) { put32(b, program_at(b) + 36, 0); },
         "invalid Program Catalog record"},
        {"Program reserved", [](Bytes& b) { b[program_at(b) + 63] = 1; },
         "invalid Program Catalog record"},
        {"legacy NPDM type", [](Bytes& b) { put32(b, program_at(b) + 40, 0); },
         "legacy Program NPDM has an incompatible Media type"},
        {"Snapshot type", [](Bytes& b) { b[snapshot_at(b, 0) + 4] = 5; },
         "invalid Snapshot Catalog record"},
        {"Build ID flag clear", [](Bytes& b) { b[snapshot_at(b, 0) + 5] = 0; },
         "invalid Snapshot Catalog record"},
        {"Build ID flag set", [](Bytes& b) { b[snapshot_at(b, 1) + 5] = 1; },
         "invalid Snapshot Catalog record"},
        {"add-on form with Program", [](Bytes& b) { b[snapshot_at(b, 1) + 5] = 2; },
         "invalid Snapshot Catalog record"},
        {"zero identity", [](Bytes& b) { std::fill_n(b.begin() + snapshot_at(b, 0) + 56, 32, 0); },
         "invalid Snapshot Catalog record"},
        {"repeated identity",
         [](Bytes& b) { std::fill_n(b.begin() + snapshot_at(b, 1) + 56, 32, 0xA0); },
         "invalid Snapshot Catalog record"},
        {"Program index", [](Bytes& b) { put32(b, snapshot_at(b, 1), 1); },
         "invalid Snapshot Catalog record"},
        {"first dependency", [](Bytes& b) { put32(b, snapshot_at(b, 1) + 48, 1); },
         "invalid Snapshot Catalog record"},
        {"display version", [](Bytes& b) { put32(b, snapshot_at(b, 0) + 28, 0); },
         "present display version is empty"},
        {"Snapshot order",
         [](Bytes& b) {
             // Turns the update into a base of version 0 whose key bytes 0x11 are lower than the
             // first row's 0x22. The record is acceptable by itself, so the check of the order
             // between rows is the one that fails.
             b[snapshot_at(b, 1) + 4] = 0;
             put32(b, snapshot_at(b, 1) + 8, 0);
             std::fill_n(b.begin() + snapshot_at(b, 1) + 32, 16, 0x11);
         },
         "Snapshot rows are not in canonical order"},
        {"dependency kind", [](Bytes& b) { b[dependency_at(b)] = 4; }, "invalid dependency kind"},
        {"dependency reserved", [](Bytes& b) { b[dependency_at(b) + 55] = 1; },
         "invalid dependency record"},
        {"dependency Content ID", [](Bytes& b) { b[dependency_at(b) + 1] = 0; },
         "invalid dependency record"},
        {"dependency target",
         [](Bytes& b) { std::fill_n(b.begin() + dependency_at(b) + 20, 32, 0); },
         "invalid dependency record"},
        {"localized tag capitals",
         [](Bytes& b) {
             // The first field of a localized entry is the tag's offset within the pool, so the
             // pool's own position is added. The tag becomes "Zh-hant": the same letters with one
             // capital.
             size_t tag = pool_at(b) + load_u32le(b.data() + localized_at(b));
             b[tag] = 'Z';
         },
         "localized language tag is not lowercase BCP 47"},
        {"localized reserved", [](Bytes& b) { put32(b, localized_at(b) + 20, 1); },
         "invalid or unsorted localized Catalog entry"},
        {"localized icon", [](Bytes& b) { put32(b, localized_at(b) + 16, 1); },
         "localized icon has an incompatible Media type"},
        {"localized empty",
         [](Bytes& b) {
             // The title length at +12 must be cleared together with its offset, because an absent
             // text with a nonzero length is an error of its own. Title and icon are then both
             // absent.
             put32(b, localized_at(b) + 8, kNoIndex);
             put32(b, localized_at(b) + 12, 0);
             put32(b, localized_at(b) + 16, kNoIndex);
         },
         "localized row has neither title nor icon"},
        {"application flags disagree", [](Bytes& b) { b[A + 9] = 0; },
         "application flags disagree with its snapshots"},
        {"Program range", [](Bytes& b) { put32(b, program_at(b) + 36, 1); },
         "Snapshot is outside its Program range"},
    };
    // The rich rows provide a base with a Build ID, an update with a dependency and a localized
    // entry, so each table that the faults touch has a record in it.
    expect_faults(serialize(rich_rows()), faults);
}

TEST(CatalogDecoder, ApplicationMetadataRules) {
    // Without the base's display (so without a history payload).
    Rows plain = rich_rows();
    // A history payload is itself checked against the selected source, and could fail before the
    // application's own rules are reached.
    plain.snapshots[0].display.reset();
    // Keeps Media 4 out of the Snapshot, so that the legacy NPDM in the last case is not also a
    // duplicate.
    plain.snapshots[0].npdm_media = kNoIndex;
    Bytes valid = serialize(plain);
    // Shows that the unforged rows decode, so the errors that follow come from the change each
    // case makes.
    ASSERT_TRUE(decode(valid));
    expect_faults(valid,
                  {
                      {"metadata without a source", [](Bytes& b) { put32(b, 128 + 68, kNoIndex); },
                       "application metadata is not associated with a snapshot"},
                  });

    Rows unsorted = plain;
    // The serializer writes localized entries in the order given, so "fr" before "de" reaches the
    // decoder unsorted.
    unsorted.snapshots[1].display->localized = {{"fr", "Jeu", kNoIndex}, {"de", "Spiel", kNoIndex}};
    auto decoded = decode(serialize(unsorted));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, "invalid or unsorted localized Catalog entry");

    Rows empty_source = plain;
    // A display row that is there but empty: the application still names snapshot 1 as its source,
    // with no title, icon or other metadata to take from it.
    empty_source.snapshots[1].display = CatalogDisplayRow{};
    // An empty opaque range must start at 0, so both fields are cleared; a leftover start would
    // fail as an invalid application record instead.
    empty_source.applications[0].first_opaque_source = 0;
    empty_source.applications[0].opaque_source_count = 0;
    decoded = decode(serialize(empty_source));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, "metadata source is present without metadata");

    // A metadata source that names a DLC snapshot.
    Rows dlc = plain;
    CatalogSnapshotRow addon;
    addon.snapshot_type = SnapshotType::Dlc;
    addon.has_addon_title_id = true;
    store_u64le(addon.content_key.data(), kApp + 0x1001);
    addon.snapshot_identity = filled(0xD0);
    // The display moves from the update to the DLC. Left on both, the update's copy would no
    // longer be the source's and would be written as a history row.
    addon.display = dlc.snapshots[1].display;
    dlc.snapshots[1].display.reset();
    dlc.snapshots.push_back(addon);
    // The application now covers three snapshots while its Program still covers the first two,
    // since the DLC has no Program.
    dlc.applications[0].snapshot_count = 3;
    dlc.applications[0].metadata_source = 2;
    decoded = decode(serialize(dlc));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message,
              "selected metadata snapshot belongs to a different application or is DLC");

    // A Program range that takes in the DLC snapshot.
    dlc.applications[0].metadata_source = 1;
    dlc.snapshots[1].display = addon.display;
    dlc.snapshots[2].display.reset();
    dlc.programs[0].snapshot_count = 3;
    decoded = decode(serialize(dlc));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, "Program snapshot range does not match its Snapshot rows");

    // A legacy NPDM on a Program with two snapshots.
    Rows ambiguous = plain;
    // With base and update both in the Program, nothing tells which of them the NPDM belongs to,
    // so the decoder refuses instead of choosing.
    ambiguous.programs[0].npdm_media = 4;
    decoded = decode(serialize(ambiguous));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message,
              "Program snapshot range or legacy NPDM association is ambiguous");
}

TEST(CatalogDecoder, MemoryChargesNameTheirTables) {
    Bytes section = serialize(full_rows());
    // The third value is the limit. It equals the section's size, so the charge for the section
    // just fits and the next one, for the decoded rows, fails.
    WriterMemory exact{0, 0, section.size()};
    auto decoded = decode_catalog(section, kMedia, 0, exact);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, WriterErrorKind::ResourceLimit);
    EXPECT_EQ(decoded.error().message,
              "writer memory estimate exceeds configured limit while accounting decoded source "
              "Catalog rows");
    // Ten bytes do not cover the section, so decoding stops at the first charge and the message
    // names the section instead of the rows.
    WriterMemory tiny{0, 0, 10};
    decoded = decode_catalog(section, kMedia, 0, tiny);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message,
              "writer memory estimate exceeds configured limit while accounting source Catalog "
              "section");
}

TEST(CatalogDecoder, CopiedTextsAreChargedWithTheRows) {
    // Two applications whose titles name one long pool text: each copy counts.
    Rows r;
    std::string title(5000, 't');
    // Each application gets one Program and one snapshot. First-index fields and the metadata
    // source count over the whole Catalog, not within the application, so all of them are `a`.
    for (uint32_t a = 0; a < 2; ++a) {
        CatalogApplication app;
        app.application_id = kApp + a;
        app.platform = Platform::Switch1;
        app.first_snapshot = a;
        app.snapshot_count = 1;
        app.first_program = a;
        app.program_count = 1;
        app.metadata_source = a;
        r.applications.push_back(app);
        CatalogProgram program;
        program.program_id = kApp + a;
        program.application = a;
        program.first_snapshot = a;
        program.snapshot_count = 1;
        r.programs.push_back(program);
        CatalogSnapshotRow base;
        base.program = a;
        // Identities must differ between snapshots, as a repeated one is refused; these are filled
        // with 0x10 and 0x11.
        base.snapshot_identity = filled(static_cast<uint8_t>(0x10 + a));
        base.display = CatalogDisplayRow{title, std::nullopt, kNoIndex, kNoIndex, {}, {}};
        r.snapshots.push_back(base);
    }
    Bytes section = serialize(r);
    WriterMemory memory = roomy_memory();
    ASSERT_TRUE(decode_catalog(section, kMedia, 0, memory));
    // The fixed charges for two applications, two Programs and two Snapshots: 416 + 128 + 1008 =
    // 1552 bytes. A change to what the decoder charges for a row has to be carried over here.
    uint64_t rows = 208 * 2 + 64 * 2 + 504 * 2;
    // The pool stores the title once, but each application row holds a copy, so 2 * 5000 = 10000
    // bytes come on top of the section and the 1552.
    EXPECT_EQ(memory.current, section.size() + rows + 2 * title.size());
    Bytes twins = section;
    // Application records are 80 bytes long, so the second one begins at 208 with its ID. Two
    // applications of one platform cannot share an ID.
    put64(twins, 128 + 80, kApp);  // the second application takes the first one's ID
    auto repeated = decode(twins);
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().message, "invalid application Catalog record or partition");

    // The limit leaves room for one title copy but not two: it is 5000 bytes below the total
    // checked above, so the charge for the rows fails.
    WriterMemory short_of_one{0, 0, section.size() + rows + title.size()};
    auto decoded = decode_catalog(section, kMedia, 0, short_of_one);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message,
              "writer memory estimate exceeds configured limit while accounting decoded source "
              "Catalog rows");
}

// ---- extensions ---------------------------------------------------------------

// A payload fault: the rich rows plus one extra extension.
struct PayloadFault {
    const char* what;
    // Added to the plain rows as it stands. The serializer does not judge payloads, so a malformed
    // one reaches the decoder.
    CatalogExtension extension;
    const char* message;
};

// Builds a 24-byte header, then a row of 12 values, localized entries of 6 values and the opaque
// Media indices. The counts for the last two come from the arguments, but `rows` is stated
// separately, so a header can claim 2 rows while the payload holds one.
Bytes history(std::vector<uint32_t> row, std::vector<std::array<uint32_t, 6>> localized,
              std::vector<uint32_t> opaque, uint32_t rows = 1) {
    ByteWriter w;
    w.text("TQSM");
    w.u16(1);
    w.u16(24);
    w.u32(rows);
    w.u32(static_cast<uint32_t>(localized.size()));
    w.u32(static_cast<uint32_t>(opaque.size()));
    w.u32(0);
    for (uint32_t v : row)
        w.u32(v);
    for (const auto& l : localized) {
        for (uint32_t v : l)
            w.u32(v);
    }
    for (uint32_t v : opaque)
        w.u32(v);
    return w.take();
}

// Builds a 16-byte header and one record of four 32-bit values for each entry: Snapshot index,
// NPDM Media, required system version and a flag that says the version is present. {0, N, 12, 1}
// is a version of 12 with no NPDM.
Bytes native(std::vector<std::array<uint32_t, 4>> records) {
    ByteWriter w;
    w.text("TQNM");
    w.u16(1);
    w.u16(16);
    w.u32(static_cast<uint32_t>(records.size()));
    w.u32(0);
    for (const auto& r : records) {
        for (uint32_t v : r)
            w.u32(v);
    }
    return w.take();
}

// Just a 16-byte header, 4 + 2 + 2 + 4 + 4, with no entries after it. `magic` must have four
// characters to keep that size. It serves for zero counts, a wrong magic and counts that no
// entries back up.
Bytes fixed16(const char* magic, uint32_t a, uint32_t b) {
    ByteWriter w;
    w.text(magic);
    w.u16(1);
    w.u16(16);
    w.u32(a);
    w.u32(b);
    return w.take();
}

TEST(CatalogDecoder, ForgedExtensionPayloads) {
    // The plain rows: the update (1) is the metadata source; the base (0) has
    // neither display metadata nor NPDM, so history and native payloads are ours.
    Rows plain = rich_rows();
    plain.snapshots[0].display.reset();
    plain.snapshots[0].npdm_media = kNoIndex;
    plain.snapshots[1].native_value.reset();
    // Leaves the extension added by each case as the only one, so that it cannot clash with
    // another of its type.
    plain.extensions.clear();
    ASSERT_TRUE(decode(serialize(plain)));

    constexpr uint32_t N = kNoIndex;
    // A history row for the base: title "Game" (pool 0, 4 bytes), no publisher,
    // icon 0, NACP 1, localized 0..n, opaque 0..m. The pool holds "GamePub2zh-hant..."
    // so (8, 2) is the tag "zh" and (0, 4) the capitalised "Game".
    auto row = [](uint32_t snapshot, uint32_t localized, uint32_t opaque) {
        // The absent publisher needs both N and length 0. The first indices of the localized and
        // opaque ranges stay 0 even when their counts are 0, as an empty range requires.
        return std::vector<uint32_t>{snapshot, 0, 4, N, 0, 0, 1, 0, localized, 0, opaque, 0};
    };
    // Optional by default. History, native metadata and source resources have to be marked
    // required, so their cases pass 1 to get past the descriptor check, while recipes have to be
    // optional.
    auto app = [](uint32_t type, Bytes payload, uint32_t required = 0) {
        return extension(type, required, 1, 0, std::move(payload));
    };
    // Each payload is correct up to the point its case is about, because an earlier error would
    // hide the one expected. For example {1, 0, 3, 'a'} states one tag of three bytes but holds
    // one, and a native record of {0, N, 5, 0} gives version 5 with its flag clear. Opaque Media 4
    // exists but is an NPDM; opaque Media 3 is fine but claimed by no row.
    const std::vector<PayloadFault> faults = {
        {"unknown required", extension(0x10007, 1, 1, 0, {1}),
         "unknown required Catalog extension"},
        {"archive scope with owner", extension(0x10007, 0, 0, 0, {1}),
         "invalid or duplicate Catalog extension descriptor"},
        {"Program scope past the Programs", extension(0x10007, 0, 2, 1, {1}),
         "invalid or duplicate Catalog extension descriptor"},
        {"scope 3", extension(0x10007, 0, 3, 0, {1}),
         "invalid or duplicate Catalog extension descriptor"},
        {"required 2", extension(0x10007, 2, 1, 0, {1}),
         "invalid or duplicate Catalog extension descriptor"},
        {"discovery size", app(kExtensionApplicationDiscovery, {1, 2, 3}),
         "invalid discovery extension payload"},
        {"discovery required", app(kExtensionApplicationDiscovery, {1, 2, 3, 4}, 1),
         "application discovery extension lacks an exact metadata source"},
        {"languages short", app(kExtensionSupportedLanguages, {1, 0}),
         "truncated supported-language extension"},
        {"languages count 65", app(kExtensionSupportedLanguages, {65, 0, 1, 'a'}),
         "supported-language count is invalid"},
        {"languages unsorted", app(kExtensionSupportedLanguages, languages_payload({"en", "de"})),
         "invalid or unsorted supported-language tag"},
        {"languages capitals", app(kExtensionSupportedLanguages, languages_payload({"EN"})),
         "invalid or unsorted supported-language tag"},
        {"languages trailing",
         app(kExtensionSupportedLanguages,
             [] {
                 // Both tags are complete and sorted, so the extra byte is what remains after the
                 // stated count of 2 has been read.
                 Bytes p = languages_payload({"de", "en"});
                 p.push_back(0);
                 return p;
             }()),
         "trailing supported-language bytes"},
        {"languages missing length", app(kExtensionSupportedLanguages, {2, 0, 1, 'a'}),
         "truncated language tag length"},
        {"languages cut tag", app(kExtensionSupportedLanguages, {1, 0, 3, 'a'}),
         "truncated language tag"},
        {"regions short", app(kExtensionRegions, {1, 0, 'J'}), "truncated region extension"},
        {"regions size", app(kExtensionRegions, {2, 0, 'J', 'P'}),
         "region count or size is invalid"},
        {"regions unsorted", app(kExtensionRegions, regions_payload({"US", "JP"})),
         "invalid or unsorted region code"},
        {"regions small letters", app(kExtensionRegions, regions_payload({"jp"})),
         "invalid or unsorted region code"},
        {"history optional", app(kExtensionMetadataHistory, history(row(0, 0, 0), {}, {})),
         "invalid Snapshot Metadata History descriptor"},
        {"history magic",
         app(
             kExtensionMetadataHistory,
             [&] {
                 Bytes p = history(row(0, 0, 0), {}, {});
                 p[0] = 'X';
                 return p;
             }(),
             1),
         "invalid Snapshot Metadata History header"},
        {"history size", app(kExtensionMetadataHistory, history(row(0, 0, 0), {}, {}, 2), 1),
         "Snapshot Metadata History counts, size, or selected source are invalid"},
        {"history index", app(kExtensionMetadataHistory, history(row(2, 0, 0), {}, {}), 1),
         "metadata history snapshot index is out of range"},
        {"history names the metadata source",
         app(kExtensionMetadataHistory, history(row(1, 0, 0), {}, {}), 1),
         "invalid or unsorted Snapshot Metadata History row"},
        {"history localized range",
         app(kExtensionMetadataHistory, history(row(0, 1, 0), {}, {}), 1),
         "invalid or unsorted Snapshot Metadata History row"},
        {"history icon type",
         app(kExtensionMetadataHistory,
             history(std::vector<uint32_t>{0, 0, 4, N, 0, 1, 1, 0, 0, 0, 0, 0}, {}, {}), 1),
         "historical icon has an incompatible Media type"},
        {"history language absent",
         app(kExtensionMetadataHistory, history(row(0, 1, 0), {{N, 0, N, 0, 2, 0}}, {}), 1),
         "historical language is absent"},
        {"history localized empty",
         app(kExtensionMetadataHistory, history(row(0, 1, 0), {{8, 2, N, 0, N, 0}}, {}), 1),
         "historical localized row has no content"},
        {"history language capital",
         app(kExtensionMetadataHistory, history(row(0, 1, 0), {{0, 4, N, 0, 2, 0}}, {}), 1),
         "invalid historical localized metadata"},
        {"history opaque type", app(kExtensionMetadataHistory, history(row(0, 0, 1), {}, {4}), 1),
         "historical opaque media has an incompatible Media type"},
        {"history unpartitioned", app(kExtensionMetadataHistory, history(row(0, 0, 0), {}, {3}), 1),
         "Snapshot Metadata History arrays are not fully partitioned"},
        {"history empty row",
         app(kExtensionMetadataHistory,
             history(std::vector<uint32_t>{0, N, 0, N, 0, N, N, 0, 0, 0, 0, 0}, {}, {}), 1),
         "history row is empty or duplicates a snapshot metadata source"},
        {"native optional", app(kExtensionNativeMetadata, native({{0, 4, 0, 0}})),
         "invalid Snapshot Native Metadata descriptor"},
        {"native count", app(kExtensionNativeMetadata, fixed16("TQNM", 0, 0), 1),
         "invalid Snapshot Native Metadata header"},
        {"native index", app(kExtensionNativeMetadata, native({{2, 4, 0, 0}}), 1),
         "native metadata snapshot index is out of range"},
        {"native version without flag", app(kExtensionNativeMetadata, native({{0, N, 5, 0}}), 1),
         "invalid or unsorted Snapshot Native Metadata row"},
        {"native unsorted", app(kExtensionNativeMetadata, native({{1, 4, 0, 0}, {0, 4, 0, 0}}), 1),
         "invalid or unsorted Snapshot Native Metadata row"},
        {"native empty", app(kExtensionNativeMetadata, native({{0, N, 0, 0}}), 1),
         "empty Snapshot Native Metadata row"},
        {"native NPDM type", app(kExtensionNativeMetadata, native({{0, 0, 0, 0}}), 1),
         "snapshot NPDM has an incompatible Media type"},
        {"recipes required", app(kExtensionRebuildRecipes, recipes_payload({recipe(0, 1)}), 1),
         "invalid rebuild recipe descriptor"},
        {"recipes header", app(kExtensionRebuildRecipes, fixed16("TQRX", 1, 0)),
         "invalid rebuild recipe extension header"},
        {"recipes count", app(kExtensionRebuildRecipes, fixed16("TQRC", 0, 0)),
         "invalid rebuild recipe count"},
        {"recipes duplicated",
         app(kExtensionRebuildRecipes, recipes_payload({recipe(8, 1), recipe(8, 1)})),
         "rebuild recipes are unsorted or duplicated"},
        {"recipe truncated",
         app(kExtensionRebuildRecipes,
             [] {
                 // After the 16-byte header and the 8-byte length, size - 24 bytes remain. The
                 // length is set to size - 23, one more than that: for a payload of 200 bytes it
                 // says 177 where 176 are left.
                 Bytes p = recipes_payload({padded_recipe()});
                 put64(p, 16, p.size() - 23);
                 return p;
             }()),
         "rebuild recipe is truncated"},
        {"recipe unsorted",
         app(kExtensionRebuildRecipes,
             [] {
                 // Sorts first and then swaps, so the order is wrong whichever digest happens to
                 // be smaller.
                 std::vector<Bytes> pair = ascending(recipe(3, 4), recipe(3, 5));
                 std::swap(pair[0], pair[1]);
                 return recipes_payload(pair);
             }()),
         "rebuild recipes are unsorted or duplicated"},
        {"recipe shorter than a header",
         app(kExtensionRebuildRecipes, recipes_payload({Bytes(40, 0x5C)})),
         "embedded rebuild recipe is invalid: recipe is truncated"},
        {"recipe checksum",
         app(kExtensionRebuildRecipes,
             [] {
                 Bytes r = recipe(2, 1);
                 // Changes one bit of the content and leaves the digest at the end as it was, so
                 // the two no longer agree.
                 r[20] ^= 1;
                 return recipes_payload({r});
             }()),
         "embedded rebuild recipe is invalid: recipe checksum mismatch"},
        {"recipe magic",
         app(kExtensionRebuildRecipes,
             [] {
                 Bytes r = recipe(2, 1);
                 r[0] = 'X';
                 // The digest covers everything before its own 32 bytes. It has to be computed
                 // again after the magic is changed, or decoding would end at the checksum error
                 // before the magic is looked at.
                 Digest d = sha256(ByteSpan(r).first(r.size() - 32));
                 std::copy(d.begin(), d.end(), r.end() - 32);
                 return recipes_payload({r});
             }()),
         "embedded rebuild recipe is invalid: not an TQ recipe"},
        {"recipe padding past the payload",
         app(kExtensionRebuildRecipes,
             [] {
                 Bytes p = recipes_payload({padded_recipe()});
                 // The cut must stay within the padding. That holds while the recipe has at least
                 // 3 padding bytes; with 1 or 2 it would lose bytes of its own and be reported as
                 // truncated.
                 p.resize(p.size() - 3);
                 return p;
             }()),
         "invalid rebuild recipe padding"},
        {"recipe padding nonzero",
         app(kExtensionRebuildRecipes,
             [] {
                 Bytes p = recipes_payload({padded_recipe()});
                 // The payload holds a single recipe whose length is not a multiple of 8, so its
                 // last byte is padding.
                 p.back() = 1;
                 return p;
             }()),
         "invalid rebuild recipe padding"},
        {"recipes trailing",
         app(kExtensionRebuildRecipes,
             [] {
                 Bytes p = recipes_payload({recipe(0, 1)});
                 // Adds 8 zero bytes. The count is still 1, so they belong to no recipe, and the
                 // recipe's own padding is already complete.
                 p.resize(p.size() + 8);
                 return p;
             }()),
         "rebuild recipe extension has trailing bytes"},
        {"source resources optional",
         extension(kExtensionSourceResources, 0, 1, 0, fixed16("TQSR", 0, 0)),
         "invalid source resource descriptor"},
        {"source resource count", app(kExtensionSourceResources, fixed16("TQSR", 2, 0), 1),
         "invalid source resource count"},
        {"source resources unsorted",
         serialize_source_resource_extension(
             0, std::vector<std::pair<uint32_t, uint32_t>>{{0, 7}, {0, 3}}),
         "invalid or unsorted source resource"},
        {"source resources kind order",
         serialize_source_resource_extension(
             0, std::vector<std::pair<uint32_t, uint32_t>>{{1, 3}, {0, 7}}),
         "invalid or unsorted source resource"},
        {"source resource kind 2",
         serialize_source_resource_extension(0, std::vector<std::pair<uint32_t, uint32_t>>{{2, 3}}),
         "invalid or unsorted source resource"},
        {"extra tree without root", serialize_extra_tree_extension(kNoIndex),
         "invalid optional extra file tree"},
        {"extra tree required",
         extension(kExtensionExtraTree, 1, 0, kNoIndex, fixed16("TQEX", 0, 0)),
         "invalid optional extra file tree"},
    };
    // The assertions stand in the test body, so a forged extension that decodes ends the whole
    // test and the well-formed case below is not run.
    for (const PayloadFault& fault : faults) {
        SCOPED_TRACE(fault.what);
        Rows rows = plain;
        rows.extensions.push_back(fault.extension);
        auto decoded = decode(serialize(rows));
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind, WriterErrorKind::Integrity);
        EXPECT_EQ(decoded.error().message, fault.message);
    }

    // A well-formed history of the base and a native row with a version only.
    Rows good = plain;
    // "GamePub2" fills the first 8 pool bytes, so (8, 7) is the tag "zh-hant". The entry has no
    // title, only icon 2, and the row claims one localized entry and opaque Media 3, which leaves
    // no array element over.
    good.extensions.push_back(
        app(kExtensionMetadataHistory, history(row(0, 1, 1), {{8, 7, N, 0, 2, 0}}, {3}), 1));
    // The row has no NPDM; the version 12 with its flag set keeps it from being empty.
    good.extensions.push_back(app(kExtensionNativeMetadata, native({{0, N, 12, 1}}), 1));
    auto decoded = decode(serialize(good));
    ASSERT_TRUE(decoded) << decoded.error().message;
    ASSERT_TRUE(decoded->snapshots[0].metadata);
    EXPECT_EQ(decoded->snapshots[0].metadata,
              (SnapshotMetadata{{{"zh-hant", std::nullopt, 2}}, {3}, "Game", std::nullopt, 0, 1}));
    EXPECT_EQ(decoded->snapshots[0].required_system_version, 12u);
}

TEST(CatalogDecoder, ForgedExtensionPlacement) {
    // Discovery and languages both have scope 1 and owner 0, so giving one the other's type makes
    // a duplicate key. The 4-byte discovery payload also leaves 4 bytes of padding before the next
    // multiple of 8.
    Rows rows = rich_rows();
    rows.extensions.push_back(extension(kExtensionApplicationDiscovery, 0, 1, 0, {1, 2, 3, 4}));
    rows.extensions.push_back(
        extension(kExtensionSupportedLanguages, 0, 1, 0, languages_payload({"de", "en"})));
    Bytes valid = serialize(rows);
    ASSERT_TRUE(decode(valid));
    expect_faults(
        valid,
        {
            {"duplicate key",
             [](Bytes& b) {
                 put32(b, descriptor_at(b, kExtensionSupportedLanguages),
                       kExtensionApplicationDiscovery);
             },
             "invalid or duplicate Catalog extension descriptor"},
            {"payload offset",
             [](Bytes& b) {
                 // Payloads must follow each other without gaps, so even a shift by 8 that keeps
                 // the alignment is refused.
                 size_t d = descriptor_at(b, kExtensionApplicationDiscovery);
                 put64(b, d + 16, load_u64le(b.data() + d + 16) + 8);
             },
             "Catalog extension payload placement is invalid"},
            {"payload past the section",
             [](Bytes& b) { put64(b, descriptor_at(b, kExtensionSupportedLanguages) + 24, 1000); },
             "Catalog extension payload placement is invalid"},
            {"nonzero padding",
             [](Bytes& b) { b[payload_at(b, kExtensionApplicationDiscovery) + 4] = 1; },
             "nonzero Catalog extension padding"},
            {"trailing bytes",
             [](Bytes& b) {
                 // The size at offset 8 of the header is raised along with the section. Otherwise
                 // the header check would refuse it before the end of the extensions is compared
                 // with the end of the section.
                 b.resize(b.size() + 8);
                 put64(b, 8, b.size());
             },
             "Catalog contains trailing or missing extension bytes"},
        });

    // Without extensions the pool must end the section.
    Rows bare = rich_rows();
    bare.extensions.clear();
    // Clearing `extensions` is not enough: the base's display, its NPDM and the update's native
    // value would each make the serializer add an extension again.
    bare.snapshots[0].display.reset();
    bare.snapshots[0].npdm_media = kNoIndex;
    bare.snapshots[1].native_value.reset();
    Bytes section = serialize(bare);
    // Offset 40 is the extension count. Zero confirms that the section takes the path without
    // extensions, where the end of the pool is checked.
    ASSERT_EQ(load_u32le(section.data() + 40), 0u);
    ASSERT_TRUE(decode(section));
    section.resize(section.size() + 8);
    put64(section, 8, section.size());
    auto decoded = decode(section);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, "Catalog contains trailing or missing extension bytes");
}

}  // namespace
}  // namespace ordwick
