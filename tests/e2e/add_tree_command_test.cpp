// "add-tree" through ordwick_run: an update tree added to an archive that the
// automatic pack-tree wrote, its "@ADDED" and PASS lines, the duplicate rule
// (the identical tree again completes, another tree of that version is
// refused), the trail mode, and the refusals that leave no review file behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "e2e/tree_dump_fixture.h"

namespace ordwick {
namespace {

using testing::run_tessel;
using testing::TreeDump;
using testing::TreeRun;

// The dumps in these tests share this one ID, and the "@ADDED" lines print it back through
// hex_u64.
constexpr uint64_t kGame = 0x0100000000010000;

// An archive of the base game, beside the dumps that are added to it.
struct AdditionScene {
    // Declared ahead of the archive path on purpose: members initialize in declaration order, and
    // the initializer of that path calls base.beside().
    TreeDump base;
    std::string archive = base.beside("game.tq");
    std::vector<std::string> names_before;

    // A constructor cannot use ASSERT, so a failed pack is only recorded and the test goes on. The
    // names are listed after the pack, so they already include game.tq, and a later comparison
    // shows just what add-tree left behind.
    AdditionScene() {
        base.executable("base", kGame);
        base.nacp("base");
        TreeRun r = run_tessel({"pack-tree", base.package(), archive, "--no-trail"});
        EXPECT_EQ(r.result, 0) << r.message;
        names_before = base.dir().names();
    }
};

// Directory iteration has no defined order, so the names are sorted before they are compared.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Counts through the command line rather than the reader: a base plus one update prints two
// "SNAPSHOT " lines, and each matching line adds its bool as 1.
int snapshot_count(const std::string& archive) {
    TreeRun info = run_tessel({"info", archive});
    int snapshots = 0;
    for (const std::string& line : info.out)
        snapshots += line.starts_with("SNAPSHOT ");
    return snapshots;
}

// Three additions to one archive in a row: a new update, the identical tree, then a different tree
// of the same version. Each step is judged against the names and the snapshot count left by the
// step before.
TEST(AddTreeCommand, AddsAnUpdateWithItsReceipt) {
    AdditionScene scene;
    TreeDump update;
    update.executable("updates/131072", kGame);
    TreeRun r = run_tessel({"add-tree", scene.archive, update.package()});
    ASSERT_EQ(r.result, 0) << r.message;
    ASSERT_EQ(r.out.size(), 2u);
    EXPECT_EQ(r.out[0], "@ADDED\tupdate\t" + hex_u64(kGame) + "\t131072");
    EXPECT_TRUE(r.out[1].starts_with("PASS added=1 compared_bytes=0 conversion_s=")) << r.out[1];
    // The size is read after the run, so it must match the extended file. The receipt name is
    // compared only up to ".added-", because the rest differs from run to run.
    EXPECT_NE(
        r.out[1].find(" tq_bytes=" + std::to_string(std::filesystem::file_size(scene.archive)) +
                      " receipt=" + scene.archive + ".added-"),
        std::string::npos)
        << r.out[1];
    std::vector<std::string> names = scene.base.dir().names();
    // One addition leaves three files: the assumptions text, the import manifest and the receipt.
    ASSERT_EQ(names.size(), scene.names_before.size() + 3);
    for (const char* suffix : {".assumptions.txt", ".tqimport", ".tqreceipt"}) {
        bool found = false;
        for (const std::string& name : names)
            found |= name.starts_with("game.tq.added-") && name.ends_with(suffix);
        EXPECT_TRUE(found) << suffix;
    }
    EXPECT_EQ(snapshot_count(scene.archive), 2);

    // The same tree again finds its snapshot held and completes the addition
    // without a second copy. Another tree of that version is refused, and its
    // review files go.
    TreeRun again = run_tessel({"add-tree", scene.archive, update.package()});
    ASSERT_EQ(again.result, 0) << again.message;
    EXPECT_EQ(snapshot_count(scene.archive), 2);
    const std::vector<std::string> after = scene.base.dir().names();
    // The repeated run writes its own set of three files under a new name, though the archive
    // still holds two snapshots.
    EXPECT_EQ(after.size(), names.size() + 3);
    TreeDump other;
    other.executable("updates/131072", kGame);
    // One extra RomFS file makes the content differ while the version stays 131072, which turns a
    // repeat into a conflict.
    other.write("updates/131072/romfs/more.bin", Bytes(10, 3));
    TreeRun refused = run_tessel({"add-tree", scene.archive, other.package()});
    EXPECT_EQ(refused.result, 1);
    EXPECT_EQ(refused.message, "update-131072: the archive already holds this version");
    EXPECT_EQ(scene.base.dir().names(), after);
}

// The second base tree differs from the packed one by one file, yet it is refused like a
// duplicate, and the names beside the archive stay as they were.
TEST(AddTreeCommand, ABaseTreeIsHeldWhateverItsVersion) {
    AdditionScene scene;
    TreeDump other;
    other.executable("base", kGame);
    other.write("base/romfs/more.bin", Bytes(10, 3));
    TreeRun r = run_tessel({"add-tree", scene.archive, other.package()});
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.message, "game: the archive already holds this version");
    EXPECT_EQ(scene.base.dir().names(), scene.names_before);
}

TEST(AddTreeCommand, NoTrailLeavesOnlyTheExtendedArchive) {
    AdditionScene scene;
    TreeDump update;
    // The program lies at the root of the package here, with no "updates/<version>" folder to give
    // a version, so the option supplies 65536.
    update.executable(".", kGame);
    const auto size_before = std::filesystem::file_size(scene.archive);
    TreeRun r = run_tessel(
        {"add-tree", scene.archive, update.package(), "--update-version", "65536", "--no-trail"});
    ASSERT_EQ(r.result, 0) << r.message;
    EXPECT_EQ(r.out.at(0), "@ADDED\tupdate\t" + hex_u64(kGame) + "\t65536");
    EXPECT_EQ(scene.base.dir().names(), scene.names_before);
    EXPECT_GT(std::filesystem::file_size(scene.archive), size_before);
}

// Each case must fail with its own message and leave the names beside the archive unchanged. A
// folder given as the archive gets the same message as a missing file.
TEST(AddTreeCommand, RefusalsBeforeAnyFile) {
    AdditionScene scene;
    TreeDump update;
    update.executable("updates/7", kGame);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"add-tree", scene.base.beside("absent.tq"), update.package()}, "archive does not exist"},
        {{"add-tree", scene.base.dir().path(), update.package()}, "archive does not exist"},
        {{"add-tree", scene.archive, update.package(), "--update-version", "0"},
         "an update version is above 0"},
        {{"add-tree", scene.archive, scene.base.package(), "--platform", "switch9"},
         "invalid platform declaration; use switch1 or switch2"},
    };
    for (const Case& c : cases) {
        TreeRun r = run_tessel(c.args);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(scene.base.dir().names(), scene.names_before) << c.message;
    }
    TreeRun usage = run_tessel({"add-tree", scene.archive});
    EXPECT_EQ(usage.result, 1);
    EXPECT_TRUE(usage.message.starts_with("tessel")) << usage.message.substr(0, 40);
    // The source package is checked too: it still holds nothing but its "updates" folder.
    EXPECT_EQ(names_in(update.package()), std::vector<std::string>{"updates"});
}

}  // namespace
}  // namespace ordwick

namespace ordwick {
namespace {

TEST(AddTreeCommand, CancelledAdditionLeavesTheArchiveAndNoReviewFile) {
    AdditionScene scene;
    TreeDump update;
    update.executable("updates/5", kGame);
    // The whole content is kept, not just the size, so that a rewrite of equal length would also
    // show.
    const std::string before = testing::read_text(scene.archive);
    CancelHandle* cancel = ordwick_cancel_new();
    // The handle is set before the run starts, so the cancellation does not depend on timing. It
    // is freed only after the run that uses it has returned.
    ordwick_cancel_set(cancel);
    TreeRun r = run_tessel({"add-tree", scene.archive, update.package()}, cancel);
    ordwick_cancel_free(cancel);
    // Cancellation has its own result code, 2, apart from the 1 of a refusal.
    EXPECT_EQ(r.result, 2) << r.message;
    EXPECT_EQ(scene.base.dir().names(), scene.names_before);
    EXPECT_EQ(testing::read_text(scene.archive), before);
}

}  // namespace
}  // namespace ordwick
