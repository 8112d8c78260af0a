// Edge cases of the edit engine: metadata edits at their limits, the layout
// of a generation that writes no block, an archive without blocks, leftovers
// beyond the claimed end, and an unknown optional Catalog extension.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "archive/layout.h"
#include "edit/edit_fixture.h"
#include "edit/edit_plan.h"
#include "edit/edit_request.h"
#include "edit/generation_content.h"
#include "edit/generation_writer.h"
#include "edit/reclaim.h"
#include "platform/fs.h"
#include "reader/header_slots.h"

namespace ordwick {
namespace {

using namespace edit_testing;

// Takes the slot number from a normal open, then parses that slot again from the raw file bytes,
// so a test can check the header fields as they are stored. Slot n starts n * kHeaderPageSize into
// the file, and only the first kHeaderSlotSize bytes of its page are parsed.
ParsedHeaderSlot committed_slot_of(const std::string& path) {
    const Bytes bytes = testing::read_file_bytes(path);
    const Opened opened = open_path(path);
    auto slot = parse_header_slot(
        ByteSpan(bytes.data() + opened.index.committed_slot * kHeaderPageSize, kHeaderSlotSize));
    // A throw ends the calling test as failed; the fatal gtest assertions cannot be used here
    // because they need a function that returns void.
    if (!slot)
        throw std::runtime_error("no committed slot");
    return *slot;
}

// Wraps a single edit in the list that set_archive_metadata takes. The outcome is returned
// unchecked, as some callers expect a refusal.
Result<EditOutcome> edit_metadata(const std::string& path, MetadataEdit edit) {
    return set_archive_metadata(path, {std::move(edit)}, quick_options(), false);
}

TEST(EditEdges, MetadataEditsAtTheirLimits) {
    testing::ScratchDir dir;
    FixtureContent content;
    const std::string path = dir.file("game.tq");
    write_fixture(edit_input(content), path);

    // 4096 bytes is the longest title accepted: the table of refused requests in
    // edit_engine_test.cpp has one of 4097 bytes, so the two tests hold the limit from both sides.
    MetadataEdit longest;
    longest.application_id = kAppA;
    longest.title = std::string(4096, 'x');
    // These eight bytes are the PNG signature and nothing more. That they are accepted shows the
    // icon is recognised by its leading bytes and the image itself is not decoded.
    longest.icon = Bytes{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    auto accepted = edit_metadata(path, longest);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
    const Opened opened = open_path(path);
    // The edit names only the application. It lands on the update and not on the base, because the
    // update is the snapshot that carries this application's metadata.
    const SnapshotRow* update = opened.snapshot(SnapshotType::Update);
    EXPECT_EQ(update->metadata->title->size(), 4096u);
    // icon_media is an index into the media table, and the PNG signature gives type 1 there; a
    // JPEG icon gives type 2 in edit_engine_test.cpp.
    EXPECT_EQ(opened.index.media[update->metadata->icon_media].type, 1);

    // An edit without items still writes a generation and keeps the source.
    MetadataEdit nothing;
    nothing.application_id = kAppA;
    auto empty = edit_metadata(path, nothing);
    ASSERT_TRUE(empty.has_value()) << empty.error().message;
    // This differs from a removal request with no identities, which reports unchanged and writes
    // nothing. The fixture starts at generation 0, the title edit made 1, so this edit makes 2.
    EXPECT_FALSE(empty->unchanged);
    EXPECT_EQ(open_path(path).index.generation, 2u);
}

TEST(EditEdges, MetadataTargetsThatCannotCarryIt) {
    testing::ScratchDir dir;
    FixtureContent content;
    // The first application gets one base snapshot without metadata, the second only a DLC. Each
    // stands for a different reason to refuse an edit.
    WriterInput input = single_snapshot_input({});
    input.applications[0].snapshots[0].tree.push_back(file_of("a.bin", content.shared_text));
    ApplicationInput addons;
    addons.application_id = kAppB;
    addons.platform = Platform::Switch1;
    SnapshotInput dlc;
    dlc.addon_title_id = kAppB + 1;
    dlc.snapshot_type = SnapshotType::Dlc;
    dlc.tree.push_back(file_of("d.bin", content.base_text));
    addons.snapshots.push_back(std::move(dlc));
    input.applications.push_back(std::move(addons));
    const std::string path = dir.file("plain.tq");
    write_fixture(std::move(input), path);
    const Bytes before = testing::read_file_bytes(path);

    // The title itself is valid, so the refusal can only come from the application: its one
    // snapshot is a DLC, and a DLC does not carry metadata.
    MetadataEdit dlc_only;
    dlc_only.application_id = kAppB;
    dlc_only.title = "x";
    auto refused = edit_metadata(path, dlc_only);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "the application has no snapshot to carry metadata");

    // Nothing to show on a snapshot that has no metadata yet: refused before
    // anything is written, as an empty record cannot be a metadata source.
    MetadataEdit nothing;
    nothing.application_id = kAppA;
    refused = edit_metadata(path, nothing);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "metadata source must name a metadata-bearing non-DLC snapshot");
    // The bytes were read before the first refused edit, so this comparison covers both refusals.
    EXPECT_EQ(testing::read_file_bytes(path), before);
    EXPECT_FALSE(dir.has_temporary());

    // One field is enough to create a metadata record on a snapshot that had none. The title stays
    // absent in it and is not stored as an empty string.
    MetadataEdit publisher;
    publisher.application_id = kAppA;
    publisher.publisher = "Only a publisher";
    ASSERT_TRUE(edit_metadata(path, publisher).has_value());
    const Opened opened = open_path(path);
    EXPECT_EQ(opened.snapshot(SnapshotType::Base)->metadata->publisher, "Only a publisher");
    EXPECT_FALSE(opened.snapshot(SnapshotType::Base)->metadata->title.has_value());
}

TEST(EditEdges, RemovalOnlyGenerationKeepsTheDataRegionAndAppendsTheTail) {
    testing::ScratchDir dir;
    FixtureContent content;
    const std::string path = dir.file("game.tq");
    write_fixture(edit_input(content), path);
    const Opened before = open_path(path);
    EditRequest request;
    // The DLC is removed because no other snapshot depends on it; the base could not go alone
    // while its update remains.
    request.remove.push_back(before.snapshot(SnapshotType::Dlc)->identity);
    auto outcome = remove_snapshots(path, std::move(request), quick_options(), false);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;

    const Opened after = open_path(path);
    const ParsedHeaderSlot slot = committed_slot_of(path);
    // The end of the data region is the highest payload end among the kept blocks, found by a full
    // scan so that the order of the block table does not matter.
    uint64_t last_end = 0;
    for (const StoredBlockRecord& b : after.index.blocks)
        last_end = std::max(last_end, b.payload.offset + b.stored_size);
    EXPECT_EQ(slot.fields.data_offset, kDataRegionOffset);
    // The region runs unbroken from its fixed start to the last kept block, so a hole left by a
    // removed block still counts in data_size.
    EXPECT_EQ(slot.fields.data_size, last_end - kDataRegionOffset);
    // The new tail starts at the old archive end rounded up to a multiple of 16: an end of 1001
    // gives 1008, and 1008 stays 1008. Nothing of the previous generation is overwritten by it.
    EXPECT_EQ(slot.fields.media_offset, (before.index.archive_size + 15) / 16 * 16);
    EXPECT_LT(after.index.blocks.size(), before.index.blocks.size());
    // Kept blocks were not moved.
    for (const StoredBlockRecord& b : after.index.blocks) {
        // A block's place in the table can change when others are dropped, so it is matched by
        // payload offset and checksums and not by index.
        EXPECT_NE(std::find_if(before.index.blocks.begin(), before.index.blocks.end(),
                               [&](const StoredBlockRecord& o) {
                                   return o.payload.offset == b.payload.offset &&
                                          o.integrity_crcs == b.integrity_crcs;
                               }),
                  before.index.blocks.end());
    }
}

TEST(EditEdges, AnArchiveWithoutBlocks) {
    testing::ScratchDir dir;
    // A tree with only a directory has no file bytes, so the writer stores no block at all.
    InputTree tree;
    tree.push_back(directory_entry("empty-dir", {}));
    const std::string path = dir.file("empty.tq");
    write_fixture(single_snapshot_input(std::move(tree)), path);
    MetadataEdit edit;
    edit.application_id = kAppA;
    edit.title = "Nothing stored";
    ASSERT_TRUE(edit_metadata(path, edit).has_value());
    const ParsedHeaderSlot slot = committed_slot_of(path);
    EXPECT_EQ(slot.fields.generation, 1u);
    // Without blocks the data region and both block tables are recorded as absent, with offset 0.
    // In particular data_offset is not kDataRegionOffset, as it is for an archive that has blocks.
    EXPECT_EQ(slot.fields.data_offset, 0u);
    EXPECT_EQ(slot.fields.data_size, 0u);
    EXPECT_EQ(slot.fields.block_index_offset, 0u);
    EXPECT_EQ(slot.fields.integrity_offset, 0u);
    // The index digest is still a real hash, that of zero bytes, and not a field of zeros.
    EXPECT_EQ(slot.fields.index_digest, sha256({}));
}

// Bytes past the end that both header slots claim (an edit killed before its
// commit) are given back before the next generation is appended.
TEST(EditEdges, BytesBeyondTheClaimedEndAreGivenBackByTheNextEdit) {
    testing::ScratchDir dir;
    FixtureContent content;
    const std::string path = dir.file("game.tq");
    write_fixture(edit_input(content), path);
    {
        // The inner scope closes the stream, so the junk is in the file before the edit opens it.
        std::ofstream out(path, std::ios::binary | std::ios::app);
        const Bytes junk = random_bytes(8 * 1024 * 1024, 5);
        out.write(reinterpret_cast<const char*>(junk.data()),
                  static_cast<std::streamsize>(junk.size()));
    }
    EditRequest request;
    // The opened archive is a temporary that is gone at the end of this statement. A reader left
    // open would keep the edit from reclaiming.
    request.remove.push_back(open_path(path).snapshot(SnapshotType::Update)->identity);
    auto outcome = remove_snapshots(path, std::move(request), quick_options(), false);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    const Opened opened = open_path(path);
    EXPECT_EQ(opened.index.generation, 1u);
    // The file system, the committed header and the reported outcome must agree on one end, with
    // nothing trailing after it.
    EXPECT_EQ(std::filesystem::file_size(path), opened.index.archive_size);
    EXPECT_EQ(outcome->archive_size, opened.index.archive_size);
}

// Reclaiming gives up without touching the file when its length is not the
// new generation's end: another writer changed it after the commit.
TEST(EditEdges, AFileLongerThanTheNewEndStopsReclaiming) {
    testing::ScratchDir dir;
    FixtureContent content;
    const std::string path = dir.file("game.tq");
    write_fixture(edit_input(content), path);
    const Bytes original = testing::read_file_bytes(path);
    ReclaimRequest request;
    request.archive_path = path;
    request.commit_slot = 1;
    // An end one byte below the real length stands for a file that another writer has made longer
    // by one byte.
    request.end = original.size() - 1;
    request.data_end = original.size() - 1;
    // No used ranges are listed, so the space up to data_end counts as gaps. This makes sure there
    // is something to reclaim, and that the 0 below comes from the length check and not from an
    // empty list.
    ASSERT_FALSE(reclaimable_gaps(request.used, request.data_end).empty());
    File writable = File::open(path, OpenMode::ReadWrite).value();
    EXPECT_EQ(reclaim_freed_space(writable, request, quick_options()), 0u);
    EXPECT_EQ(testing::read_file_bytes(path), original);
}

// Writes `path` again as a rewrite of itself whose Catalog also carries an
// unknown optional extension; `sources_read` goes to the layout.
void add_unknown_extension(const std::string& path, const std::string& forged,
                           std::function<void()> sources_read = {}) {
    // The index and source pointers used below point into this object, so it must stay alive until
    // write_generation returns.
    const Opened source = open_path(path);
    const ArchiveIndex* inputs[] = {&source.index};
    // The empty request and changes remove and edit nothing, so the plan carries the whole source
    // over.
    EditPlan plan = plan_edit_catalog(inputs, {}, {}).value();
    WriterOptions options = quick_options();
    WriterMemory memory = WriterMemory::for_options(options);
    EditOutcome outcome;
    const ArchiveSource* sources[] = {source.source.get(), source.source.get(), nullptr, nullptr};
    GenerationTables tables(inputs, sources, options, outcome);
    GenerationContent content = build_generation_content(plan, inputs, tables, options).value();
    std::vector<CatalogExtension> extensions = std::move(content.extensions);
    // The extra extension goes after the ones the content already has, so those are still written
    // as usual. It covers the whole archive and therefore names no row, hence kNoIndex.
    extensions.push_back(
        CatalogExtension{0x10007, 0, kExtensionScopeArchive, kNoIndex, Bytes{1, 2, 3}});
    const Bytes catalog =
        serialize_catalog(plan.applications, plan.programs, content.rows, extensions, memory)
            .value();
    const Bytes manifest = serialize_manifest(tables.manifest(), options, memory).value();
    // CreateExclusive fails when the file exists, so each call needs a path that has not been used
    // yet.
    File output = File::open(forged, OpenMode::CreateExclusive).value();
    GenerationLayout layout;
    layout.mode = GenerationMode::Rewrite;
    layout.sources_read = std::move(sources_read);
    // A failure here returns only from this helper; the calling test is marked failed but runs on.
    ASSERT_TRUE(write_generation(output, layout, tables.blocks(), tables.media(), catalog, manifest,
                                 sources, options));
}

// The sources are given up once, when every byte of the generation is written
// and before it is flushed; the generation is the same.
TEST(EditEdges, SourcesAreGivenUpOnceEverythingIsWritten) {
    testing::ScratchDir dir;
    FixtureContent content;
    const std::string path = dir.file("game.tq");
    write_fixture(edit_input(content), path);
    const std::string plain = dir.file("plain.tq");
    add_unknown_extension(path, plain);
    const std::string observed = dir.file("observed.tq");
    // A vector and not a single number, so that a missing call shows as no entry and a repeated
    // one as two.
    std::vector<uint64_t> sizes_at_call;
    add_unknown_extension(path, observed,
                          [&] { sizes_at_call.push_back(path_info(observed).value().size); });
    const Bytes written = testing::read_file_bytes(observed);
    // One entry equal to the final size proves both points: the callback ran once, and the file
    // already had its full length by then.
    EXPECT_EQ(sizes_at_call, std::vector<uint64_t>{written.size()});
    // Both files come from the same source and options and differ only in the callback, so equal
    // bytes show that it does not influence what is written.
    EXPECT_EQ(written, testing::read_file_bytes(plain));
}

TEST(EditEdges, UnknownOptionalExtensionIsReadButNeverEdited) {
    testing::ScratchDir dir;
    FixtureContent content;
    const std::string path = dir.file("game.tq");
    write_fixture(edit_input(content), path);
    const std::string forged = dir.file("forged.tq");
    add_unknown_extension(path, forged);
    const Opened opened = open_path(forged);
    // The reader keeps the unknown extension in its index, and the archive still verifies in full.
    ASSERT_EQ(opened.index.retained_extensions.size(), 1u);
    ASSERT_TRUE(opened.verify().has_value());

    const Bytes before = testing::read_file_bytes(forged);
    MetadataEdit edit;
    edit.application_id = kAppB;
    edit.title = "x";
    auto refused = edit_metadata(forged, edit);
    ASSERT_FALSE(refused.has_value());
    // An edit rebuilds the Catalog and may renumber its rows. An extension of unknown layout could
    // refer to those rows, so the edit is refused before any byte changes.
    EXPECT_EQ(refused.error().message,
              "cannot safely remap an archive containing an unknown optional Catalog extension");
    EXPECT_EQ(testing::read_file_bytes(forged), before);
    EXPECT_FALSE(dir.has_temporary());
}

}  // namespace
}  // namespace ordwick
