// Opening archives written by the real writer, and the whole-archive checks
// (source resources, the extra file tree) against one forged fault each.
#include <gtest/gtest.h>

#include <functional>

#include "reader/archive_index.h"
#include "reader/reader_fixture.h"

namespace ordwick {
namespace {

using namespace reader_testing;
using namespace header_slot_offset;

// Holds the index together with the account its tables were charged to, so both outlive the call
// that opened the archive.
struct OpenedArchive {
    ArchiveIndex index;
    WriterMemory memory;
};

// The source and the options are locals and end with the call, so callers look only at the decoded
// tables of the result. OW_TRY hands an opening error back unchanged, which lets a test read its
// message.
Result<OpenedArchive> open_bytes(const Bytes& bytes, uint8_t source_index = 0) {
    MemoryArchiveSource source(bytes);
    WriterOptions options = quick_options();
    // The account has to exist before open_archive runs, since opening charges the decoded tables
    // to it.
    OpenedArchive opened{{}, WriterMemory::for_options(options)};
    opened.index = OW_TRY(open_archive(source, source_index, options, opened.memory));
    return opened;
}

// A freshly opened rich archive (an index is not copyable).
ArchiveIndex rich_index() {
    auto opened = open_bytes(rich_archive());
    // The gtest ASSERT macros need a function that returns void, so a failed open is thrown and
    // gtest reports it as a failure of the calling test.
    if (!opened)
        throw std::runtime_error(opened.error().message);
    // Only the index leaves; its account is destroyed here, so a check that charges memory must be
    // given a new one.
    return std::move(opened->index);
}

// The directory holding the entry `name` of directory `parent`.
uint32_t child(const ArchiveIndex& index, uint32_t parent, const std::string& name) {
    // A parent out of range throws through at(). The kind of the entry is not looked at, so the
    // name must be that of a directory; a file entry's target would be a file record instead.
    for (const EntryRow& e : index.manifest.directories.at(parent)) {
        if (e.name == name)
            return e.target;
    }
    throw std::runtime_error("no entry " + name);
}

TEST(OpenArchive, WrittenArchiveFromAFile) {
    testing::ScratchDir dir;
    write_testing::FixtureContent content;
    const std::string path = dir.file("rich.tq");
    ASSERT_TRUE(write_archive(write_testing::rich_input(content), path, quick_options()));
    auto file = File::open(path, OpenMode::ReadOnly);
    ASSERT_TRUE(file.has_value());
    auto source = FileArchiveSource::open(*file);
    ASSERT_TRUE(source.has_value());
    WriterOptions options = quick_options();
    WriterMemory memory = WriterMemory::for_options(options);
    // Source index 3 rather than 0, so that the checks below can tell a number that was passed on
    // from a field left at zero.
    auto index = open_archive(*source, 3, options, memory);
    ASSERT_TRUE(index.has_value()) << index.error().message;

    // Both lengths must equal that of the file: the header claims neither more nor less than what
    // was written.
    EXPECT_EQ(index->archive_size, source->length());
    EXPECT_EQ(index->claimed_end, source->length());
    EXPECT_EQ(index->committed_slot, 0u);
    EXPECT_EQ(index->generation, 0u);
    EXPECT_EQ(index->source_index, 3);
    EXPECT_EQ(index->applications.size(), 2u);
    EXPECT_EQ(index->snapshots.size(), 4u);
    EXPECT_TRUE(index->extra_tree_root.has_value());
    EXPECT_TRUE(index->inherited_files.empty());
    // Checked before the loops below, which would pass without testing anything if the tables were
    // empty.
    EXPECT_FALSE(index->media.empty());
    EXPECT_FALSE(index->blocks.empty());
    for (const auto& m : index->media)
        EXPECT_EQ(m.payload.source_index, 3);
    for (const auto& b : index->blocks)
        EXPECT_EQ(b.payload.source_index, 3);
    for (const auto& s : index->snapshots)
        EXPECT_EQ(s.source_index, 3);
    // Summed over the applications, because resources hang off their application and not off the
    // index itself.
    size_t roots = 0;
    for (const auto& app : index->applications)
        roots += app.source_resources.size();
    EXPECT_GE(roots, 2u);
    // The tables stay charged; the extra tree check's charge does not.
    EXPECT_GT(memory.current, 0u);
    // The extra tree check takes one byte per directory and per file of the whole Manifest and
    // gives them back. With 10 directories and 20 files the peak lies 30 bytes above what stays
    // charged. Equality also shows that no earlier step of opening went higher.
    EXPECT_EQ(memory.peak,
              memory.current + index->manifest.directories.size() + index->manifest.files.size());
}

TEST(OpenArchive, ArchiveWithoutBlocksOrMedia) {
    auto opened = open_bytes(empty_archive());
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    const ArchiveIndex& index = opened->index;
    EXPECT_TRUE(index.blocks.empty());
    EXPECT_TRUE(index.media.empty());
    EXPECT_EQ(index.snapshots.size(), 1u);
    // The expected offset is read from the archive's own header, so the test does not depend on a
    // fixed layout.
    EXPECT_EQ(index.tail_start, slot_u64(empty_archive(), catalog_offset));
    // Absence is an empty optional and not 0, since 0 is a usable directory number.
    EXPECT_FALSE(index.extra_tree_root.has_value());
}

// The expected message shows which stage spoke first. Cases with two faults pin the order of the
// stages: Media, block index, Catalog, Manifest. Moving a stage in open_archive changes which
// message wins.
TEST(OpenArchive, FirstFaultOfEachStage) {
    struct Case {
        const char* name;
        // A pointer keeps the table from holding a whole archive per case; the copy is made in the
        // loop.
        const Bytes* archive;
        // Damage edits the bytes and configure edits the options. Either may be left empty, and
        // the loop tests for that because calling an empty std::function throws.
        std::function<void(Bytes&)> damage;
        std::function<void(WriterOptions&)> configure;
        WriterErrorKind kind;
        std::string message;
    };
    // The version is captured by value because the returned lambda outlives this call. Resealing
    // makes the changed header valid again, so the version rule is what refuses it.
    auto set_version = [](uint16_t version) {
        return [version](Bytes& a) {
            store_u16le(a.data() + format_version, version);
            reseal(a);
        };
    };
    const std::vector<Case> cases = {
        {"cancelled",
         &rich_archive(),
         {},
         [](WriterOptions& o) { o.cancel->set(); },
         WriterErrorKind::Cancelled,
         "archive write cancelled"},
        {"header",
         &rich_archive(),
         [](Bytes& a) { a[slot_u64(a, catalog_offset) + 200] ^= 1; },
         {},
         WriterErrorKind::Integrity,
         "Catalog SHA-256 mismatch"},
        {"Media",
         &rich_archive(),
         [](Bytes& a) { a[slot_u64(a, media_offset) + 4] = 9; },
         {},
         WriterErrorKind::Integrity,
         "invalid Media region header"},
        {"memory after the block index",
         &rich_archive(),
         {},
         [](WriterOptions& o) {
             // The limit is worked out from the archive so that it covers the block index stage
             // and runs out at the Catalog. With 10 blocks and an integrity table of 400 bytes it
             // is 96 * 10 + 2 * 400 = 1760 bytes.
             const Bytes& a = rich_archive();
             o.memory_limit = 96 * slot_u64(a, block_count) + 2 * slot_u64(a, integrity_size);
         },
         WriterErrorKind::ResourceLimit,
         "writer memory estimate exceeds configured limit while accounting source Catalog "
         "section"},
        {"Media before the block index",
         &rich_archive(),
         [](Bytes& a) {
             // The block index fault is resealed so that it would reach the descriptor decoder.
             // The Media byte is changed afterwards and still gives the Media message, so the
             // header stage does not catch it and Media is decoded first.
             a[slot_u64(a, block_index_offset) + 12] ^= 1;
             reseal(a);
             a[slot_u64(a, media_offset)] = 'X';
         },
         {},
         WriterErrorKind::Integrity,
         "invalid Media region header"},
        {"block index before the Catalog",
         &rich_archive(),
         [](Bytes& a) {
             // Both faults are in place before the single reseal, so neither shows as a digest
             // mismatch and the order of decoding alone picks the message.
             store_u32le(a.data() + slot_u64(a, block_index_offset) + 12, 0);
             a[slot_u64(a, catalog_offset)] = 'X';
             reseal(a);
         },
         {},
         WriterErrorKind::Integrity,
         "invalid block descriptor or Data payload range"},
        {"Catalog before the Manifest",
         &rich_archive(),
         [](Bytes& a) {
             a[slot_u64(a, catalog_offset)] = 'X';
             a[slot_u64(a, manifest_offset)] = 'X';
             reseal(a);
         },
         {},
         WriterErrorKind::Integrity,
         "invalid Catalog header"},
        {"Snapshot naming another application's Program",
         &rich_archive(),
         [](Bytes& a) {
             // The last snapshot belongs to the second application; Program 0
             // to the first.
             const uint64_t catalog = slot_u64(a, catalog_offset);
             // The snapshot table's offset is relative to the start of the Catalog. Rows are 120
             // bytes, so with 4 snapshots the last one starts 120 * 3 = 360 bytes into the table,
             // and its first field is the Program number.
             const uint64_t snapshots = load_u64le(a.data() + catalog + 64);
             const uint32_t count = load_u32le(a.data() + catalog + 28);
             store_u32le(a.data() + catalog + snapshots + 120 * (count - 1), 0);
             reseal(a);
         },
         {},
         WriterErrorKind::Integrity,
         "Snapshot Program belongs to another application"},
        {"Manifest",
         &rich_archive(),
         [](Bytes& a) {
             a[slot_u64(a, manifest_offset)] = 'X';
             reseal(a);
         },
         {},
         WriterErrorKind::Integrity,
         "invalid Manifest header"},
        {"version 2 with source resources",
         &rich_archive(),
         set_version(2),
         {},
         WriterErrorKind::Integrity,
         "format version disagrees with source resources"},
        {"version 3 without source resources",
         &empty_archive(),
         set_version(3),
         {},
         WriterErrorKind::Integrity,
         "format version disagrees with source resources"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A private copy, so that damage never reaches the shared archive or the next case.
        Bytes bytes = *c.archive;
        if (c.damage)
            c.damage(bytes);
        WriterOptions options = quick_options();
        // Must come before the account is made, which takes its limit from the options; a limit
        // set later would not reach it.
        if (c.configure)
            c.configure(options);
        WriterMemory memory = WriterMemory::for_options(options);
        MemoryArchiveSource source(bytes);
        auto index = open_archive(source, 0, options, memory);
        // Stops here on an unexpected success, because there is then no error to read below.
        ASSERT_FALSE(index.has_value());
        EXPECT_EQ(index.error().kind, c.kind);
        EXPECT_EQ(index.error().message, c.message);
    }
}

// The source resources of the rich archive: application A keeps a kind 0
// resource, application B the kind 1 "partition.hfs0" resource.
TEST(OpenArchive, SourceResourceFaults) {
    // The unchanged index must pass first; otherwise a refusal below could not be put down to the
    // change made. The check works on the decoded index, so the cases edit its rows directly and
    // need no resealing.
    ASSERT_TRUE(check_source_resources(rich_index(), kFormatVersionWithSourceResources));
    // Returns a reference into the given index so that cases can rewrite the root. Without the
    // written return type the lambda would return a copy.
    auto root_of = [](ArchiveIndex& x, uint32_t kind) -> SourceResourceRoot& {
        for (auto& app : x.applications)
            for (auto& r : app.source_resources)
                if (r.kind == kind)
                    return r;
        throw std::runtime_error("no resource of that kind");
    };
    struct Case {
        const char* name;
        std::function<void(ArchiveIndex&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"two applications share a root",
         [&](ArchiveIndex& x) { root_of(x, 1).directory = root_of(x, 0).directory; },
         "shared source resource root"},
        {"root out of range",
         [&](ArchiveIndex& x) {
             // One past the last directory, the smallest number that is out of range.
             root_of(x, 0).directory = static_cast<uint32_t>(x.manifest.directories.size());
         },
         "source resource root out of range"},
        {"root with a subdirectory",
         [&](ArchiveIndex& x) {
             // This also makes the kind 1 root a child directory, a fault with its own message
             // below. The flat file rule is expected to speak first.
             x.manifest.directories[root_of(x, 0).directory].push_back(
                 EntryRow{"sub", root_of(x, 1).directory, EntryKind::Directory});
         },
         "source resource must be a nonempty flat file set"},
        {"empty root",
         [&](ArchiveIndex& x) { x.manifest.directories[root_of(x, 0).directory].clear(); },
         "source resource must be a nonempty flat file set"},
        {"system update resource with two files",
         [&](ArchiveIndex& x) {
             auto& entries = x.manifest.directories[root_of(x, 1).directory];
             // The new entry repeats the first one's target as well, yet the rule on the
             // resource's content is reported and not the repeated file.
             entries.push_back(EntryRow{"other", entries[0].target, EntryKind::File});
         },
         "system update resource must contain partition.hfs0"},
        {"system update file name in other case",
         [&](ArchiveIndex& x) {
             // Only the case of one letter differs, so the name is compared exactly.
             x.manifest.directories[root_of(x, 1).directory][0].name = "Partition.hfs0";
         },
         "system update resource must contain partition.hfs0"},
        {"repeated file",
         [&](ArchiveIndex& x) {
             // The second entry has a name of its own; the repetition lies in the shared target. A
             // kind 0 resource has no rule on names that would refuse it earlier.
             auto& entries = x.manifest.directories[root_of(x, 0).directory];
             entries.push_back(EntryRow{"zz-copy", entries[0].target, EntryKind::File});
         },
         "repeated file in source resource"},
        {"root of a snapshot",
         [&](ArchiveIndex& x) { x.snapshots[0].root_directory = root_of(x, 0).directory; },
         "source resource root belongs to a snapshot"},
        {"root reached as a child",
         [&](ArchiveIndex& x) {
             // The resource root keeps its place and its files; only the new entry in the
             // snapshot's root leads to it.
             x.manifest.directories[x.snapshots[0].root_directory].push_back(
                 EntryRow{"res", root_of(x, 0).directory, EntryKind::Directory});
         },
         "source resource root is a child directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opened anew for each case, since the change edits the index in place.
        ArchiveIndex index = rich_index();
        c.change(index);
        auto result = check_source_resources(index, kFormatVersionWithSourceResources);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, WriterErrorKind::Integrity);
        EXPECT_EQ(result.error().message, c.message);
    }
}

TEST(OpenArchive, ExtraFileTree) {
    const ArchiveIndex sound = rich_index();
    const uint32_t root = *sound.extra_tree_root;
    WriterOptions options = quick_options();
    WriterMemory memory = WriterMemory::for_options(options);
    // The sound tree goes first, to fix the usage figures and to show that the refusals below come
    // from the changes.
    auto usage = validate_extra_file_tree(sound, root, memory, options);
    ASSERT_TRUE(usage.has_value()) << usage.error().message;
    // The root, "logs", "logs/convert.log" and "readme.txt".
    EXPECT_EQ(usage->nodes, 4u);
    // Paths are counted in full, separators included: "logs" is 4, "logs/convert.log" is 4 + 1 +
    // 11 = 16 and "readme.txt" is 10. The root counts as a node but adds no path bytes.
    EXPECT_EQ(usage->path_bytes, 4u + 16u + 10u);
    EXPECT_EQ(memory.current, 0u);
    // The working memory follows the whole Manifest and not just the extra tree, because
    // references from other trees are looked for too.
    EXPECT_EQ(memory.peak, sound.manifest.directories.size() + sound.manifest.files.size());

    // These numbers come from the sound index but are used on freshly opened ones. That holds
    // because the same bytes are decoded each time.
    const uint32_t logs = child(sound, root, "logs");
    const uint32_t base_root = sound.snapshots[0].root_directory;
    struct Case {
        const char* name;
        std::function<void(ArchiveIndex&)> change;
        WriterErrorKind kind;
        std::string message;
    };
    const WriterErrorKind integrity = WriterErrorKind::Integrity;
    const std::vector<Case> cases = {
        {"root out of range",
         [](ArchiveIndex& x) {
             x.extra_tree_root = static_cast<uint32_t>(x.manifest.directories.size());
         },
         integrity, "extra file root out of range"},
        {"empty root", [&](ArchiveIndex& x) { x.manifest.directories[root].clear(); }, integrity,
         "extra file root is empty"},
        {"root of a snapshot", [&](ArchiveIndex& x) { x.extra_tree_root = base_root; }, integrity,
         "extra files overlap another root"},
        {"file listed by a snapshot",
         [&](ArchiveIndex& x) {
             // The file is still listed once within the extra tree; the second listing is in the
             // snapshot's tree, hence a message about another tree.
             x.manifest.directories[base_root].push_back(
                 EntryRow{"zz", x.manifest.directories[logs][0].target, EntryKind::File});
         },
         integrity, "extra file tree is referenced from another tree"},
        {"directory reached from a snapshot",
         [&](ArchiveIndex& x) {
             x.manifest.directories[base_root].push_back(
                 EntryRow{"zz", logs, EntryKind::Directory});
         },
         integrity, "extra file tree is referenced from another tree"},
        {"file twice",
         [&](ArchiveIndex& x) {
             // Here both listings, "logs/convert.log" and "zz", lie inside the extra tree, so the
             // record counts as repeated.
             x.manifest.directories[root].push_back(
                 EntryRow{"zz", x.manifest.directories[logs][0].target, EntryKind::File});
         },
         integrity, "extra file record is repeated"},
        {"cycle",
         [&](ArchiveIndex& x) {
             // Root leads to logs and logs back to root. A walk that did not mark the directories
             // it has seen would go round until the depth limit.
             x.manifest.directories[logs].push_back(EntryRow{"up", root, EntryKind::Directory});
         },
         integrity, "extra directory is repeated, cyclic, or too deep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArchiveIndex index = rich_index();
        c.change(index);
        WriterMemory account = WriterMemory::for_options(options);
        // The root is read from the index after the change, so cases that replace extra_tree_root
        // take effect.
        auto result = validate_extra_file_tree(index, *index.extra_tree_root, account, options);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_EQ(result.error().message, c.message);
    }
}

TEST(OpenArchive, ExtraTreeTooDeep) {
    ArchiveIndex index;
    // A chain of 258 directories below the root: depth 257 is refused.
    const uint32_t count = 259;
    index.manifest.directories.resize(count);
    // Directory d holds one entry naming d + 1, so a directory's number is also its depth. The
    // last one, 258, stays empty, which is allowed below the root.
    for (uint32_t d = 0; d + 1 < count; ++d)
        index.manifest.directories[d].push_back(EntryRow{"d", d + 1, EntryKind::Directory});
    WriterOptions options = quick_options();
    WriterMemory memory = WriterMemory::for_options(options);
    auto result = validate_extra_file_tree(index, 0, memory, options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "extra directory is repeated, cyclic, or too deep");
    // The entry naming directory 257 has to go before the table is cut to 0 through 256, or it
    // would point out of range. The deepest directory is then 256, the last depth accepted.
    index.manifest.directories[256].clear();  // depth 256 at most
    index.manifest.directories.resize(257);
    EXPECT_TRUE(validate_extra_file_tree(index, 0, memory, options).has_value());
}

}  // namespace
}  // namespace ordwick
