// The archive queries by path over a rich written archive: the summary lists
// applications, Programs, snapshots, source rows and dependencies as written;
// presentations, NACP reads, listings and resource trees; reclaim figures.
#include "reader/archive_queries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "reader/archive_index.h"
#include "reader/reader_fixture.h"
#include "reader/stored_block.h"

namespace ordwick {
namespace {

using namespace write_testing;
using reader_testing::MemoryArchiveSource;
using reader_testing::quick_options;
using reader_testing::rich_archive;
using testing::ScratchDir;
using testing::write_file_bytes;

// An archive's bytes written to a file of its own.
struct ArchiveFile {
    // Declared before path because members are initialized in declaration order and path is built
    // from dir.file().
    ScratchDir dir;
    std::string path;
    explicit ArchiveFile(const Bytes& bytes) : path(dir.file("archive.tq")) {
        write_file_bytes(path, bytes);
    }
};

// Returns a reference into app.snapshots, so app must outlive the result. If several snapshots
// share a type, the first one wins; if there is none, the throw ends the test instead of
// dereferencing end().
const SnapshotSummary& snapshot_of(const ApplicationSummary& app, SnapshotType type) {
    auto it = std::ranges::find_if(
        app.snapshots, [&](const SnapshotSummary& s) { return s.snapshot_type == type; });
    if (it == app.snapshots.end())
        throw std::runtime_error("no such snapshot");
    return *it;
}

TEST(SummarizeArchive, ListsTheRichArchiveAsWritten) {
    ArchiveFile file(rich_archive());
    // The last argument asks for payload verification, which the damaged-payload case in
    // FailuresComeBackUnchanged relies on.
    auto summary = load_archive_summary(file.path, quick_options(), true);
    ASSERT_TRUE(summary.has_value()) << summary.error().message;
    EXPECT_EQ(summary->reclaimable, 0u);
    // No allocated size comes from this entry point; the reclaim test below, which calls
    // summarize_archive directly with true as the last argument, does expect one.
    EXPECT_FALSE(summary->allocated.has_value());
    ASSERT_EQ(summary->applications.size(), 2u);

    const ApplicationSummary& a = summary->applications[0];
    EXPECT_EQ(a.application_id, kAppA);
    EXPECT_EQ(a.platform, 1);
    ASSERT_EQ(a.programs.size(), 1u);
    EXPECT_EQ(a.programs[0], (ProgramSummary{kAppA, content_id(0xA1), ProgramKind::Primary}));
    ASSERT_EQ(a.snapshots.size(), 3u);
    // Snapshots are looked up by type, so the test does not depend on their order within the
    // application.
    const SnapshotSummary& base = snapshot_of(a, SnapshotType::Base);
    const SnapshotSummary& update = snapshot_of(a, SnapshotType::Update);
    const SnapshotSummary& dlc = snapshot_of(a, SnapshotType::Dlc);
    EXPECT_EQ(base.program_id, kAppA);
    EXPECT_EQ(base.version, 0u);
    EXPECT_EQ(base.content_id, content_id(0xB0));
    EXPECT_FALSE(base.addon_title_id.has_value());
    EXPECT_FALSE(base.build_id.has_value());
    EXPECT_FALSE(base.complete_native_base);
    EXPECT_TRUE(base.dependencies.empty());
    EXPECT_EQ(update.program_id, kAppA);
    EXPECT_EQ(update.version, 65536u);
    EXPECT_EQ(update.content_id, content_id(0xB1));
    ASSERT_EQ(update.dependencies.size(), 1u);
    EXPECT_EQ(update.dependencies[0].kind, DependencyKind::RequiredBase);
    // The update's link to its base carries only the target identity, while the add-on's link
    // further down carries a content id as well.
    EXPECT_FALSE(update.dependencies[0].content_id.has_value());
    EXPECT_EQ(update.dependencies[0].target_snapshot_identity, base.identity);
    // An add-on snapshot has no program id; it is tied to its add-on title id instead.
    EXPECT_FALSE(dlc.program_id.has_value());
    EXPECT_EQ(dlc.addon_title_id, kAddonA);
    EXPECT_FALSE(dlc.content_id.has_value());
    ASSERT_EQ(dlc.dependencies.size(), 1u);
    EXPECT_EQ(dlc.dependencies[0].kind, DependencyKind::Requires);
    EXPECT_EQ(dlc.dependencies[0].content_id, content_id(0xB0));
    EXPECT_EQ(dlc.dependencies[0].target_snapshot_identity, base.identity);
    ASSERT_TRUE(a.metadata_source.has_value());
    // Either snapshot is accepted as the source, so the choice between base and update is
    // deliberately left open here.
    EXPECT_TRUE(*a.metadata_source == base.identity || *a.metadata_source == update.identity);
    EXPECT_TRUE(a.rebuild_recipes.empty());
    // The repeated resource is kept once: one plain-file root, entries in name order.
    const std::vector<SourceFileSummary> a_files = {
        {"package.bin", 20000, sha256(random_bytes(20000, 13)), 0},
        {"ticket", 600, sha256(text_bytes(600, 14)), 0},
    };
    EXPECT_EQ(a.source_files, a_files);

    const ApplicationSummary& b = summary->applications[1];
    EXPECT_EQ(b.application_id, kAppB);
    EXPECT_EQ(b.platform, 2);
    ASSERT_EQ(b.programs.size(), 1u);
    EXPECT_EQ(b.programs[0], (ProgramSummary{kAppB, std::nullopt, ProgramKind::Primary}));
    ASSERT_EQ(b.snapshots.size(), 1u);
    EXPECT_EQ(b.snapshots[0].program_id, kAppB);
    ASSERT_EQ(b.snapshots[0].dependencies.size(), 1u);
    // This identity is not that of the application's only snapshot. The summary must still report
    // the link with its target exactly as stored, not drop it or fail.
    Digest outside{};
    outside.fill(0x5A);
    EXPECT_EQ(b.snapshots[0].dependencies[0].kind, DependencyKind::Recommends);
    EXPECT_EQ(b.snapshots[0].dependencies[0].target_snapshot_identity, outside);
    EXPECT_EQ(b.metadata_source, b.snapshots[0].identity);
    // The last field is 1 here and 0 for the first application's files, the same kinds that
    // list_application_trees returns for these two roots.
    const std::vector<SourceFileSummary> b_files = {
        {"partition.hfs0", 9000, sha256(random_bytes(9000, 15)), 1}};
    EXPECT_EQ(b.source_files, b_files);

    // The path-record entry point gives the same answer.
    auto again = load_archive_summary(std::filesystem::path(file.path), quick_options(), false);
    ASSERT_TRUE(again.has_value());
    // This load skips verification, so equal snapshots also show that verifying does not change
    // what is reported.
    EXPECT_EQ(again->applications[0].snapshots, a.snapshots);
}

TEST(SummarizeArchive, ReclaimFiguresOfAFreshArchiveAndOfTrailingBytes) {
    ArchiveFile file(rich_archive());
    auto summary = summarize_archive(file.path, quick_options(), false, true);
    ASSERT_TRUE(summary.has_value()) << summary.error().message;
    // The writer packs the blocks from 8192 and starts the tail right after them.
    EXPECT_EQ(summary->reclaimable, 0u);
    ASSERT_TRUE(summary->allocated.has_value());
    // The allocated size depends on the file system, so no exact figure can be expected.
    EXPECT_GT(*summary->allocated, 0u);

    Bytes longer = rich_archive();
    // The unmodified archive has nothing to reclaim, so the 100 bytes added after its end must
    // account for the whole figure: 0 + 100.
    longer.insert(longer.end(), 100, 0);
    ArchiveFile padded(longer);
    auto with_tail = summarize_archive(padded.path, quick_options(), false, true);
    ASSERT_TRUE(with_tail.has_value()) << with_tail.error().message;
    EXPECT_EQ(with_tail->reclaimable, 100u);
}

TEST(SummarizeArchive, WithoutBlocksTheDataEndIs8192) {
    const Bytes& archive = reader_testing::empty_archive();
    ArchiveFile file(archive);
    // The same bytes are opened from memory only to learn tail_start, so the expected figure comes
    // from the index and not from a fixed number.
    MemoryArchiveSource source(archive);
    WriterMemory memory = WriterMemory::for_options(quick_options());
    auto index = open_archive(source, 0, quick_options(), memory);
    ASSERT_TRUE(index.has_value()) << index.error().message;
    auto summary = summarize_archive(file.path, quick_options(), true, true);
    ASSERT_TRUE(summary.has_value()) << summary.error().message;
    // With no block to mark the end of the data, counting starts at 8192, and the whole stretch up
    // to the tail is reclaimable.
    EXPECT_EQ(summary->reclaimable, index->tail_start - 8192);
}

TEST(SummarizeArchive, FailuresComeBackUnchanged) {
    ScratchDir dir;
    auto missing = summarize_archive(dir.file("absent.tq"), quick_options(), false, false);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, WriterErrorKind::Io);

    ArchiveFile file(rich_archive());
    WriterOptions bad = quick_options();
    // One above the highest accepted worker count. The archive itself is good, so the refusal can
    // only come from the options.
    bad.workers = 9;
    auto refused = summarize_archive(file.path, bad, false, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "compression workers must be 0 (automatic) or 1 through 8");

    // Too short to be an archive at all, so the size bound answers before the content matters.
    Bytes short_file(100, 0);
    ArchiveFile tiny(short_file);
    auto not_archive = summarize_archive(tiny.path, quick_options(), false, false);
    ASSERT_FALSE(not_archive.has_value());
    EXPECT_EQ(not_archive.error().message, "source archive size is outside supported bounds");

    // A damaged Media payload is found only when verification is asked for.
    Bytes damaged = rich_archive();
    {
        // Opened while the bytes are still intact, because the index is needed to find where the
        // first Media payload lies.
        MemoryArchiveSource source(damaged);
        WriterMemory memory = WriterMemory::for_options(quick_options());
        auto index = open_archive(source, 0, quick_options(), memory);
        ASSERT_TRUE(index.has_value());
        // Flipping one bit leaves sizes, offsets and tables as they were. The archive still opens,
        // and only hashing the payload reveals the change.
        damaged[index->media.at(0).payload.offset] ^= 1;
    }
    ArchiveFile broken(damaged);
    EXPECT_TRUE(load_archive_summary(broken.path, quick_options(), false).has_value());
    auto verified = load_archive_summary(broken.path, quick_options(), true);
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().message, "source Media payload SHA-256 mismatch");
}

// The summary of the rich archive file, for the identities of its snapshots.
ArchiveSummary rich_summary(const std::string& path) {
    auto summary = load_archive_summary(path, quick_options(), false);
    // GoogleTest's ASSERT macros return void, so a helper that returns a value has to throw to
    // stop the test.
    if (!summary)
        throw std::runtime_error(summary.error().message);
    return std::move(*summary);
}

TEST(SnapshotPresentation, CarriesTitlePublisherIconAndNacp) {
    ArchiveFile file(rich_archive());
    const ArchiveSummary summary = rich_summary(file.path);
    const ApplicationSummary& a = summary.applications[0];
    // Supplies the expected icon and NACP bytes separately from the archive, so the results are
    // not compared with themselves.
    FixtureContent c;
    const Digest base = snapshot_of(a, SnapshotType::Base).identity;

    auto full = read_snapshot_presentation(file.path, quick_options(), base, true);
    ASSERT_TRUE(full.has_value()) << full.error().message;
    EXPECT_EQ(full->title, "Base title");
    EXPECT_EQ(full->publisher, "Ordwick Test Publisher");
    EXPECT_EQ(full->display_media, c.icon_png);
    EXPECT_EQ(full->nacp, c.nacp_base);

    auto without_icon = read_snapshot_presentation(file.path, quick_options(), base, false);
    ASSERT_TRUE(without_icon.has_value());
    // The last argument governs the icon: with false it stays absent even though the snapshot has
    // one, while the NACP is still read.
    EXPECT_FALSE(without_icon->display_media.has_value());
    EXPECT_EQ(without_icon->nacp, c.nacp_base);

    const Digest update = snapshot_of(a, SnapshotType::Update).identity;
    auto updated = read_snapshot_presentation(file.path, quick_options(), update, true);
    ASSERT_TRUE(updated.has_value()) << updated.error().message;
    // An update with metadata of its own shows its own title, not that of the base it requires.
    EXPECT_EQ(updated->title, "Updated title");
    EXPECT_EQ(updated->nacp, c.nacp_update);

    // A snapshot without metadata: four absent fields, no error.
    const Digest dlc = snapshot_of(a, SnapshotType::Dlc).identity;
    auto bare = read_snapshot_presentation(file.path, quick_options(), dlc, true);
    ASSERT_TRUE(bare.has_value()) << bare.error().message;
    // One check covers four optionals: if any of them is set, the expression is true and the test
    // fails.
    EXPECT_FALSE(bare->title || bare->publisher || bare->display_media || bare->nacp);

    Digest unknown{};
    unknown.fill(0x77);
    auto absent = read_snapshot_presentation(file.path, quick_options(), unknown, false);
    ASSERT_FALSE(absent.has_value());
    // An unknown identity is the caller's mistake and not damage in the archive, hence
    // InvalidInput and not Integrity.
    EXPECT_EQ(absent.error().kind, WriterErrorKind::InvalidInput);
    EXPECT_EQ(absent.error().message, "snapshot identity is absent");
}

TEST(SnapshotNacp, ReadsTheNacpOrNothing) {
    ArchiveFile file(rich_archive());
    const ArchiveSummary summary = rich_summary(file.path);
    const ApplicationSummary& a = summary.applications[0];
    FixtureContent c;
    // The identity comes before the options here, whereas read_snapshot_presentation takes the
    // options first.
    auto nacp =
        read_snapshot_nacp(file.path, snapshot_of(a, SnapshotType::Base).identity, quick_options());
    ASSERT_TRUE(nacp.has_value()) << nacp.error().message;
    EXPECT_EQ(*nacp, c.nacp_base);
    auto none =
        read_snapshot_nacp(file.path, snapshot_of(a, SnapshotType::Dlc).identity, quick_options());
    ASSERT_TRUE(none.has_value()) << none.error().message;
    // There are two layers to check: the outer result says that the read succeeded, and the empty
    // optional inside says that the snapshot has no NACP.
    EXPECT_FALSE(none->has_value());
    Digest unknown{};
    unknown.fill(0x77);
    auto absent = read_snapshot_nacp(file.path, unknown, quick_options());
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().message, "snapshot identity is absent");
}

// One base snapshot whose display metadata carries a NACP of `nacp_size` bytes.
// The writer keeps no NACP above the 1 MiB read limit, so a larger one is
// forged: written as the application's only opaque record, whose Media type
// then becomes NACP and which the application's NACP reference names instead.
Bytes archive_with_nacp(size_t nacp_size) {
    const Bytes nacp = random_bytes(nacp_size, 41);
    InputTree tree;
    tree.push_back(file_of("main", text_bytes(1000, 42)));
    WriterInput input = single_snapshot_input(std::move(tree));
    DisplayMetadataInput metadata;
    metadata.title = "Title";
    // A size equal to the limit is written the normal way; 0x100000 gives false and 0x100001 gives
    // true.
    const bool forged = nacp_size > kNacpReadLimit;
    if (forged)
        metadata.opaque_media.push_back(media_of(nacp, MediaType::Opaque));
    else
        metadata.nacp = media_of(nacp, MediaType::Nacp);
    input.applications[0].snapshots[0].display_metadata = std::move(metadata);
    Bytes archive = reader_testing::written_archive(std::move(input));
    if (forged) {
        using namespace header_slot_offset;
        // The header slot stores where the Media region starts, so the patch follows the layout
        // the writer chose instead of a fixed position.
        const uint64_t media = reader_testing::slot_u64(archive, media_offset);
        // The first descriptor directly follows the Media header and begins with its 16-bit type,
        // so this changes the type of record 0 and leaves its size and payload alone.
        store_u16le(&archive[media + kMediaHeaderSize], static_cast<uint16_t>(MediaType::Nacp));
        uint8_t* application = &archive[reader_testing::slot_u64(archive, catalog_offset) + 128];
        store_u32le(application + 56, 0);  // NACP: Media record 0
        // Together with the next field this drops the opaque reference, so the record is named
        // once, as the NACP, and not in two roles.
        store_u32le(application + 60, 0);  // no opaque-source records
        store_u32le(application + 64, 0);
        // Must stay after the last patch, since bytes edited later would not be covered by the new
        // seal.
        reader_testing::reseal(archive);
    }
    return archive;
}

TEST(SnapshotNacp, OneMebibyteIsReadAndOneByteMoreIsRefused) {
    // The two sizes sit on either side of the limit, 1048576 and 1048577 bytes; the second one
    // takes the forged path in archive_with_nacp.
    for (const size_t size : {size_t{0x100000}, size_t{0x100001}}) {
        ArchiveFile file(archive_with_nacp(size));
        // The identity is copied out, because the summary it comes from is a temporary that is
        // gone after this statement.
        const Digest base = rich_summary(file.path).applications.at(0).snapshots.at(0).identity;
        auto nacp = read_snapshot_nacp(file.path, base, quick_options());
        auto presentation = read_snapshot_presentation(file.path, quick_options(), base, false);
        if (size == 0x100000) {
            ASSERT_TRUE(nacp.has_value()) << nacp.error().message;
            ASSERT_TRUE(nacp->has_value());
            EXPECT_EQ((*nacp)->size(), size);
            ASSERT_TRUE(presentation.has_value()) << presentation.error().message;
            EXPECT_EQ(presentation->nacp, *nacp);
            EXPECT_EQ(presentation->title, "Title");
        } else {
            ASSERT_FALSE(nacp.has_value());
            // The two readers refuse the same record differently: this one reports Integrity with
            // a message about the NACP, the presentation reader ResourceLimit with the general
            // display media message.
            EXPECT_EQ(nacp.error().kind, WriterErrorKind::Integrity);
            EXPECT_EQ(nacp.error().message, "NACP media is too large");
            ASSERT_FALSE(presentation.has_value());
            EXPECT_EQ(presentation.error().kind, WriterErrorKind::ResourceLimit);
            EXPECT_EQ(presentation.error().message, "display media exceeds read limit");
        }
    }
}

TEST(ReadMediaPayload, LimitsReferencesAndDigests) {
    Bytes archive = rich_archive();
    MemoryArchiveSource source(archive);
    WriterMemory memory = WriterMemory::for_options(quick_options());
    auto opened = open_archive(source, 0, quick_options(), memory);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    const std::vector<MediaRecord>& media = opened->media;
    const uint64_t size = media[0].size;

    // kNoIndex stands for no reference and gives an empty optional. The limit of 0 shows that no
    // size check gets in the way.
    auto none = read_media_payload(media, memory, source, kNoIndex, 0);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    // The limit is inclusive: a payload of exactly that many bytes is read, and the next case,
    // with the limit one byte lower, is refused.
    auto exact = read_media_payload(media, memory, source, 0, size);
    ASSERT_TRUE(exact.has_value()) << exact.error().message;
    ASSERT_TRUE(exact->has_value());
    EXPECT_EQ((*exact)->size(), size);
    auto over = read_media_payload(media, memory, source, 0, size - 1);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind, WriterErrorKind::ResourceLimit);
    EXPECT_EQ(over.error().message, "display media exceeds read limit");
    // An index equal to the table's size is the first one out of range. The generous limit of 1 <<
    // 20 keeps the size rule from being the reason for the refusal.
    auto outside =
        read_media_payload(media, memory, source, static_cast<uint32_t>(media.size()), 1 << 20);
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error().kind, WriterErrorKind::Integrity);
    EXPECT_EQ(outside.error().message, "display media reference outside table");

    // A memory budget one byte short of the payload. The read limit passed below does allow the
    // size, so only the memory accounting can refuse it.
    WriterMemory tight{0, 0, size - 1};
    auto charged = read_media_payload(media, tight, source, 0, size);
    ASSERT_FALSE(charged.has_value());
    EXPECT_EQ(charged.error().message,
              "writer memory estimate exceeds configured limit while accounting display media");

    // Changed after the source was opened, so this case relies on MemoryArchiveSource reading the
    // vector in place and not from a copy. The index from the earlier open stays valid because no
    // size or offset moves.
    archive[media[0].payload.offset] ^= 1;
    auto damaged = read_media_payload(media, memory, source, 0, size);
    ASSERT_FALSE(damaged.has_value());
    EXPECT_EQ(damaged.error().message, "display media digest mismatch");
}

TEST(SnapshotFileListing, ListsFilesInWalkOrderWithTheirBlocks) {
    ArchiveFile file(rich_archive());
    const ArchiveSummary summary = rich_summary(file.path);
    const Digest base = snapshot_of(summary.applications[0], SnapshotType::Base).identity;
    auto listing = snapshot_file_listing(file.path, base, quick_options(), true);
    ASSERT_TRUE(listing.has_value()) << listing.error().message;

    FixtureContent c;
    struct Expected {
        std::string path;
        // Points at bytes owned by the fixture content or by the local empty buffer, so both must
        // live as long as the expected table.
        const Bytes* bytes;
    };
    // A named object is needed here, since the table stores its address and a temporary would
    // leave that pointer dangling.
    const Bytes empty;
    const std::vector<Expected> expected = {{"exefs/main", &c.base_text},
                                            {"exefs/main.npdm", &c.npdm},
                                            {"romfs/data.bin", &c.shared_random},
                                            {"romfs/empty", &empty},
                                            {"romfs/notes.txt", &c.shared_text}};
    // An ASSERT and not an EXPECT, because the loop below indexes the listing by the expected
    // table's positions.
    ASSERT_EQ(listing->size(), expected.size());

    // The archive is opened a second time so that the blocks can be read straight from the offsets
    // the listing gives, without going through the index.
    auto archive_file = File::open(file.path, OpenMode::ReadOnly);
    ASSERT_TRUE(archive_file.has_value());
    auto source = FileArchiveSource::open(*archive_file);
    ASSERT_TRUE(source.has_value());
    ZstdDecoder decoder;
    // Both buffers are reused from block to block, so each decoded output must be appended to
    // joined before the next decode.
    Bytes frame, output;
    for (size_t i = 0; i < expected.size(); ++i) {
        const ListedFile& listed = (*listing)[i];
        EXPECT_EQ(listed.path, expected[i].path);
        EXPECT_EQ(listed.size, expected[i].bytes->size());
        EXPECT_EQ(listed.digest, sha256(*expected[i].bytes));
        // Holds for the empty file too: it must report a usable chunk size although it has no
        // content.
        EXPECT_TRUE(is_valid_chunk_size(listed.chunk_size));
        // The listed blocks decode back to the file's bytes.
        Bytes joined;
        for (const ListedBlock& block : listed.blocks) {
            // The record is rebuilt from the listed fields alone, which proves that a listing is
            // enough to locate, decode and check a file's blocks.
            StoredBlockRecord record;
            record.integrity_crcs = block.crcs;
            record.payload = PayloadRange{block.offset, block.stored_size, 0};
            record.stored_size = block.stored_size;
            record.logical_size = block.logical_size;
            record.codec = static_cast<BlockCodec>(block.codec);
            ASSERT_TRUE(
                decode_stored_block(*source, record, frame, output, decoder, quick_options()));
            // The checksums are compared with the decoded output, so they cover the logical bytes
            // and not the stored frame.
            EXPECT_TRUE(matches_crc32c_granules(record, output));
            joined.insert(joined.end(), output.begin(), output.end());
        }
        // For romfs/empty nothing is appended, and the comparison is between two empty buffers.
        EXPECT_EQ(joined, *expected[i].bytes) << listed.path;
    }

    Digest unknown{};
    unknown.fill(0x77);
    auto absent = snapshot_file_listing(file.path, unknown, quick_options(), false);
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().kind, WriterErrorKind::InvalidInput);
    // The wording differs from the "snapshot identity is absent" of the presentation and NACP
    // readers, though the error kind is the same.
    EXPECT_EQ(absent.error().message, "snapshot identity not present");
}

TEST(SnapshotFileListing, TreeOfDirectoriesOnlyIsEmpty) {
    // This archive still holds one application with a snapshot, so the identity is found and the
    // listing succeeds; directories simply produce no entries.
    ArchiveFile file(reader_testing::empty_archive());
    const ArchiveSummary summary = rich_summary(file.path);
    ASSERT_EQ(summary.applications.size(), 1u);
    auto listing = snapshot_file_listing(
        file.path, summary.applications[0].snapshots.at(0).identity, quick_options(), false);
    ASSERT_TRUE(listing.has_value()) << listing.error().message;
    EXPECT_TRUE(listing->empty());
}

TEST(ApplicationTrees, ListEachSourceResourceRootOfTheApplication) {
    ArchiveFile file(rich_archive());
    auto a = list_application_trees(file.path, quick_options(), 1, kAppA);
    ASSERT_TRUE(a.has_value()) << a.error().message;
    ASSERT_EQ(a->size(), 1u);
    // The names refer into the result held by a, so they are valid only while a lives.
    const auto& [kind, files] = (*a)[0];
    EXPECT_EQ(kind, 0u);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].path, "package.bin");
    EXPECT_EQ(files[0].size, 20000u);
    EXPECT_EQ(files[0].digest, sha256(random_bytes(20000, 13)));
    EXPECT_EQ(files[1].path, "ticket");
    auto b = list_application_trees(file.path, quick_options(), 2, kAppB);
    ASSERT_TRUE(b.has_value());
    ASSERT_EQ(b->size(), 1u);
    // The first member of each pair is the root's kind, 1 for this application against 0 for the
    // other.
    EXPECT_EQ((*b)[0].first, 1u);
    ASSERT_EQ((*b)[0].second.size(), 1u);
    EXPECT_EQ((*b)[0].second[0].path, "partition.hfs0");
    // The platform must match too.
    auto other = list_application_trees(file.path, quick_options(), 2, kAppA);
    // No match is a success with an empty list, unlike an unknown snapshot identity, which is an
    // error.
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(other->empty());
}

}  // namespace
}  // namespace ordwick
