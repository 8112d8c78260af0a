// Tests of the native export: stored trees written into folders, raw and tree
// exports of whole snapshots, the Program's verified ExeFS and byte ranges of
// stored files.
#include "native/native_export.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "../restore/writer_error_print.h"
#include "export_archive_fixture.h"
#include "support/console_builder.h"

namespace ordwick {
namespace {

namespace fs = std::filesystem;
using export_testing::ExportArchive;
using export_testing::file_bytes;
using write_testing::file_of;

// The two contents differ in size and seed, so an export that swapped the files would fail the
// byte comparisons.
const Bytes kBig = write_testing::random_bytes(150'000, 11);
const Bytes kSmall = write_testing::text_bytes(300, 12);

// Besides two files with data, the tree has an empty directory and a file of zero bytes. An export
// that only followed file data would lose both, which is why the listing checks name them.
InputTree imported_tree() {
    InputTree exefs;
    exefs.push_back(file_of("main", kSmall));
    exefs.push_back(file_of("main.npdm", kBig));
    InputTree romfs;
    romfs.push_back(directory_entry("empty", {}));
    romfs.push_back(file_of("z.bin", {}));
    InputTree tree;
    tree.push_back(directory_entry("exefs", std::move(exefs)));
    tree.push_back(directory_entry("romfs", std::move(romfs)));
    return tree;
}

// The contents are plain generated bytes, not parseable NCAs. That is enough for a raw export,
// which copies stored bytes, and for a tree export whose extraction is replaced by a stub. Tests
// that read inside an NCA use ProgramArchive instead.
InputTree nca_tree() {
    InputTree tree;
    tree.push_back(file_of("0123.nca", kBig));
    tree.push_back(file_of("4567.cnmt.nca", kSmall));
    return tree;
}

// Lists directories as well as files, as paths relative to the root, so an empty directory or a
// leftover shows up in a comparison. The sort is needed because recursive iteration has no defined
// order.
std::vector<std::string> listing(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        out.push_back(fs::relative(entry.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ExportSnapshot, ImportedTreeIsWrittenWithItsDirectoriesAndEmptyFiles) {
    ExportArchive archive(imported_tree());
    WriterOptions options = export_testing::quick_options();
    const std::string out = archive.out("tree");
    // The services are left empty: a snapshot that already holds an extracted tree is written
    // without calling the native extraction.
    ASSERT_TRUE(export_snapshot_tree(archive.path(), archive.identity(), out, options, {}));
    EXPECT_EQ(listing(out), (std::vector<std::string>{"exefs", "exefs/main", "exefs/main.npdm",
                                                      "romfs", "romfs/empty", "romfs/z.bin"}));
    EXPECT_EQ(file_bytes(out + "/exefs/main.npdm"), kBig);
    EXPECT_EQ(file_bytes(out + "/exefs/main"), kSmall);
    EXPECT_TRUE(file_bytes(out + "/romfs/z.bin").empty());
    // Progress counts content bytes only: 150,000 + 300 = 150,300. The directories and the empty
    // file add nothing, and done must reach the total exactly.
    EXPECT_EQ(options.progress->total.load(), kBig.size() + kSmall.size());
    EXPECT_EQ(options.progress->done.load(), kBig.size() + kSmall.size());
}

TEST(ExportSnapshot, RawExportOfAnImportedTreeIsRefusedBeforeAnythingIsMade) {
    ExportArchive archive(imported_tree());
    const std::string out = archive.out("raw");
    // The refusal depends on what the snapshot holds, so it can be decided from the archive alone.
    // The check below that the folder does not exist shows that nothing was left at the
    // destination.
    auto done = export_snapshot_ncas(archive.path(), archive.identity(), out,
                                     export_testing::quick_options());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(),
              invalid_input_error("snapshot contains an extracted tree, not raw NCAs"));
    EXPECT_FALSE(fs::exists(out));
}

TEST(ExportSnapshot, RawExportOfANativeSnapshotWritesItsNcaFiles) {
    // The native flag is what separates this snapshot from the imported one above; the same raw
    // export call is refused there and accepted here.
    ExportArchive archive(nca_tree(), {.native = true});
    const std::string out = archive.out("raw");
    ASSERT_TRUE(export_snapshot_ncas(archive.path(), archive.identity(), out,
                                     export_testing::quick_options()));
    EXPECT_EQ(listing(out), (std::vector<std::string>{"0123.nca", "4567.cnmt.nca"}));
    EXPECT_EQ(file_bytes(out + "/0123.nca"), kBig);
}

TEST(ExportSnapshot, NativeTreeGoesThroughTheExtractionAndIsRemovedOnFailure) {
    ExportArchive archive(nca_tree(), {.native = true});
    const std::string out = archive.out("tree");
    // Starts at the mode the test does not expect. If the stub were never called, the later
    // comparison with WriteFiles would fail instead of passing by accident.
    ExtractionMode seen_mode = ExtractionMode::RecordRanges;
    NativeExportServices services;
    // The stub stands in for the real extraction. It checks what the export hands over, leaves
    // partial output behind and then fails, so the test covers the cleanup as well as the call.
    services.extract_native_snapshot =
        [&](const std::string&, const ArchiveIndex&, const SnapshotRow& row,
            const std::string& folder, const ExtractionBudget& budget, const WriterOptions& options,
            ExtractionMode mode, std::vector<RestorationRange>&) -> Status {
        seen_mode = mode;
        EXPECT_EQ(row.identity, archive.identity());
        // The extraction receives a budget with nothing charged yet, and its limit is the memory
        // limit of the caller's options.
        EXPECT_EQ(budget.used, 0u);
        EXPECT_EQ(budget.limit, options.memory_limit);
        // create_directory makes only the last path component and throws if the parent is absent,
        // so the export must have created the destination folder before it calls the service. This
        // subfolder is the partial output that has to be gone afterwards.
        fs::create_directory(folder + "/exefs");
        return fail(WriterErrorKind::Integrity, "romfs broken");
    };
    auto done = export_snapshot_tree(archive.path(), archive.identity(), out,
                                     export_testing::quick_options(), services);
    ASSERT_FALSE(done);
    // The service's error reaches the caller unchanged, in kind and in text.
    EXPECT_EQ(done.error(), integrity_error("romfs broken"));
    EXPECT_EQ(seen_mode, ExtractionMode::WriteFiles);
    EXPECT_FALSE(fs::exists(out));
}

TEST(ExportSnapshot, ExistingFolderUnknownIdentityAndCancellation) {
    ExportArchive archive(imported_tree());
    const std::string out = archive.out("existing");
    fs::create_directory(out);
    // The file marks the folder as someone else's. Cleanup after a failure may remove only a
    // folder the export made itself, so this file must survive the refusal with its bytes intact.
    testing::write_file_bytes(out + "/keep", kSmall);
    auto exists = export_snapshot_tree(archive.path(), archive.identity(), out,
                                       export_testing::quick_options(), {});
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().kind, WriterErrorKind::Io);
    EXPECT_EQ(file_bytes(out + "/keep"), kSmall);

    Digest other = archive.identity();
    // Flipping one bit gives a well-formed digest that differs from the archive's only snapshot
    // identity, so the lookup has to compare the whole value.
    other[0] ^= 1;
    auto absent = export_snapshot_tree(archive.path(), other, archive.out("x"),
                                       export_testing::quick_options(), {});
    EXPECT_EQ(absent.error(), invalid_input_error("snapshot identity is absent"));
    EXPECT_FALSE(fs::exists(archive.out("x")));

    WriterOptions cancelled = export_testing::quick_options();
    // The token is set before the export starts, so the call must notice it without any outside
    // timing. The destination must not exist afterwards.
    set_cancelled(cancelled.cancel);
    auto stopped =
        export_snapshot_tree(archive.path(), archive.identity(), archive.out("y"), cancelled, {});
    EXPECT_EQ(stopped.error().kind, WriterErrorKind::Cancelled);
    EXPECT_FALSE(fs::exists(archive.out("y")));
}

TEST(ExportSnapshot, UnsafeStoredNamesAreRefused) {
    InputTree tree;
    // "aux" is a reserved device name on Windows. The archive can store it, so the name has to be
    // checked at export, and the test expects the refusal on every platform.
    tree.push_back(file_of("aux", kSmall));
    ExportArchive archive(std::move(tree));
    const std::string out = archive.out("tree");
    auto done = export_snapshot_tree(archive.path(), archive.identity(), out,
                                     export_testing::quick_options(), {});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), invalid_input_error("Windows reserved path component"));
    EXPECT_FALSE(fs::exists(out));
}

// ---- ExeFS --------------------------------------------------------------------

struct ProgramArchive {
    // Must stay declared before program: members are initialised in declaration order, and program
    // is found by searching this set.
    fixture::ContentSet set;
    // Points at a unit held by set and does not own it, so it is usable only while set is alive
    // and its units stay in place.
    const fixture::ContentUnit* program;
    std::unique_ptr<ExportArchive> archive;

    // Builds the title's content set and stores every unit at the root of one native snapshot
    // under its own name. A test passes a changed TitleSpec to get a damaged or incomplete
    // Program.
    explicit ProgramArchive(fixture::TitleSpec spec = fixture::base_title())
        : set(fixture::build_content_set(spec)), program(set.find(NcaContentType::Program)) {
        InputTree tree;
        for (const fixture::ContentUnit& unit : set.units)
            tree.push_back(file_of(unit.name, unit.data));
        archive = std::make_unique<ExportArchive>(std::move(tree),
                                                  export_testing::SnapshotSpec{.native = true});
    }
    // Finds the Program by name in the snapshot's root directory and returns the entry's target,
    // the file index that verify_program_exefs reports. It throws when the name is absent, since
    // any returned number, 0 included, could be taken for a real index.
    uint32_t program_index() const {
        const SnapshotRow& row = archive->index().snapshots.at(0);
        for (const EntryRow& entry : archive->index().manifest.directories.at(row.root_directory))
            if (entry.name == program->name)
                return entry.target;
        throw std::runtime_error("no Program NCA");
    }
    // Supplies a resolver that ignores its arguments and always answers with the Program's index,
    // so these tests exercise the ExeFS code without the real resolution. The index is captured by
    // value, so the services do not depend on this object afterwards.
    NativeExportServices services() const {
        NativeExportServices s;
        const uint32_t index = program_index();
        s.resolve_snapshot_contents = [index](auto&&...) -> Result<uint32_t> { return index; };
        return s;
    }
};

TEST(ExtractExefs, NativeSnapshotWritesEveryPartitionEntry) {
    ProgramArchive p;
    const std::string out = p.archive->out("exefs");
    WriterOptions options = export_testing::quick_options();
    ASSERT_TRUE(
        extract_exefs(p.archive->path(), p.archive->identity(), out, options, p.services()));
    EXPECT_EQ(listing(out), (std::vector<std::string>{"main", "main.npdm"}));
    // The fixture puts a default NSO in the partition, so building the same spec again gives the
    // expected bytes.
    EXPECT_EQ(file_bytes(out + "/main"), fixture::build_nso(fixture::NsoSpec{}));
    // Only equality is checked, not a byte count, because the total depends on how large the
    // fixture makes the partition entries.
    EXPECT_EQ(options.progress->done.load(), options.progress->total.load());
}

TEST(ExtractExefs, ImportedTreeWritesItsStoredExefsFolder) {
    ExportArchive archive(imported_tree());
    const std::string out = archive.out("exefs");
    // No resolver is given: an imported tree has no Program NCA to look up, and its stored exefs
    // folder is copied instead. The listing has no "exefs/" prefix because the folder's entries
    // land directly in the destination.
    ASSERT_TRUE(extract_exefs(archive.path(), archive.identity(), out,
                              export_testing::quick_options(), {}));
    EXPECT_EQ(listing(out), (std::vector<std::string>{"main", "main.npdm"}));
    EXPECT_EQ(file_bytes(out + "/main.npdm"), kBig);
}

TEST(ExtractExefs, RefusalsAndHashFailuresLeaveNoFolder) {
    // The tree does contain an exefs folder, so the refusal rests on the snapshot type and not on
    // missing files.
    ExportArchive dlc(imported_tree(), {.type = SnapshotType::Dlc});
    auto refused = extract_exefs(dlc.path(), dlc.identity(), dlc.out("e"),
                                 export_testing::quick_options(), {});
    EXPECT_EQ(refused.error(), invalid_input_error("DLC does not have an ExeFS to extract"));
    EXPECT_FALSE(fs::exists(dlc.out("e")));

    fixture::TitleSpec damaged = fixture::base_title();
    // The damage is made before the archive is built, so the archive stores the faulty bytes as
    // its ordinary content. The mismatch shows only when the Program's own hashes are checked.
    damaged.faults.program_hash = fixture::HashFault::FlipData;
    ProgramArchive p(damaged);
    const std::string out = p.archive->out("exefs");
    auto done = extract_exefs(p.archive->path(), p.archive->identity(), out,
                              export_testing::quick_options(), p.services());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, WriterErrorKind::Integrity);
    // The prefix tells this failure apart from other integrity errors; the rest of the message is
    // left open.
    EXPECT_TRUE(done.error().message.starts_with("Program ExeFS")) << done.error().message;
    EXPECT_FALSE(fs::exists(out));
}

TEST(VerifyProgramExefs, NeedsANativeContentKeyAndAMain) {
    ExportArchive imported(imported_tree());
    File file = File::open(imported.path(), OpenMode::ReadOnly).value();
    WriterOptions options = export_testing::quick_options();
    // The resolver would succeed with index 0, so the refusal must come from the snapshot itself.
    // This tree has a stored exefs folder, which extract_exefs accepts, but the verification works
    // on a Program NCA only.
    auto none = verify_program_exefs(imported.path(), file, imported.index(),
                                     imported.index().snapshots[0], {0, options.memory_limit},
                                     options, [](auto&&...) -> Result<uint32_t> { return 0; });
    EXPECT_EQ(none.error(), invalid_input_error("the snapshot has no ExeFS"));

    fixture::TitleSpec without_main = fixture::base_title();
    // The optional is given a value first, because with_main is then set through it and accessing
    // an empty optional is undefined.
    without_main.program = fixture::ProgramContent{};
    without_main.program->with_main = false;
    ProgramArchive p(without_main);
    File program_file = File::open(p.archive->path(), OpenMode::ReadOnly).value();
    auto missing = verify_program_exefs(p.archive->path(), program_file, p.archive->index(),
                                        p.archive->index().snapshots[0], {0, options.memory_limit},
                                        options, p.services().resolve_snapshot_contents);
    EXPECT_EQ(missing.error(), invalid_input_error("the Program NCA has no complete ExeFS"));

    ProgramArchive good;
    File good_file = File::open(good.archive->path(), OpenMode::ReadOnly).value();
    auto exefs = verify_program_exefs(good.archive->path(), good_file, good.archive->index(),
                                      good.archive->index().snapshots[0], {0, options.memory_limit},
                                      options, good.services().resolve_snapshot_contents);
    ASSERT_TRUE(exefs) << exefs.error().message;
    // The reported index must be the one the resolver returned, which ties the entries to the
    // stored file their offsets refer to.
    EXPECT_EQ(exefs->program_file_index, good.program_index());
    ASSERT_EQ(exefs->entries.size(), 2u);
    EXPECT_EQ(exefs->entries[0].name, "main");
    const Bytes main = fixture::build_nso(fixture::NsoSpec{});
    EXPECT_EQ(exefs->entries[0].size, main.size());
    // An entry's offset counts from the start of the Program NCA file, not from the partition. The
    // comparison reads main straight out of the NCA at that offset, so a wrong base would give
    // different bytes.
    EXPECT_TRUE(std::equal(
        main.begin(), main.end(),
        good.program->data.begin() + static_cast<std::ptrdiff_t>(exefs->entries[0].offset)));
}

// ---- Byte ranges of stored files ------------------------------------------------

TEST(ReadSnapshotFile, RangesAndPaths) {
    ExportArchive archive(imported_tree());
    const WriterOptions options = export_testing::quick_options();
    Bytes tail(100);
    // The last range that fits: offset 149,900 plus 100 bytes ends exactly at 150,000, the size of
    // the file.
    ASSERT_TRUE(read_snapshot_file(archive.path(), archive.identity(), "exefs/main.npdm",
                                   kBig.size() - 100, tail, options));
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), kBig.end() - 100));
    // A range across a block boundary.
    Bytes middle(10'000);
    ASSERT_TRUE(read_snapshot_file(archive.path(), archive.identity(), "exefs/main.npdm", 60'000,
                                   middle, options));
    EXPECT_TRUE(std::equal(middle.begin(), middle.end(), kBig.begin() + 60'000));

    struct Case {
        std::string path;
        uint64_t offset;
        size_t length;
        std::string message;
    };
    // The first case is one byte too long: 149,901 + 100 = 150,001. In the second, offset plus
    // length wraps round to 1, so a bounds check that simply added them would let it through. The
    // path cases separate a file used as a parent, a missing name, and a directory where a file is
    // needed; the directory is refused even for zero bytes.
    const Case cases[] = {
        {"exefs/main.npdm", kBig.size() - 99, 100, "snapshot read exceeds file bounds"},
        {"exefs/main.npdm", UINT64_MAX, 2, "snapshot read exceeds file bounds"},
        {"exefs/main/x", 0, 1, "snapshot parent is not a directory"},
        {"exefs/other", 0, 1, "snapshot path is absent"},
        {"romfs/empty", 0, 0, "snapshot path is not a file"},
        {"", 0, 0, "snapshot path is absent"},
    };
    for (const Case& c : cases) {
        Bytes buffer(c.length);
        auto got = read_snapshot_file(archive.path(), archive.identity(), c.path, c.offset, buffer,
                                      options);
        ASSERT_FALSE(got) << c.path;
        EXPECT_EQ(got.error(), invalid_input_error(c.message)) << c.path;
    }
    Bytes empty;
    // Reading zero bytes at offset 0 of an empty file is a valid range, because the end of the
    // range equals the file size.
    EXPECT_TRUE(
        read_snapshot_file(archive.path(), archive.identity(), "romfs/z.bin", 0, empty, options));
}

TEST(ReadSnapshotFile, ChargesItsBufferAgainstTheMemoryLimit) {
    ExportArchive archive(imported_tree());
    WriterOptions options = export_testing::quick_options();
    options.compress = 0;
    // Changed after the archive is built, so the limit governs only the read. The 300-byte buffer
    // alone is far below 4 MiB + 1000, so the refusal depends on the decoder being charged
    // together with it, as the end of the message says.
    options.memory_limit = 4 * kMiB + 1000;
    Bytes buffer(kSmall.size());
    auto got =
        read_snapshot_file(archive.path(), archive.identity(), "exefs/main", 0, buffer, options);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, WriterErrorKind::ResourceLimit);
    EXPECT_TRUE(got.error().message.ends_with("logical file range and TQ decoder"))
        << got.error().message;
}

}  // namespace
}  // namespace ordwick
