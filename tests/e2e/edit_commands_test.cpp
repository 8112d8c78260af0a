// "remove", "compact" and "set-metadata" run through ordwick_run over archives
// written by write_archive: their lines, failure messages and result codes,
// and what the archive holds afterwards.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_probe.h"
#include "base/bytes.h"
#include "edit/edit_fixture.h"
#include "export_run.h"
#include "ordwick.h"

namespace ordwick {
namespace {

using namespace edit_testing;

using EditRun = test::ExportRun;

EditRun run_edit(const std::vector<std::string>& arguments) {
    return test::run_export(arguments);
}

// The independent checker accepts the edited archive.
void expect_checked(const std::string& path) {
    // The child's output is attached to the failure, since the status alone would not say which
    // check refused the archive.
    const write_testing::CheckResult check = write_testing::run_tq_check(path);
    EXPECT_EQ(check.status, 0) << check.output;
}

class EditCommands : public ::testing::Test {
  protected:
    // A new archive for each test: the tests edit it in place, and GoogleTest builds a new fixture
    // object per test, so no edit reaches the next one.
    void SetUp() override { write_fixture(edit_input(content), path); }
    // Measures the file at the moment of the call, so a test that expects the size after an edit
    // must call it after the run.
    std::string size_line() const {
        return "@SIZE\t" + std::to_string(std::filesystem::file_size(path));
    }

    // Must stay declared before `path`: members are initialised in declaration order, and `path`
    // is computed from this folder.
    testing::ScratchDir dir;
    FixtureContent content;
    std::string path = dir.file("game.tq");
};

TEST_F(EditCommands, RemovePrintsTheFiguresOfTheEdit) {
    // Read before the run, because the row that holds the identity is gone afterwards.
    const std::string update = to_hex(open_path(path).snapshot(SnapshotType::Update)->identity);
    EditRun out = run_edit({"remove", path, update});
    ASSERT_EQ(out.result, 0) << out.message;
    const std::vector<std::string> lines = out.stdout_texts();
    // Stops the test on a wrong count, which keeps the four index accesses below in range.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "@REMOVED\t1");
    EXPECT_TRUE(lines[1].starts_with("@RECLAIMED\t"));
    EXPECT_EQ(lines[2], size_line());
    EXPECT_TRUE(lines[3].starts_with("elapsed_s="));
    EXPECT_EQ(open_path(path).index.snapshots.size(), 3u);
    expect_checked(path);
}

TEST_F(EditCommands, OperandAndEditErrors) {
    // Taken once for the whole table: the refusals share one archive, so a case that changed it
    // would also make the later comparisons fail.
    const Bytes before = testing::read_file_bytes(path);
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // 64 hex digits have the form of an identity, so the failure comes from the lookup. One more
    // digit, 65 in all, is refused earlier as not being an identity.
    const std::string unknown(64, 'a');
    // The two bad application ids differ in cause: the first has an upper-case "0X" prefix, the
    // second has 17 digits after a valid "0x". A field without "=" and a field with an unknown
    // name give the same message, which quotes the whole argument.
    const std::vector<Case> cases = {
        {{"remove", path, unknown}, "removal identity is not present in the source archive"},
        {{"remove", path, unknown + "a"}, "not a snapshot identity: " + unknown + "a"},
        {{"set-metadata", path, "0X0100000000001000", "title=x"},
         "APPLICATION_ID must be 16 hex digits"},
        {{"set-metadata", path, "0x11000000000010000", "title=x"},
         "APPLICATION_ID must be 16 hex digits"},
        {{"set-metadata", path, "0100000000001000", "title"}, "unknown metadata field: title"},
        {{"set-metadata", path, "0100000000001000", "name=x"}, "unknown metadata field: name=x"},
        {{"set-metadata", path, "0100000000001000", "icon=" + dir.file("missing.png")},
         "No such file or directory (os error 2)"},
        {{"set-metadata", path, "0100000000001000", "title="},
         "title is empty, too long or has control characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EditRun out = run_edit(c.arguments);
        EXPECT_EQ(out.result, 1);
        EXPECT_EQ(out.message, c.message);
        EXPECT_EQ(testing::read_file_bytes(path), before);
        // A refused edit must also clean up after itself, not just leave the archive's bytes
        // alone.
        EXPECT_FALSE(dir.has_temporary());
    }
}

// Two edits in a row on the same archive: the first uses the "0x" prefix with 16 digits, the
// second has no prefix and drops the leading zero, which leaves 15 digits. Both must reach the
// same application.
TEST_F(EditCommands, SetMetadataAcceptsEveryFormOfTheApplicationId) {
    // The field is split at its first "=", so "title=a=b" sets the title to "a=b".
    EditRun out =
        run_edit({"set-metadata", path, "0x0100000000001000", "title=a=b", "publisher=P"});
    ASSERT_EQ(out.result, 0) << out.message;
    ASSERT_EQ(out.stdout_texts().size(), 2u);
    EXPECT_EQ(out.stdout_texts()[0], size_line());
    EXPECT_EQ(open_path(path).snapshot(SnapshotType::Update)->metadata->title, "a=b");

    const std::string icon = dir.file("icon.png");
    testing::write_file_bytes(icon, png_payload(500, 3));
    out = run_edit({"set-metadata", path, "100000000001000", "icon=" + icon, "title=c"});
    ASSERT_EQ(out.result, 0) << out.message;
    // Kept in a named object because `update` is a pointer obtained from it and is used in the
    // lines below.
    const Opened opened = open_path(path);
    const SnapshotRow* update = opened.snapshot(SnapshotType::Update);
    EXPECT_EQ(update->metadata->title, "c");
    // The second edit did not name the publisher, so the value from the first edit has to survive
    // it.
    EXPECT_EQ(update->metadata->publisher, "P");
    // The icon row is reached through the snapshot's media index; 500 is the length of the payload
    // written above.
    EXPECT_EQ(opened.index.media[update->metadata->icon_media].size, 500u);
    expect_checked(path);
}

TEST_F(EditCommands, SizeThroughALinkIsTheArchiveLength) {
    const std::string link = dir.file("link.tq");
    std::filesystem::create_symlink(path, link);
    // This identity is used by the last command, after a metadata change and a compaction, so
    // neither may alter it. The removal stays last because it takes that snapshot away.
    const std::string update = to_hex(open_path(path).snapshot(SnapshotType::Update)->identity);
    const std::vector<std::vector<std::string>> commands = {
        {"contents", link},
        {"set-metadata", link, "0100000000001000", "title=t"},
        {"compact", link},
        {"remove", link, update},
    };
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command.front());
        EditRun out = run_edit(command);
        ASSERT_EQ(out.result, 0) << out.message;
        // The expected size is measured on the real file; the length of the link itself would give
        // another number.
        EXPECT_TRUE(out.has(size_line()));
        // An edit that replaced the name it was given would turn the link into a regular file and
        // leave the real archive unedited.
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        expect_checked(path);
    }
}

TEST_F(EditCommands, CompactAnnouncesTheSizeBeforeAndPrintsTheSizeAfter) {
    // Built before the run, since compaction may change the length that the first line has to
    // announce.
    const std::string before = "@TOTAL\t" + std::to_string(std::filesystem::file_size(path));
    EditRun out = run_edit({"compact", "--frontend", "--no-compress", path});
    ASSERT_EQ(out.result, 0) << out.message;
    const std::vector<std::string> lines = out.stdout_texts();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), before);
    EXPECT_NE(std::find(lines.begin(), lines.end(), size_line()), lines.end());
    const Opened opened = open_path(path);
    // With "--no-compress" no block may keep a compressed codec, including blocks that were copied
    // from the old archive.
    for (const StoredBlockRecord& block : opened.index.blocks)
        EXPECT_EQ(block.codec, BlockCodec::Raw);
    EXPECT_TRUE(opened.verify().has_value());
    expect_checked(path);
}

TEST_F(EditCommands, RewritesKeepTheArchivesPermissions) {
    // Read and write for the owner alone (0600) is narrower than what a new file gets under a
    // common umask, so a rewrite that forgot to carry the mode over would show.
    const auto mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    std::filesystem::permissions(path, mode);
    // The second run starts from the archive that the first one rewrote, so the mode has to
    // survive two rewrites in a row.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"compact", path},
          std::vector<std::string>{"compact", "--no-compress", path}}) {
        SCOPED_TRACE(arguments.back());
        EditRun out = run_edit(arguments);
        ASSERT_EQ(out.result, 0) << out.message;
        EXPECT_EQ(std::filesystem::status(path).permissions(), mode);
    }
}

}  // namespace
}  // namespace ordwick
