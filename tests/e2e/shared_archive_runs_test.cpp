// Two runs on one archive: a reading command whose window is paused (by its
// own output callback, or by the reader's pause before the slot pages) while
// another run commits an in-place edit, and the warning of a damaged header
// slot on every command that opens the archive, edits included.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "edit/edit_fixture.h"
#include "export_run.h"
#include "ordwick.h"
#include "reader/header_slots.h"
#include "restore/native_snapshot_fixture.h"

namespace ordwick {
namespace {

using namespace edit_testing;
using test::ExportRun;
using test::run_beside;
using test::run_export;
using test::run_paused_at;

size_t count_prefix(const ExportRun& run, const std::string& prefix) {
    size_t n = 0;
    for (const auto& line : run.lines)
        n += line.text.starts_with(prefix);
    return n;
}

class SharedArchiveRuns : public ::testing::Test {
  protected:
    void SetUp() override { write_fixture(edit_input(content), path); }
    std::string identity(SnapshotType type) const {
        return to_hex(open_path(path).snapshot(type)->identity);
    }
    void expect_verified() const {
        ExportRun out = run_export({"verify", path});
        EXPECT_EQ(out.result, 0) << out.message;
    }

    testing::ScratchDir dir;
    FixtureContent content;
    std::string path = dir.file("game.tq");
};

// A reader that has opened the file but not yet read the header slots while an
// in-place edit appends and commits reads the new generation whole.
TEST_F(SharedArchiveRuns, AReaderOpenedBeforeACommitReadsTheCommittedGeneration) {
    for (const char* command : {"info", "verify", "contents"}) {
        SCOPED_TRACE(command);
        const uint64_t before = std::filesystem::file_size(path);
        ExportRun edit;
        bool paused = false;
        set_before_slot_pages_hook([&] {
            if (paused)
                return;
            paused = true;
            edit = run_beside(
                {"set-metadata", path, "0100000000001000", std::string("title=") + command});
        });
        ExportRun read = run_export({command, path});
        set_before_slot_pages_hook({});
        ASSERT_TRUE(paused);
        EXPECT_EQ(edit.result, 0) << edit.message;
        EXPECT_GT(std::filesystem::file_size(path), before);
        EXPECT_EQ(read.result, 0) << read.message;
    }
    EXPECT_EQ(open_path(path).snapshot(SnapshotType::Update)->metadata->title, "contents");
    expect_verified();
}

// "contents" opens the archive for its listing and again for each snapshot; a
// removal committed after the listing does not reach it.
TEST_F(SharedArchiveRuns, ContentsKeepsItsGenerationWhileASnapshotIsRemoved) {
    const std::string update = identity(SnapshotType::Update);
    ExportRun removal;
    ExportRun read = run_paused_at({"contents", path}, "@APP\t", [&] {
        removal = run_beside({"remove", path, update});
    });
    EXPECT_EQ(removal.result, 0) << removal.message;
    ASSERT_EQ(read.result, 0) << read.message;
    // The generation read is the one opened: the update is still listed.
    EXPECT_EQ(count_prefix(read, "@SNAPSHOT\t"), 4u);
    EXPECT_EQ(count_prefix(read, "@SNAPSHOT\t" + update), 1u);
    EXPECT_EQ(open_path(path).index.snapshots.size(), 3u);
    expect_verified();
}

// "extract" exports every snapshot of the generation it listed although a
// removal commits before the first export; the restoration recipe, which
// would rebuild that generation's file, is refused with the reason.
TEST(SharedArchiveExtraction, ExtractKeepsItsGenerationWhileASnapshotIsRemoved) {
    restore_testing::BaseUpdateDlcArchive scene;
    const std::string archive = scene.archive.path();
    const std::string out = scene.archive.scratch("dump");
    ASSERT_EQ(scene.archive.row(1).snapshot_type, SnapshotType::Update);
    const std::string update = to_hex(scene.archive.row(1).identity);
    ExportRun removal;
    ExportRun read =
        run_paused_at({"extract", archive, out}, "Original package reconstruction", [&] {
            removal = run_beside({"remove", archive, update});
        });
    EXPECT_EQ(removal.result, 0) << removal.message;
    ASSERT_EQ(read.result, 0) << read.message;
    EXPECT_TRUE(read.has("Extracted 3 snapshots to " + out));
    EXPECT_TRUE(std::filesystem::is_regular_file(out + "/updates/65536/exefs/main"));
    EXPECT_TRUE(read.has("@RESTORE_STATUS\tfailed"));
    EXPECT_TRUE(
        read.has("Warning: Restoration recipe not created: the archive was edited during "
                 "the extraction. Extracted files were kept; exact TQ/package restoration "
                 "is unavailable."));
    ExportRun verified = run_export({"verify", archive});
    EXPECT_EQ(verified.result, 0) << verified.message;
}

// One bad byte in the committed slot: every command names the slot and the
// generation it opened from the other slot, once, and an edit says that it is
// based on that generation. Its commit replaces the damaged slot.
TEST_F(SharedArchiveRuns, EveryCommandWarnsOfADamagedCommittedSlot) {
    // Generation 1 in slot 1, then damaged: the archive opens at generation 0.
    ASSERT_EQ(run_export({"set-metadata", path, "0100000000001000", "title=one"}).result, 0);
    {
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(4096 + 40);
        file.put('\x5a');
    }
    const std::string warning =
        "Warning: header slot 1 is damaged; the archive was opened at generation 0 from the "
        "other slot";
    const std::string based =
        "Warning: the edit is based on generation 0; what header slot 1 "
        "held is not part of it";
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {{"info", path}, {warning}},
        {{"contents", path}, {warning}},
        {{"verify", path}, {warning}},
        {{"set-metadata", path, "0100000000001000", "title=two"}, {warning, based}},
        // The edit's commit wrote its generation over the damaged slot.
        {{"info", path}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        ExportRun out = run_export(c.arguments);
        ASSERT_EQ(out.result, 0) << out.message;
        std::vector<std::string> warnings;
        for (const auto& line : out.lines) {
            if (line.text.starts_with("Warning: header slot") ||
                line.text.starts_with("Warning: the edit")) {
                EXPECT_EQ(line.kind, ORDWICK_STREAM_STDERR);
                warnings.push_back(line.text);
            }
        }
        EXPECT_EQ(warnings, c.warnings);
    }
    const Opened opened = open_path(path);
    EXPECT_EQ(opened.index.generation, 1u);
    EXPECT_EQ(opened.snapshot(SnapshotType::Update)->metadata->title, "two");
}

// "extract" opens the archive for its listing, each export and the recipe, and
// names a damaged slot once.
TEST(SharedArchiveExtraction, ExtractWarnsOnceOfADamagedSlot) {
    restore_testing::BaseUpdateDlcArchive scene;
    const std::string archive = scene.archive.path();
    {
        std::fstream file(archive, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(4096 + 40);
        file.put('\x5a');
    }
    ExportRun out = run_export({"extract", archive, scene.archive.scratch("dump")});
    ASSERT_EQ(out.result, 0) << out.message;
    EXPECT_EQ(count_prefix(out,
                           "Warning: header slot 1 is damaged; the archive was opened at "
                           "generation 0 from the other slot"),
              1u);
    EXPECT_TRUE(out.has("@RESTORE_STATUS\tcreated"));
}

}  // namespace
}  // namespace ordwick
