// Extracting native snapshots: the written ExeFS/RomFS folders, the recorded
// ranges (each checked against the bytes it claims), Program inheritance and
// the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/checksum.h"
#include "native_snapshot_fixture.h"
#include "platform/fs.h"
#include "reader/archived_file_reader.h"
#include "restore/native_export.h"
#include "restore/native_extraction.h"
#include "restore/restoration_ranges.h"
#include "restore/snapshot_contents.h"
#include "writer_error_print.h"

namespace ordwick {
namespace {

using restore_testing::native_snapshot;
using restore_testing::NativeSnapshotArchive;
using restore_testing::NativeSnapshotSpec;
namespace fs = std::filesystem;

// Tests pick these files by position, so the order matters: kRomfs[1] is readme.txt, and
// program_offset takes 0 or 1. The sizes matter too. The first file spans several 16 KiB blocks,
// while the other two are smaller than one block.
const std::vector<fixture::RomfsFile> kRomfs = {
    {"data/level1.bin", fixture::pattern_bytes(100'000, 4)},
    {"readme.txt", fixture::pattern_bytes(700, 5)},
    {"data/sub/tiny.bin", fixture::pattern_bytes(3, 6)}};

// Several helpers build this set on their own, so the builder has to give the same bytes each
// time. An offset that program_offset finds in one build is used by damaged_base in another.
fixture::ContentSet base_with_romfs() {
    fixture::TitleSpec spec = fixture::base_title();
    spec.program->romfs = kRomfs;
    return fixture::build_content_set(spec);
}

WriterOptions options() {
    return NativeSnapshotArchive::writer_options();
}

// Nothing is counted as used yet, so the whole memory limit of the options is available.
// TransportBudgetIsAtLeastNotAbove passes its own pair to reach the limit exactly.
ExtractionBudget budget() {
    return {0, options().memory_limit};
}

// Reads `n` bytes at `start` of a stored file through the archive reader, so the recorded ranges
// are compared with what the archive holds and not with what the extraction reported. A failed
// seek or read is only an EXPECT: the function still returns `n` bytes.
Bytes read_archived(const NativeSnapshotArchive& a, uint32_t file, uint64_t start, uint64_t n) {
    NativeArchiveReader reader =
        open_archived_file_reader(a.file(), a.index(), file, options()).value();
    EXPECT_TRUE(reader.seek(SeekFrom::start(start)));
    Bytes out(n);
    EXPECT_TRUE(read_exact(reader, out));
    return out;
}

// Every recorded range equals what its kind derives from the written folder.
void expect_ranges_hold(const NativeSnapshotArchive& a, const std::string& folder,
                        const std::vector<RestorationRange>& ranges) {
    // Range paths are relative to the export folder, so each is joined to `folder`. The trace
    // names the path in a failure, as the loop covers many files.
    for (const RestorationRange& r : ranges) {
        SCOPED_TRACE(r.path);
        const Bytes stored = read_archived(a, r.file_index, r.start, r.length);
        const Bytes file = testing::read_file_bytes(folder + "/" + r.path);
        Bytes expected;
        // A zero block size marks a plain range: the archived bytes are the file's own bytes from
        // file_offset on. An ASSERT in here ends only this helper, and the calling test goes on.
        if (r.hash_block_size == 0) {
            ASSERT_LE(r.file_offset + r.length, file.size());
            expected.assign(file.begin() + static_cast<ptrdiff_t>(r.file_offset),
                            file.begin() + static_cast<ptrdiff_t>(r.file_offset + r.length));
        } else {
            // A derived range holds digests of file blocks instead of file bytes. Digests are
            // gathered until they cover the skipped part and the length: with hash_skip 40 and
            // length 50 the loop stops after three digests, 96 bytes, the first count to reach 90.
            for (uint64_t at = r.file_offset; expected.size() < r.hash_skip + r.length;
                 at += r.hash_block_size) {
                // Each digest must cover a whole block of the written file. A range that claims
                // one over a short tail fails here, before subspan is asked for bytes past the
                // end.
                ASSERT_LE(at + r.hash_block_size, file.size());
                const Digest d = sha256(ByteSpan(file).subspan(at, r.hash_block_size));
                expected.insert(expected.end(), d.begin(), d.end());
            }
            // A range may begin and end inside a digest. In the example above, the first 40 of the
            // 96 bytes go, and resize cuts the remaining 56 to 50.
            expected.erase(expected.begin(), expected.begin() + r.hash_skip);
            expected.resize(r.length);
        }
        EXPECT_EQ(stored, expected);
    }
}

TEST(NativeExtraction, WritesExefsAndRomfsAndRecordsRangesThatHold) {
    const fixture::ContentSet set = base_with_romfs();
    NativeSnapshotArchive archive({native_snapshot(set)});
    const std::string out = archive.scratch("out");
    // The export finds the snapshot by identity in the archive at this path, and the folder it
    // writes is the reference for the ranges recorded below.
    auto exported = export_snapshot_tree(archive.path(), archive.row(0).identity, out, options());
    ASSERT_TRUE(exported) << exported.error().message;
    for (const fixture::RomfsFile& f : kRomfs)
        EXPECT_EQ(testing::read_file_bytes(out + "/romfs/" + f.path), f.data) << f.path;
    EXPECT_TRUE(fs::is_regular_file(out + "/exefs/main"));
    EXPECT_TRUE(fs::is_regular_file(out + "/exefs/main.npdm"));

    // The same snapshot is processed a second time with an empty output path, only to record
    // ranges. These must describe the folder that the export above wrote.
    auto ranges = extract_native_snapshot(archive.path(), archive.index(), archive.row(0), "",
                                          budget(), options(), ExtractionMode::RecordRanges, {});
    ASSERT_TRUE(ranges) << ranges.error().message;
    expect_ranges_hold(archive, out, *ranges);
    size_t derived = 0, exefs = 0;
    for (const RestorationRange& r : *ranges) {
        // The comparison adds 0 or 1, so this counts the derived records. The test needs at least
        // one, or the digest branch of expect_ranges_hold would go unused.
        derived += r.hash_block_size != 0;
        exefs += r.path.starts_with("exefs/");
        if (r.path == "romfs/data/sub/tiny.bin") {  // smaller than a block: plain only
            EXPECT_EQ(r.hash_block_size, 0u);
        }
    }
    EXPECT_GE(derived, 1u);
    // Plain and derived records are counted together, so main and main.npdm give one record each
    // and neither is split.
    EXPECT_EQ(exefs, 2u);
    // The 100,000-byte file holds at least five whole 16 KiB blocks, whose digests
    // are stored contiguously: one derived record for all of them.
    auto digest_records = std::count_if(ranges->begin(), ranges->end(), [](const auto& r) {
        // Wherever the file begins, at most 16,383 bytes come before the first block boundary.
        // That leaves 83,617 bytes, which hold five blocks of 16,384. Their digests take 160
        // adjacent bytes and have to be merged into one record.
        return r.path == "romfs/data/level1.bin" && r.hash_block_size != 0;
    });
    EXPECT_EQ(digest_records, 1);
}

// The romfs folder has to be absent, not just empty, when the Program has no such section.
TEST(NativeExtraction, ProgramWithoutRomfsGivesExefsOnly) {
    const fixture::ContentSet set = fixture::build_content_set(fixture::base_title());
    NativeSnapshotArchive archive({native_snapshot(set)});
    const std::string out = archive.scratch("out");
    ASSERT_TRUE(export_snapshot_tree(archive.path(), archive.row(0).identity, out, options()));
    EXPECT_TRUE(fs::is_directory(out + "/exefs"));
    EXPECT_FALSE(fs::exists(out + "/romfs"));
    auto ranges = extract_native_snapshot(archive.path(), archive.index(), archive.row(0), "",
                                          budget(), options(), ExtractionMode::RecordRanges, {});
    ASSERT_TRUE(ranges);
    // Without this check an empty list would pass, since neither the loop below nor
    // expect_ranges_hold would look at anything.
    ASSERT_FALSE(ranges->empty());
    for (const RestorationRange& r : *ranges)
        EXPECT_TRUE(r.path.starts_with("exefs/")) << r.path;
    expect_ranges_hold(archive, out, *ranges);
}

TEST(NativeExtraction, UpdateWithoutProgramInheritsTheBaseProgram) {
    const fixture::ContentSet base = base_with_romfs();
    fixture::TitleSpec update_spec = fixture::update_title();
    // With its Program removed, the update has no ExeFS or RomFS of its own and depends on the
    // base for both.
    update_spec.program.reset();
    const fixture::ContentSet update = fixture::build_content_set(update_spec);
    // The rows follow this order: row 0 is the base and row 1 the update. native_snapshot adds the
    // dependency because the type is Update.
    NativeSnapshotArchive archive(
        {native_snapshot(base), native_snapshot(update, SnapshotType::Update, 65536)});
    auto contents = resolve_snapshot_contents(archive.path(), archive.index(), archive.row(1),
                                              budget(), options());
    ASSERT_TRUE(contents) << contents.error().message;
    // The holder is the snapshot whose Program is used, here the base although the update was
    // asked for.
    EXPECT_EQ(contents->holder->identity, archive.row(0).identity);

    const std::string out = archive.scratch("update");
    ASSERT_TRUE(export_snapshot_tree(archive.path(), archive.row(1).identity, out, options()));
    // The update's set holds no such file, so these bytes can only have come through the
    // dependency.
    EXPECT_EQ(testing::read_file_bytes(out + "/romfs/readme.txt"), kRomfs[1].data);

    // A dependency that leads back to the update itself is a cycle.
    ArchiveIndex& looped = archive.mutable_index();
    // Only the index in memory changes, while the archive on disk keeps its valid dependency. The
    // resolver therefore has to follow the index it is given, and must stop with an error instead
    // of going round forever.
    looped.snapshots[1].dependencies.at(0).target_snapshot_identity = looped.snapshots[1].identity;
    auto cycle =
        resolve_snapshot_contents(archive.path(), looped, looped.snapshots[1], budget(), options());
    EXPECT_EQ(cycle.error(), integrity_error("native Program inheritance cycle"));
    // The base is still in the index under the same application, but without a dependency the
    // resolver must not pick it by itself.
    looped.snapshots[1].dependencies.clear();
    auto orphan =
        resolve_snapshot_contents(archive.path(), looped, looped.snapshots[1], budget(), options());
    EXPECT_EQ(orphan.error(),
              integrity_error("inherited Program requires its exact base snapshot"));
}

TEST(NativeExtraction, DlcExtractsItsDataRomfsWithoutExefs) {
    const fixture::ContentSet dlc = fixture::build_content_set(fixture::dlc_title());
    // native_snapshot drops the Program ID for a DLC, so the extraction has to find the RomFS
    // without a Program to lead it there.
    NativeSnapshotArchive archive({native_snapshot(dlc, SnapshotType::Dlc, 0)});
    const std::string out = archive.scratch("dlc");
    auto exported = export_snapshot_tree(archive.path(), archive.row(0).identity, out, options());
    ASSERT_TRUE(exported) << exported.error().message;
    EXPECT_TRUE(fs::is_directory(out + "/romfs"));
    EXPECT_FALSE(fs::exists(out + "/exefs"));
}

TEST(NativeExtraction, TransportBudgetIsAtLeastNotAbove) {
    const fixture::ContentSet set = base_with_romfs();
    NativeSnapshotArchive archive({native_snapshot(set)});
    const uint64_t estimate = extraction_transport_estimate(archive.index());
    // With 100 already counted, the estimate brings the total exactly to the limit, and that is
    // refused. The total has to stay below the limit, as reaching it already counts as too much.
    auto at_limit =
        extract_native_snapshot(archive.path(), archive.index(), archive.row(0), "",
                                {100, 100 + estimate}, options(), ExtractionMode::RecordRanges, {});
    EXPECT_EQ(at_limit.error(),
              resource_limit_error("native extraction transport exceeds memory budget"));
}

TEST(NativeExtraction, FailedExportLeavesNoFolder) {
    const fixture::ContentSet set = base_with_romfs();
    NativeSnapshotArchive archive({native_snapshot(set)});
    const std::string out = archive.scratch("out");
    // The token is set before the call, so the export meets the cancellation at its first check
    // and the outcome does not depend on timing.
    WriterOptions cancelled = options();
    cancelled.cancel = new_cancel_token();
    // Cancellation after validation: the folder is created and removed again.
    set_cancelled(cancelled.cancel);
    auto result = export_snapshot_tree(archive.path(), archive.row(0).identity, out, cancelled);
    EXPECT_EQ(result.error().kind, WriterErrorKind::Cancelled);
    EXPECT_FALSE(fs::exists(out));

    // An identity that no snapshot has is reported as bad input, and no folder is left behind
    // either.
    auto absent = export_snapshot_tree(archive.path(), Digest{}, out, options());
    EXPECT_EQ(absent.error(), invalid_input_error("snapshot identity is absent"));
    EXPECT_FALSE(fs::exists(out));

    // An existing destination is never written into.
    fs::create_directory(out);
    // The clean-up after a failure must not touch a folder the export did not create. is_empty
    // throws if `out` is gone, so the last check also shows that the folder survived.
    auto existing = export_snapshot_tree(archive.path(), archive.row(0).identity, out, options());
    EXPECT_EQ(existing.error().kind, WriterErrorKind::Io);
    EXPECT_TRUE(fs::is_empty(out));
}

// The base with one byte of its Program NCA flipped at each of `at` (offsets
// in the NCA).
fixture::ContentSet damaged_base(const std::vector<size_t>& at) {
    // Only the data changes. The content IDs and hashes stay as built, so the damage shows up as a
    // mismatch. An offset listed twice would cancel itself out, as the flip is an XOR.
    fixture::ContentSet set = base_with_romfs();
    for (fixture::ContentUnit& unit : set.units) {
        if (unit.type != NcaContentType::Program)
            continue;
        // at() throws for an offset past the end, so a failed search in program_offset cannot pass
        // as harmless damage.
        for (size_t offset : at)
            unit.data.at(offset) ^= 0x40;
    }
    return set;
}

// Where `piece` of RomFS file `file` lies in the Program NCA.
size_t program_offset(size_t file, size_t piece) {
    const fixture::ContentSet set = base_with_romfs();
    const Bytes& nca = set.find(NcaContentType::Program)->data;
    // The 64 bytes must lie inside the file: for readme.txt, 600 + 64 = 664 of 700. The search
    // compares plain bytes, so it relies on the built NCA holding its RomFS unencrypted, and it
    // takes the first match.
    const ByteSpan needle = ByteSpan(kRomfs[file].data).subspan(piece, 64);
    auto it = std::search(nca.begin(), nca.end(), needle.begin(), needle.end());
    EXPECT_NE(it, nca.end());
    return static_cast<size_t>(it - nca.begin());
}

// The data level is verified while the files are copied, by the copy itself
// or by a second thread reading ahead of it: a damaged block fails the export
// with the first damaged block in level order, whichever the copy met first,
// and leaves no folder.
TEST(NativeExtraction, DamagedRomfsDataFailsWithItsFirstBlock) {
    // Two places more than a 16 KiB block apart, in different RomFS files.
    const size_t first = program_offset(0, 20'000);
    const size_t second = program_offset(1, 600);
    // One worker and four, so that the result is shown not to depend on how many threads share the
    // checking.
    for (uint32_t workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        // Each call builds a fresh archive with the given damage, checks that no folder remains
        // and hands back the status, so the three outcomes can be compared.
        auto export_of = [&](const std::vector<size_t>& at) -> Status {
            NativeSnapshotArchive archive({native_snapshot(damaged_base(at))});
            const std::string out = archive.scratch("out");
            WriterOptions run = options();
            run.workers = workers;
            Status done = export_snapshot_tree(archive.path(), archive.row(0).identity, out, run);
            EXPECT_FALSE(fs::exists(out));
            return done;
        };
        // Sorting by offset avoids assuming which RomFS file comes first in the NCA. `low` is the
        // damage nearer the start.
        const Status low = export_of({std::min(first, second)});
        const Status high = export_of({std::max(first, second)});
        const Status both = export_of({first, second});
        ASSERT_FALSE(low);
        ASSERT_FALSE(high);
        ASSERT_FALSE(both);
        EXPECT_EQ(low.error().kind, WriterErrorKind::Integrity);
        EXPECT_TRUE(low.error().message.starts_with("IVFC level ")) << low.error().message;
        EXPECT_TRUE(low.error().message.ends_with(" hash mismatch")) << low.error().message;
        // The two messages must differ, or the comparison below would not show which block was
        // reported.
        EXPECT_NE(low.error().message, high.error().message);
        // With both blocks damaged, kind and message must equal those of the lower block alone,
        // even if a thread met the higher one first.
        EXPECT_EQ(both.error(), low.error());
    }
}

TEST(NativeExtraction, IncompleteBaseIsPreservedAsItsNcas) {
    fixture::TitleSpec spec = fixture::base_title();
    // The fault makes the content incomplete, and clearing build_id below marks the snapshot the
    // same way in the archive. Such a base cannot be extracted to ExeFS and RomFS, so its files
    // are kept whole.
    spec.faults.sparse_dspf = true;
    const fixture::ContentSet set = fixture::build_content_set(spec);
    NativeSnapshotSpec snapshot = native_snapshot(set);
    snapshot.build_id = false;
    NativeSnapshotArchive archive({snapshot});
    const std::string out = archive.scratch("base");
    auto exported = export_snapshot_tree(archive.path(), archive.row(0).identity, out, options());
    ASSERT_TRUE(exported) << exported.error().message;
    // The NCA files lie directly in the output folder, with no exefs or romfs folder above them.
    for (const fixture::NamedFile& f : set.files())
        EXPECT_EQ(testing::read_file_bytes(out + "/" + f.name), f.data) << f.name;
    auto ranges = extract_native_snapshot(archive.path(), archive.index(), archive.row(0), "",
                                          budget(), options(), ExtractionMode::RecordRanges, {});
    ASSERT_TRUE(ranges);
    // One range per file, each starting at the first byte of its stored file, because the files
    // are copied unchanged.
    ASSERT_EQ(ranges->size(), set.files().size());
    for (const RestorationRange& r : *ranges)
        EXPECT_EQ(r.start, 0u);
    expect_ranges_hold(archive, out, *ranges);
}

// The notes of a written extraction reach the sink the caller hands in, and
// recording ranges writes none.
TEST(NativeExtraction, NotesGoToTheGivenSink) {
    fixture::TitleSpec incomplete = fixture::base_title();
    incomplete.faults.sparse_dspf = true;
    // Each case pairs a snapshot with the one note its export gives: a complete base without
    // RomFS, and a base that needs its update.
    const struct {
        fixture::TitleSpec spec;
        bool build_id;
        const char* note;
    } cases[] = {
        {fixture::base_title(), true,
         "Native Program NCA has no RomFS section; exporting its verified ExeFS only."},
        {incomplete, false,
         "This base requires its update. Preserving the base as NCA files; the update is "
         "extracted as playable ExeFS/RomFS."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        NativeSnapshotSpec snapshot = native_snapshot(fixture::build_content_set(c.spec));
        snapshot.build_id = c.build_id;
        NativeSnapshotArchive archive({snapshot});
        std::vector<std::string> notes;
        // The note arrives as a view, so it is copied into a string that stays valid after the
        // call.
        const ExtractionNotes sink = [&](std::string_view note) { notes.emplace_back(note); };
        ASSERT_TRUE(export_snapshot_tree(archive.path(), archive.row(0).identity,
                                         archive.scratch("out"), options(), nullptr, sink));
        // Comparing the whole list also catches a note that is sent twice.
        EXPECT_EQ(notes, std::vector<std::string>{c.note});
        // Emptied so that the check below sees only what the recording run sends.
        notes.clear();
        ASSERT_TRUE(extract_native_snapshot(archive.path(), archive.index(), archive.row(0), "",
                                            budget(), options(), ExtractionMode::RecordRanges, {},
                                            nullptr, sink));
        EXPECT_TRUE(notes.empty());
    }
}

TEST(NativeExtraction, RawExportCopiesTheStoredNcas) {
    const fixture::ContentSet set = base_with_romfs();
    NativeSnapshotArchive archive({native_snapshot(set)});
    const std::string out = archive.scratch("raw");
    // This base is complete and would normally be extracted, yet the raw export gives the NCA
    // files themselves.
    ASSERT_TRUE(export_snapshot_ncas(archive.path(), archive.row(0).identity, out, options()));
    for (const fixture::NamedFile& f : set.files())
        EXPECT_EQ(testing::read_file_bytes(out + "/" + f.name), f.data) << f.name;
}

TEST(NativeExtraction, ExefsAloneFromTheVerifiedProgram) {
    const fixture::ContentSet set = base_with_romfs();
    NativeSnapshotArchive archive({native_snapshot(set)});
    const std::string out = archive.scratch("exefs");
    auto done = extract_exefs(archive.path(), archive.row(0).identity, out, options());
    ASSERT_TRUE(done) << done.error().message;
    // extract_exefs writes straight into the given folder, without the exefs/ level that
    // export_snapshot_tree adds.
    EXPECT_TRUE(fs::is_regular_file(out + "/main"));
    EXPECT_TRUE(fs::is_regular_file(out + "/main.npdm"));

    // A damaged ExeFS, and a Program with no PartitionFS section at all.
    fixture::TitleSpec flipped = fixture::base_title();
    flipped.faults.program_hash = fixture::HashFault::FlipData;
    fixture::TitleSpec without_partition = fixture::base_title();
    without_partition.program->with_exefs = false;
    // Damaged data and a missing section must both end as integrity errors with no folder left, so
    // a caller can handle them alike.
    for (const fixture::TitleSpec& broken : {flipped, without_partition}) {
        NativeSnapshotArchive faulty({native_snapshot(fixture::build_content_set(broken))});
        const std::string out2 = faulty.scratch("exefs");
        auto refused = extract_exefs(faulty.path(), faulty.row(0).identity, out2, options());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, WriterErrorKind::Integrity) << refused.error().message;
        EXPECT_FALSE(fs::exists(out2));
    }
}

}  // namespace
}  // namespace ordwick

namespace ordwick {
namespace {

TEST(CollectRestorationRanges, PrefixesFoldersAndNormalisesPerFile) {
    const fixture::ContentSet set = base_with_romfs();
    NativeSnapshotArchive archive({native_snapshot(set)});
    // Each entry pairs a snapshot's identity with the folder it was extracted to, which becomes
    // the prefix of its range paths.
    const std::vector<ExtractedSnapshot> list = {{archive.row(0).identity, "base"}};
    auto map =
        collect_restoration_ranges(archive.path(), archive.index(), list, budget(), options());
    ASSERT_TRUE(map) << map.error().message;
    // The map has one entry per archived file that ranges point into.
    ASSERT_EQ(map->size(), 1u);  // everything lies in the Program NCA
    const auto& ranges = map->begin()->second;
    for (size_t i = 0; i < ranges.size(); ++i) {
        EXPECT_TRUE(ranges[i].path.starts_with("base/")) << ranges[i].path;
        if (i > 0) {
            // Ranges are sorted by start and may touch but not overlap: after one at 100 of length
            // 50, the next starts at 150 or later.
            EXPECT_LE(ranges[i - 1].start + ranges[i - 1].length, ranges[i].start);
        }
    }

    // An unknown snapshot is an integrity error here, whereas export_snapshot_tree calls it
    // invalid input.
    const std::vector<ExtractedSnapshot> absent = {{Digest{}, "x"}};
    EXPECT_EQ(
        collect_restoration_ranges(archive.path(), archive.index(), absent, budget(), options())
            .error(),
        integrity_error("restoration snapshot absent"));
    WriterOptions tight = options();
    // Only the options are cut, to 600 bytes. The budget argument keeps the full limit, so the
    // refusal comes from the size of the range list and not from the transport check.
    tight.memory_limit = 3 * 200;
    auto refused = collect_restoration_ranges(archive.path(), archive.index(), list,
                                              {0, options().memory_limit}, tight);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("restoration ranges exceed memory budget ("))
        << refused.error().message;
}

}  // namespace
}  // namespace ordwick
