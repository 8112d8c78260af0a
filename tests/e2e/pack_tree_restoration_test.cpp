// The restoration route of "pack-tree PACKAGE OUTPUT": an extracted folder with
// its recipe comes back as the original archive, the selection options are
// refused, and a damaged recipe names the way out.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/tree_dump_fixture.h"
#include "restore/native_snapshot_fixture.h"

namespace ordwick {
namespace {

using restore_testing::native_snapshot;
using restore_testing::NativeSnapshotArchive;
using testing::run_tessel;
using testing::TreeRun;
namespace fs = std::filesystem;

struct RestorationScene {
    fixture::ContentSet base = fixture::build_content_set(fixture::base_title());
    fixture::ContentSet dlc = fixture::build_content_set(fixture::dlc_title());
    NativeSnapshotArchive archive{
        {native_snapshot(base), native_snapshot(dlc, SnapshotType::Dlc, 0)}};
    std::string dump = archive.scratch("dump");
    std::string output = archive.scratch("again.tq");

    RestorationScene() {
        TreeRun extracted = run_tessel({"extract", archive.path(), dump});
        EXPECT_EQ(extracted.result, 0) << extracted.message;
    }
};

TEST(PackTreeRestoration, RecipeGivesTheOriginalArchive) {
    RestorationScene scene;
    TreeRun r = run_tessel({"pack-tree", scene.dump, scene.output});
    ASSERT_EQ(r.result, 0) << r.message;
    ASSERT_EQ(r.out.size(), 1u);
    EXPECT_TRUE(r.out[0].starts_with("Restored TQ: unchanged=true files=")) << r.out[0];
    EXPECT_EQ(r.err, std::vector<std::string>{
                         "Edited restoration stages only original metadata and source resources, "
                         "alongside the new TQ and writer staging; no original-size capsule is "
                         "created. --temp-mib bounds temporary space."});
    EXPECT_EQ(testing::read_file_bytes(scene.output),
              testing::read_file_bytes(scene.archive.path()));
    EXPECT_FALSE(fs::exists(scene.output + ".tqreceipt"));
}

TEST(PackTreeRestoration, SelectionOptionsAreRefused) {
    RestorationScene scene;
    const std::string refused =
        "restoration repacks use every declared snapshot; selection flags require an explicit "
        "manifest";
    for (const std::vector<std::string>& extra : std::vector<std::vector<std::string>>{
             {"--update-version", "3"}, {"--tree-root", "nothing"}}) {
        std::vector<std::string> args = {"pack-tree", scene.dump, scene.output};
        args.insert(args.end(), extra.begin(), extra.end());
        TreeRun r = run_tessel(args);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.message, refused) << extra[0];
        EXPECT_FALSE(fs::exists(scene.output));
    }
}

TEST(PackTreeRestoration, DamagedRecipeNamesTheWayOut) {
    RestorationScene scene;
    testing::write_file_bytes(scene.dump + "/.tqrestore.zst", Bytes(64, 0x55));
    TreeRun r = run_tessel({"pack-tree", scene.dump, scene.output});
    EXPECT_EQ(r.result, 1);
    EXPECT_TRUE(r.message.starts_with("Invalid restoration recipe: ")) << r.message;
    EXPECT_TRUE(r.message.ends_with(
        ". Use --ignore-restore only to explicitly rebuild the extracted files without exact "
        "restoration or recipe-only metadata."))
        << r.message;
    EXPECT_FALSE(fs::exists(scene.output));
}

}  // namespace
}  // namespace ordwick
