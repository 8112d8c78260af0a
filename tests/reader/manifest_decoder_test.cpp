// Tests of the Manifest decoder and the snapshot tree walks: round trips
// through the writer's serializer and whole archives, forged faults with their
// exact messages, tree shapes and the identity check.
#include "reader/manifest_decoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "archive/write_fixture.h"
#include "reader/catalog_decoder.h"
#include "reader/written_sections.h"

namespace ordwick {
namespace {

using namespace reader_testing;

// Builds a small Manifest by hand, serializes it and checks that the decoder returns the same
// tables, then forges one field or limit at a time and expects an exact error. The sample's
// tables, its block sizes and the offset constants describe one layout and have to change
// together. Whole archives written by the fixture check the decoder and the snapshot identity on
// real input. The tree tests mostly skip the serializer and give hand-made DecodedManifest values
// to the walk, so shapes are judged apart from the bytes that could carry them.
FileRecord file_record(uint64_t size, uint32_t first, uint32_t count, uint8_t fill) {
    FileRecord f;
    f.digest.fill(fill);
    f.logical_size = size;
    f.chunk_size = 65536;
    f.first_reference = first;
    f.reference_count = count;
    return f;
}

// Directory 0: "a" (directory 1), "e" (empty file 2), "f" (file 0, 64 KiB + 1
// bytes in two blocks); directory 1: "g" (file 1). Blocks 0, 1, 2 hold
// 65536, 1 and 10 bytes. Layout: directories at 96, files at 128, entries at
// 320, three references at 416, the pool "aefg" at 432 (4 bytes after the
// odd reference table), section 436 bytes.
ManifestTables sample_tables() {
    ManifestTables t;
    t.directories = {
        {{"a", 1, EntryKind::Directory}, {"e", 2, EntryKind::File}, {"f", 0, EntryKind::File}},
        {{"g", 1, EntryKind::File}}};
    // With chunks of 65536 bytes, 65537 bytes need two references (0 and 1) and 10 bytes need one
    // (2). The empty file has none, and its first reference 3 equals the table size.
    t.files = {file_record(65537, 0, 2, 0x11), file_record(10, 2, 1, 0x22),
               file_record(0, 3, 0, 0x33)};
    t.block_references = {0, 1, 2};
    return t;
}
// Each directory's entries as "name:kind:target" texts.
std::vector<std::vector<std::string>> listing(const std::vector<std::vector<EntryRow>>& dirs) {
    // Entries are turned into text so that whole trees can be compared in one expectation and a
    // mismatch prints readable rows.
    std::vector<std::vector<std::string>> out;
    for (const auto& list : dirs) {
        out.emplace_back();
        for (const EntryRow& e : list) {
            out.back().push_back(e.name + ":" + std::to_string(static_cast<int>(e.kind)) + ":" +
                                 std::to_string(e.target));
        }
    }
    return out;
}

// Logical block sizes in the order of the block numbers. The decoder holds each reference against
// them: file 0 needs a full 65536-byte block first and then one of 1 byte.
const std::vector<BlockSizeRecord> kSampleBlocks = {{65536}, {1}, {10}};

// Offsets follow from the record sizes: 96 + 2 x 16 = 128, 128 + 3 x 64 = 320, 320 + 4 x 24 = 416,
// and 416 + 3 x 4 = 428, rounded up to 432 for the 8-byte alignment of the pool. The forged faults
// write at these positions, so a change to the sample tables has to be carried over here.
constexpr size_t kFiles = 128, kEntries = 320, kRefs = 416, kPool = 432;

Bytes sample_section() {
    WriterMemory memory = roomy_memory();
    auto bytes = serialize_manifest(sample_tables(), WriterOptions{}, memory);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is only recorded
    // here.
    EXPECT_TRUE(bytes);
    return *bytes;
}

Result<DecodedManifest> decode(const Bytes& section, const WriterOptions& options = {},
                               const std::vector<BlockSizeRecord>& blocks = kSampleBlocks) {
    WriterMemory memory = roomy_memory();
    return decode_manifest_section(section, section.size(), BlockSizes::of(blocks), options,
                                   memory);
}

TEST(ManifestDecoder, SerializedTablesDecodeToTheSameTables) {
    Bytes section = sample_section();
    ASSERT_EQ(section.size(), 436u);
    // The header keeps the offset of the reference table at 56 and that of the path pool at 64.
    EXPECT_EQ(load_u64le(section.data() + 56), kRefs);
    EXPECT_EQ(load_u64le(section.data() + 64), kPool);
    WriterMemory memory = roomy_memory();
    auto decoded = decode_manifest_section(section, section.size(), BlockSizes::of(kSampleBlocks),
                                           WriterOptions{}, memory);
    ASSERT_TRUE(decoded) << decoded.error().message;
    ManifestTables expected = sample_tables();
    // Serialization moves the names into a shared pool; equal listings show that each entry got
    // its own name, kind and target back.
    EXPECT_EQ(listing(decoded->directories), listing(expected.directories));
    EXPECT_EQ(decoded->block_references, expected.block_references);
    ASSERT_EQ(decoded->files.size(), expected.files.size());
    for (size_t i = 0; i < expected.files.size(); ++i)
        EXPECT_EQ(decoded->files[i].digest, expected.files[i].digest);
    EXPECT_EQ(decoded->files[0].reference_count, 2u);
    EXPECT_EQ(decoded->files[2].first_reference, 3u);  // an empty file may point at the end
    // Tables (56 x 3 + 24 x 2 + 4 x 3 + 64 x 4) and the four one-byte names.
    EXPECT_EQ(memory.current, 168u + 48 + 12 + 256 + 4);

    // Re-serializing the decoded tables gives the same bytes.
    WriterMemory again = roomy_memory();
    // The decoded tables go straight back into the serializer. Equal bytes cover the fields not
    // compared one by one above, such as the chunk sizes.
    auto reserialized = serialize_manifest(*decoded, WriterOptions{}, again);
    ASSERT_TRUE(reserialized);
    EXPECT_EQ(*reserialized, section);
}

TEST(ManifestDecoder, TablesWithoutFilesEntriesOrReferencesHaveZeroOffsets) {
    ManifestTables t;
    // Three directories without entries are still three 16-byte records, so the pool offset is 96
    // + 3 x 16 = 144.
    t.directories = {{}, {}, {}};
    WriterMemory memory = roomy_memory();
    auto section = serialize_manifest(t, WriterOptions{}, memory);
    ASSERT_TRUE(section);
    EXPECT_EQ(load_u64le(section->data() + 64), 144u);  // 96 + 48, already 8-aligned
    // The third argument is an explicit empty block list; left out, it would default to the
    // sample's three blocks.
    auto decoded = decode(*section, {}, {});
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->directories.size(), 3u);
}

TEST(ManifestDecoder, WholeArchiveTreesReproduceTheirIdentities) {
    write_testing::FixtureContent content;
    WrittenSections written = write_and_cut(write_testing::rich_input(content));
    WriterMemory memory = roomy_memory();
    auto catalog = decode_catalog(written.catalog, written.media, 0, memory);
    ASSERT_TRUE(catalog) << catalog.error().message;
    auto manifest =
        decode_manifest_section(written.manifest, written.manifest.size(),
                                BlockSizes::of(written.blocks), quick_options(), memory);
    ASSERT_TRUE(manifest) << manifest.error().message;
    // The last two arguments limit the tree nodes and the path bytes summed over all snapshots.
    // They are far above what the fixture needs, so only the identities are tested here.
    EXPECT_TRUE(check_snapshot_identity(catalog->snapshots, *manifest, 16'000'000, 512 * kMiB));

    // The base's tree as a walk lists it: depth first, entries in name order.
    const SnapshotRow& base = catalog->snapshots[0];
    // The root is listed first with an empty path, and a directory comes before its contents. No
    // budget is passed, so the walk is not held to one.
    auto tree = walk_snapshot_tree(base.root_directory, *manifest);
    ASSERT_TRUE(tree);
    std::vector<std::string> paths;
    for (const TreeNode& node : tree->nodes)
        paths.push_back(node.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"", "empty-dir", "exefs", "exefs/main",
                                               "exefs/main.npdm", "romfs", "romfs/data.bin",
                                               "romfs/empty", "romfs/notes.txt"}));
    EXPECT_EQ(tree->logical_size, base.logical_size);
    EXPECT_FALSE(tree->nodes[0].file);
    EXPECT_TRUE(tree->nodes[3].file);

    // A stored size or identity that disagrees with the tree is refused.
    std::vector<SnapshotRow> rows;
    // This moves the row out of the catalog, so `base` must not be used from here on. Checking a
    // single row keeps the other snapshots out of the result.
    rows.push_back(std::move(catalog->snapshots[0]));
    rows[0].logical_size += 1;
    auto status = check_snapshot_identity(rows, *manifest, 16'000'000, 512 * kMiB);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "Snapshot logical size disagrees with its Manifest tree");
    // The size is put back first, so that the flipped identity byte is the only disagreement left.
    rows[0].logical_size -= 1;
    rows[0].identity[0] ^= 1;
    status = check_snapshot_identity(rows, *manifest, 16'000'000, 512 * kMiB);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, WriterErrorKind::Integrity);
    EXPECT_EQ(status.error().message,
              "Snapshot canonical identity does not match its logical tree");
}

// `forge` receives the options as well as the section, because some faults are sound bytes under a
// lowered limit. Those give ResourceLimit, while broken bytes give Integrity.
struct Fault {
    const char* what;
    std::function<void(Bytes&, WriterOptions&)> forge;
    WriterErrorKind kind;
    const char* message;
};

// An entry stores its name as a u64 offset at +0 and a u32 length at +8. The offset counts from
// the start of the section, not of the pool, so kPool is the first valid value and kPool - 1 lies
// before the pool.
void set_name(Bytes& b, size_t entry, uint64_t offset, uint32_t length) {
    put64(b, kEntries + 24 * entry, offset);
    put32(b, kEntries + 24 * entry + 8, length);
}

TEST(ManifestDecoder, ForgedFaults) {
    using K = WriterErrorKind;
    const K I = K::Integrity;
    // Some values follow from the sample. File 0 needs 2 references, so a count of 1 is refused,
    // and starting at 2 it would need 2 + 2 = 4 of 3. A first reference to block 1 finds 1 byte
    // where a full chunk of 65536 belongs. Directory 1 owns entry 3 alone: starting at 2 breaks
    // the partition, a count of 2 reaches entry 5 of 4, and a count of 0 leaves entry 3 unowned.
    const std::vector<Fault> faults = {
        {"short section", [](Bytes& b, WriterOptions&) { b.resize(95); }, I,
         "invalid Manifest header"},
        {"magic", [](Bytes& b, WriterOptions&) { b[0] = 'X'; }, I, "invalid Manifest header"},
        {"version", [](Bytes& b, WriterOptions&) { put16(b, 4, 2); }, I, "invalid Manifest header"},
        {"reserved", [](Bytes& b, WriterOptions&) { b[95] = 1; }, I, "invalid Manifest header"},
        {"section size", [](Bytes& b, WriterOptions&) { put64(b, 8, 435); }, I,
         "invalid Manifest header"},
        {"no directories", [](Bytes& b, WriterOptions&) { put32(b, 16, 0); }, I,
         "Manifest count exceeds TQ 0.1 limits"},
        {"too many directories", [](Bytes& b, WriterOptions&) { put32(b, 16, 0x1000001); }, I,
         "Manifest count exceeds TQ 0.1 limits"},
        {"most directories",
         [](Bytes& b, WriterOptions& o) {
             // 0x1000000 is the highest count the format allows, one below the refused 0x1000001.
             // The configured limit is raised with it, or it would answer first. The count then
             // passes, but a table of that many 16-byte records cannot end at 128, where the file
             // table still is.
             put32(b, 16, 0x1000000);
             o.max_directories = 0x1000000;
         },
         I, "Manifest file table offset is not canonical"},
        {"too many entries", [](Bytes& b, WriterOptions&) { put32(b, 24, 0x3000001); }, I,
         "Manifest count exceeds TQ 0.1 limits"},
        {"file limit", [](Bytes&, WriterOptions& o) { o.max_files = 2; }, K::ResourceLimit,
         "source Manifest exceeds configured record limits"},
        {"directory offset", [](Bytes& b, WriterOptions&) { put64(b, 32, 104); }, I,
         "Manifest directory table offset is not canonical"},
        {"file offset", [](Bytes& b, WriterOptions&) { put64(b, 40, 136); }, I,
         "Manifest file table offset is not canonical"},
        {"entry offset", [](Bytes& b, WriterOptions&) { put64(b, 48, kEntries + 8); }, I,
         "Manifest Entry table offset is not canonical"},
        {"reference offset", [](Bytes& b, WriterOptions&) { put64(b, 56, kRefs + 4); }, I,
         "Manifest block-reference offset is not canonical"},
        {"empty reference table with offset", [](Bytes& b, WriterOptions&) { put32(b, 28, 0); }, I,
         "empty block-reference table has an offset"},
        {"pool ends early", [](Bytes& b, WriterOptions&) { put64(b, 72, 3); }, I,
         "Manifest path pool placement or size is invalid"},
        {"pool offset", [](Bytes& b, WriterOptions&) { put64(b, 64, kPool + 8); }, I,
         "Manifest path pool placement or size is invalid"},
        {"file too large", [](Bytes&, WriterOptions& o) { o.max_file_size = 65536; },
         K::ResourceLimit, "source file exceeds configured size limit"},
        {"chunk log2 15", [](Bytes& b, WriterOptions&) { b[kFiles + 16] = 15; }, I,
         "invalid Manifest File record"},
        {"chunk log2 21", [](Bytes& b, WriterOptions&) { b[kFiles + 16] = 21; }, I,
         "invalid Manifest File record"},
        {"file reserved byte", [](Bytes& b, WriterOptions&) { b[kFiles + 63] = 1; }, I,
         "invalid Manifest File record"},
        {"reference count", [](Bytes& b, WriterOptions&) { put32(b, kFiles + 12, 1); }, I,
         "File block-reference range does not match its size"},
        {"references past the table", [](Bytes& b, WriterOptions&) { put32(b, kFiles + 8, 2); }, I,
         "File block-reference range does not match its size"},
        {"missing block", [](Bytes& b, WriterOptions&) { put32(b, kRefs + 8, 3); }, I,
         "Manifest references a missing block"},
        {"chunk position", [](Bytes& b, WriterOptions&) { put32(b, kRefs, 1); }, I,
         "file block logical size disagrees with its chunk position"},
        {"component limit", [](Bytes& b, WriterOptions&) { put32(b, kEntries + 8, 4097); },
         K::ResourceLimit, "source path component exceeds configured byte limit"},
        {"entry kind", [](Bytes& b, WriterOptions&) { b[kEntries + 16] = 3; }, I,
         "invalid Manifest Entry flags or kind"},
        {"entry reserved", [](Bytes& b, WriterOptions&) { b[kEntries + 23] = 1; }, I,
         "invalid Manifest Entry flags or kind"},
        {"name before pool", [](Bytes& b, WriterOptions&) { set_name(b, 0, kPool - 1, 1); }, I,
         "entry name precedes path pool"},
        {"name range overflow", [](Bytes& b, WriterOptions&) { set_name(b, 0, UINT64_MAX, 4096); },
         I, "entry name range overflow"},
        {"empty name", [](Bytes& b, WriterOptions&) { set_name(b, 0, kPool, 0); }, I,
         "entry name is outside the path pool"},
        {"name past pool", [](Bytes& b, WriterOptions&) { set_name(b, 0, kPool + 3, 2); }, I,
         "entry name is outside the path pool"},
        {"backslash", [](Bytes& b, WriterOptions&) { b[kPool] = '\\'; }, I,
         "unsafe Manifest path component"},
        {"slash", [](Bytes& b, WriterOptions&) { b[kPool] = '/'; }, I,
         "unsafe Manifest path component"},
        {"zero byte", [](Bytes& b, WriterOptions&) { b[kPool] = 0; }, I,
         "unsafe Manifest path component"},
        {"dot dot",
         [](Bytes& b, WriterOptions&) {
             // Sample names are one byte long, so ".." also takes the pool byte of "e" and
             // lengthens the name of entry 0 to 2.
             b[kPool] = '.';
             b[kPool + 1] = '.';
             set_name(b, 0, kPool, 2);
         },
         I, "unsafe Manifest path component"},
        {"not UTF-8", [](Bytes& b, WriterOptions&) { b[kPool] = 0xFF; }, I,
         "Manifest path is not UTF-8"},
        {"directory target", [](Bytes& b, WriterOptions&) { put32(b, kEntries + 12, 2); }, I,
         "Manifest Entry target is out of range"},
        {"file target", [](Bytes& b, WriterOptions&) { put32(b, kEntries + 24 + 12, 3); }, I,
         "Manifest Entry target is out of range"},
        {"directory first entry", [](Bytes& b, WriterOptions&) { put32(b, 96 + 16, 2); }, I,
         "invalid Manifest Directory record or Entry partition"},
        {"directory reserved", [](Bytes& b, WriterOptions&) { put32(b, 96 + 8, 1); }, I,
         "invalid Manifest Directory record or Entry partition"},
        {"directory past entries", [](Bytes& b, WriterOptions&) { put32(b, 96 + 16 + 4, 2); }, I,
         "invalid Manifest Directory record or Entry partition"},
        {"repeated name", [](Bytes& b, WriterOptions&) { set_name(b, 1, kPool, 1); }, I,
         "directory entry names are not strictly sorted"},
        {"descending names", [](Bytes& b, WriterOptions&) { b[kPool + 2] = 'b'; }, I,
         "directory entry names are not strictly sorted"},
        {"unowned entry", [](Bytes& b, WriterOptions&) { put32(b, 96 + 16 + 4, 0); }, I,
         "Manifest Entry table has unowned records"},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.what);
        // Section and options are rebuilt for each case, so one fault cannot leak into the next.
        // The decoder gets the section directly and no digest covers it here, so the forged bytes
        // need no resealing.
        Bytes section = sample_section();
        WriterOptions options;
        fault.forge(section, options);
        auto decoded = decode(section, options);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind, fault.kind);
        EXPECT_EQ(decoded.error().message, fault.message);
    }
}

TEST(ManifestDecoder, PrefixNamesSortFirst) {
    ManifestTables t;
    // "a" is a prefix of "ab" and has to sort before it; the order must be strict, as the
    // repeated-name fault shows. The files are empty, so neither references nor blocks are needed.
    t.directories = {
        {{"a", 0, EntryKind::File}, {"ab", 1, EntryKind::File}, {"b", 2, EntryKind::File}}};
    t.files = {file_record(0, 0, 0, 1), file_record(0, 0, 0, 2), file_record(0, 0, 0, 3)};
    WriterMemory memory = roomy_memory();
    auto section = serialize_manifest(t, WriterOptions{}, memory);
    ASSERT_TRUE(section);
    EXPECT_TRUE(decode(*section, {}, {}));
}

TEST(ManifestDecoder, MemoryChargesNameTheirTables) {
    Bytes section = sample_section();
    // The last member is the limit. The sample's decoded tables cost 168 + 48 + 12 + 256 = 484
    // bytes, so 100 cannot hold them, and the message has to say which charge failed.
    WriterMemory tiny{0, 0, 100};
    auto decoded = decode_manifest_section(section, section.size(), BlockSizes::of(kSampleBlocks),
                                           WriterOptions{}, tiny);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, WriterErrorKind::ResourceLimit);
    EXPECT_EQ(decoded.error().message,
              "writer memory estimate exceeds configured limit while accounting decoded source "
              "Manifest tables");
}

// ---- tree walks -------------------------------------------------------------

// A chain of `depth` + 1 directories, each holding the next as "d".
DecodedManifest chain(uint32_t depth) {
    DecodedManifest m;
    // The last directory stays empty and ends the chain. For a depth of 0 the loop adds nothing
    // and the root stands alone.
    m.directories.resize(depth + 1);
    for (uint32_t d = 0; d < depth; ++d)
        m.directories[d].push_back({"d", d + 1, EntryKind::Directory});
    return m;
}

// Keeps only success or the error, for tests that do not look at the tree itself.
Status walk(uint32_t root, const DecodedManifest& m) {
    auto tree = walk_snapshot_tree(root, m);
    if (!tree)
        return std::unexpected(tree.error());
    return {};
}

TEST(SnapshotTree, DepthLimit) {
    // The root is at depth 0, so 256 levels below it (257 directories) are accepted and one more
    // is refused. The message is shared with cycles and shared directories.
    EXPECT_TRUE(walk(0, chain(256)));
    auto too_deep = walk(0, chain(257));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().message,
              "snapshot directory tree is cyclic, shared internally, or too deep");
}

TEST(SnapshotTree, WalkStopsAtItsBudget) {
    // Eleven nodes ("", "d", "d/d", ... ten levels) with 1 + 3 + ... + 19 = 100 path bytes.
    DecodedManifest m = chain(10);
    // Level k has a path of 2k - 1 bytes: "d" is 1, "d/d" is 3, and ten levels add up to 100. The
    // root counts as a node but adds no path bytes. The walk subtracts from the budget through the
    // pointer, so an exact one ends at zero.
    TreeBudget exact{11, 100};
    ASSERT_TRUE(walk_snapshot_tree(0, m, &exact));
    EXPECT_EQ(exact.nodes, 0u);
    EXPECT_EQ(exact.path_bytes, 0u);
    // Each budget is one short in a single member, so both limits are shown to work on their own.
    // The loop variable is a copy that the walk may use up.
    for (TreeBudget budget : {TreeBudget{10, 100}, TreeBudget{11, 99}}) {
        auto tree = walk_snapshot_tree(0, m, &budget);
        ASSERT_FALSE(tree);
        EXPECT_EQ(tree.error().kind, WriterErrorKind::ResourceLimit);
        EXPECT_EQ(tree.error().message,
                  "cumulative snapshot tree nodes or path bytes exceed the reader limit");
    }
}

TEST(SnapshotTree, ShapeFaults) {
    struct Case {
        const char* what;
        DecodedManifest manifest;
        const char* message;
    };
    DecodedManifest cyclic = chain(2);
    // Directory 2 points back to the root: 0, 1, 2, 0.
    cyclic.directories[2].push_back({"up", 0, EntryKind::Directory});
    DecodedManifest shared;
    // There is no cycle here, but directory 1 is reached as both "x" and "y". Within one snapshot
    // a directory may have only one parent.
    shared.directories = {{{"x", 1, EntryKind::Directory}, {"y", 1, EntryKind::Directory}}, {}};
    DecodedManifest missing_dir;
    missing_dir.directories = {{{"x", 5, EntryKind::Directory}}};
    DecodedManifest missing_file;
    missing_file.directories = {{{"f", 0, EntryKind::File}}};
    DecodedManifest repeated_file;
    // The rule for directories holds for files too: two names in one tree must not lead to the
    // same File record.
    repeated_file.directories = {{{"f", 0, EntryKind::File}, {"g", 0, EntryKind::File}}};
    repeated_file.files = {file_record(1, 0, 1, 0)};
    DecodedManifest huge;
    huge.directories = {{{"f", 0, EntryKind::File}, {"g", 1, EntryKind::File}}};
    // UINT64_MAX + 1 wraps to 0, so the sum has to be checked before it is used. The references do
    // not fit such sizes, but the walk does not look at them.
    huge.files = {file_record(UINT64_MAX, 0, 0, 0), file_record(1, 0, 0, 0)};
    std::vector<Case> cases;
    cases.push_back(
        {"cycle", cyclic, "snapshot directory tree is cyclic, shared internally, or too deep"});
    cases.push_back(
        {"shared", shared, "snapshot directory tree is cyclic, shared internally, or too deep"});
    cases.push_back(
        {"missing directory", missing_dir, "snapshot root or child directory is out of range"});
    cases.push_back({"missing file", missing_file, "tree references missing File record"});
    cases.push_back({"repeated file", repeated_file, "File record repeated within one snapshot"});
    cases.push_back({"size overflow", huge, "snapshot logical size overflow"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto status = walk(0, c.manifest);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().kind, WriterErrorKind::Integrity);
        EXPECT_EQ(status.error().message, c.message);
    }
    // chain(1) has directories 0 and 1, so root 7 is out of range before any entry is visited.
    auto out_of_range_root = walk(7, chain(1));
    ASSERT_FALSE(out_of_range_root);
    EXPECT_EQ(out_of_range_root.error().message,
              "snapshot root or child directory is out of range");
}

TEST(SnapshotTree, SnapshotsMayShareDirectoriesButBudgetsAreCumulative) {
    write_testing::FixtureContent content;
    WrittenSections written = write_and_cut(write_testing::rich_input(content));
    WriterMemory memory = roomy_memory();
    auto catalog = decode_catalog(written.catalog, written.media, 0, memory);
    ASSERT_TRUE(catalog);
    auto manifest =
        decode_manifest_section(written.manifest, written.manifest.size(),
                                BlockSizes::of(written.blocks), quick_options(), memory);
    ASSERT_TRUE(manifest);
    uint64_t nodes = 0;
    uint64_t path_bytes = 0;
    for (const SnapshotRow& row : catalog->snapshots) {
        // Each walk starts afresh, so a record used by two snapshots is no repetition, and its
        // nodes and path bytes are counted once per snapshot.
        auto tree = walk_snapshot_tree(row.root_directory, *manifest);
        ASSERT_TRUE(tree);
        nodes += tree->nodes.size();
        for (const TreeNode& node : tree->nodes)
            path_bytes += node.path.size();
    }
    // The update shares the base's "romfs/data.bin" File record; each tree
    // alone fits the budgets below, together they need every node and byte.
    EXPECT_TRUE(check_snapshot_identity(catalog->snapshots, *manifest, nodes, path_bytes));
    // The exact sums were accepted above; taking one off either limit must fail, which shows that
    // the check adds up across snapshots instead of starting again for each.
    for (auto [node_budget, byte_budget] :
         {std::pair{nodes - 1, path_bytes}, std::pair{nodes, path_bytes - 1}}) {
        auto status =
            check_snapshot_identity(catalog->snapshots, *manifest, node_budget, byte_budget);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().kind, WriterErrorKind::ResourceLimit);
        EXPECT_EQ(status.error().message,
                  "cumulative snapshot tree nodes or path bytes exceed the reader limit");
    }
}

}  // namespace
}  // namespace ordwick
