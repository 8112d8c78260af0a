// Tests of the ExeFS export: files written into "exefs" and their ranges, the
// DLC case, name refusals before anything is written, and the record mode.
#include "restore/exefs_export.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fixture/console_builder.h"
#include "native/nca_verify.h"
#include "native_archive_fixture.h"
#include "reader/archived_file_reader.h"
#include "writer_error_print.h"

namespace ordwick {
namespace {

using restore_testing::NativeArchive;

// The member order is part of the design: program refers into set, and archive is built from
// program, so set has to come first. A copy of this struct would still refer to the set of the
// object it was copied from.
struct ProgramArchive {
    fixture::ContentSet set = fixture::build_content_set(fixture::base_title());
    const fixture::ContentUnit& program = *set.find(NcaContentType::Program);
    NativeArchive archive;
    std::string out = archive.dir().file("snapshot");

    explicit ProgramArchive(SnapshotType type = SnapshotType::Base)
        : archive({{program.name, program.data}}, true, type) {
        // The export creates "exefs" inside this directory, so the directory itself has to exist
        // beforehand.
        std::filesystem::create_directory(out);
    }
};

// Reads the ExeFS partition of the Program NCA the way the extraction does,
// without the hash-tree check (which belongs to the Program resolution).
ProgramExefsVerifier partition_reader(uint32_t file_index, std::vector<std::string> rename = {}) {
    return
        [=](const std::string&, const File& archive, const ArchiveIndex& index, const SnapshotRow&,
            const ExtractionBudget&, const WriterOptions& options) -> Result<ProgramExefs> {
            auto reader = OW_TRY(open_archived_file_reader(archive, index, file_index, options));
            const uint64_t size = reader.size();
            SourceWindow window(reader, size);
            auto header = parse_nca_header(window, 0, size);
            // The parser returns a variant, and only the NcaHeader alternative can be used to read
            // the partition; any other outcome becomes an integrity error.
            if (!std::holds_alternative<NcaHeader>(header))
                return fail(WriterErrorKind::Integrity, "cannot read the decrypted Program NCA");
            auto fs = read_partition_fs(std::get<NcaHeader>(header), window, InventoryLimits{});
            if (!fs)
                return fail(WriterErrorKind::Integrity, fs.error().display());
            ProgramExefs exefs{file_index, {}};
            for (size_t i = 0; i < fs->entries.size(); ++i) {
                const auto& e = fs->entries[i];
                // Entries beyond the rename list keep their own names, and offset and size are
                // never altered. With {"main", "aux"} the second file is asked for as "aux" while
                // its data stays in place.
                exefs.entries.push_back({i < rename.size() ? rename[i] : e.name, e.offset, e.size});
            }
            return exefs;
        };
}

// A file that cannot be opened gives empty bytes and no error, so callers compare the size before
// the content.
Bytes file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ExportExefs, WritesEveryFileAndReturnsItsRange) {
    ProgramArchive p;
    const uint32_t nca = p.archive.file_index(p.program.name);
    WriterOptions options;
    auto ranges = export_exefs(p.archive.path(), p.archive.index(), p.archive.snapshot(), p.out,
                               {0, options.memory_limit}, options, ExtractionMode::WriteFiles,
                               partition_reader(nca));
    ASSERT_TRUE(ranges) << ranges.error().message;
    ASSERT_EQ(ranges->size(), 2u);  // main and main.npdm
    // Ranges come back in the order of the partition entries, which puts main first.
    const RestorationRange& main = (*ranges)[0];
    EXPECT_EQ(main.path, "exefs/main");
    EXPECT_EQ(main.file_index, nca);
    EXPECT_EQ(main.file_offset, 0u);
    EXPECT_EQ(main.hash_block_size, 0u);
    const Bytes written = file_bytes(p.out + "/exefs/main");
    ASSERT_EQ(written.size(), main.length);
    // The start of a range is an offset into the NCA, while file_offset counts within the exported
    // file. The sizes were asserted equal above, so this comparison covers the whole range.
    EXPECT_TRUE(std::equal(written.begin(), written.end(),
                           p.program.data.begin() + static_cast<std::ptrdiff_t>(main.start)));
    EXPECT_EQ(written, fixture::build_nso(fixture::NsoSpec{}));
    // The total is the sum of both file lengths, and done has to reach it exactly.
    EXPECT_EQ(options.progress->total.load(), main.length + (*ranges)[1].length);
    EXPECT_EQ(options.progress->done.load(), options.progress->total.load());
}

TEST(ExportExefs, RecordModeWritesNothing) {
    ProgramArchive p;
    const uint32_t nca = p.archive.file_index(p.program.name);
    WriterOptions options;
    auto ranges = export_exefs(p.archive.path(), p.archive.index(), p.archive.snapshot(), p.out,
                               {0, options.memory_limit}, options, ExtractionMode::RecordRanges,
                               partition_reader(nca));
    ASSERT_TRUE(ranges) << ranges.error().message;
    EXPECT_EQ(ranges->size(), 2u);
    // The ranges are the same in number as in the writing mode, but not even the folder may
    // appear.
    EXPECT_FALSE(std::filesystem::exists(p.out + "/exefs"));
}

TEST(ExportExefs, DlcHasNoExefs) {
    ProgramArchive p(SnapshotType::Dlc);
    bool asked = false;
    // This verifier accepts any arguments and notes that it was called. For a DLC snapshot the
    // export must return an empty list without asking it, so the flag stays false.
    ProgramExefsVerifier never = [&](auto&&...) -> Result<ProgramExefs> {
        asked = true;
        return ProgramExefs{};
    };
    WriterOptions options;
    auto ranges =
        export_exefs(p.archive.path(), p.archive.index(), p.archive.snapshot(), p.out,
                     {0, options.memory_limit}, options, ExtractionMode::WriteFiles, never);
    ASSERT_TRUE(ranges);
    EXPECT_TRUE(ranges->empty());
    EXPECT_FALSE(asked);
    EXPECT_FALSE(std::filesystem::exists(p.out + "/exefs"));
}

TEST(ExportExefs, UnsafeNamesAreRefusedBeforeTheirFileIsWritten) {
    // A backslash is a path separator on Windows, a trailing dot is dropped there, and aux is a
    // reserved device name; each would lead to a different file from the one named.
    for (const std::string bad : {"ma\\in", "main.", "aux"}) {
        ProgramArchive p;
        const uint32_t nca = p.archive.file_index(p.program.name);
        WriterOptions options;
        auto ranges = export_exefs(p.archive.path(), p.archive.index(), p.archive.snapshot(), p.out,
                                   {0, options.memory_limit}, options, ExtractionMode::WriteFiles,
                                   partition_reader(nca, {"main", bad}));
        ASSERT_FALSE(ranges) << bad;
        EXPECT_EQ(ranges.error().kind, WriterErrorKind::InvalidInput) << bad;
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(p.out + "/exefs"))
            names.push_back(e.path().filename().string());
        // The name is checked file by file: main, which comes first, is already written when the
        // second name is refused, and it stays in the folder.
        EXPECT_EQ(names, std::vector<std::string>{"main"}) << bad;
    }
}

TEST(ExportExefs, ExistingFolderAndVerifierErrors) {
    ProgramArchive p;
    const uint32_t nca = p.archive.file_index(p.program.name);
    WriterOptions options;
    // A folder left from before must stop the export, so that its files are not mixed with the new
    // ones.
    std::filesystem::create_directory(p.out + "/exefs");
    auto exists = export_exefs(p.archive.path(), p.archive.index(), p.archive.snapshot(), p.out,
                               {0, options.memory_limit}, options, ExtractionMode::WriteFiles,
                               partition_reader(nca));
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().kind, WriterErrorKind::Io);

    ProgramExefsVerifier refuse = [](auto&&...) -> Result<ProgramExefs> {
        return fail(WriterErrorKind::InvalidInput, "the snapshot has no ExeFS");
    };
    auto refused =
        export_exefs(p.archive.path(), p.archive.index(), p.archive.snapshot(), p.out,
                     {0, options.memory_limit}, options, ExtractionMode::RecordRanges, refuse);
    // The verifier's error has to arrive unchanged, both kind and text.
    EXPECT_EQ(refused.error(), invalid_input_error("the snapshot has no ExeFS"));

    // The index is valid but the path is not, so opening the archive fails. Record mode is used
    // because the "exefs" folder made above still exists and would give the same kind of error
    // when writing.
    auto missing = export_exefs(p.archive.dir().file("absent.tq"), p.archive.index(),
                                p.archive.snapshot(), p.out, {0, options.memory_limit}, options,
                                ExtractionMode::RecordRanges, partition_reader(nca));
    EXPECT_EQ(missing.error().kind, WriterErrorKind::Io);
}

}  // namespace
}  // namespace ordwick
