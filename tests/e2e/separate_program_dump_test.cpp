// The automatic "pack-tree" over a dump whose Programs lie in "program/N"
// folders: the manifest comes from the dump importer, the platform option must
// agree with it, and the review files lie outside the dump.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/tree_dump_fixture.h"

namespace ordwick {
namespace {

using testing::run_tessel;
using testing::TreeDump;
using testing::TreeRun;

// Packs a small dump with its meta file and its Program in separate folders, and checks what the
// run writes or refuses. program_dump has to fill the TreeDump before run_tessel is called. One
// test follows a successful pack through its log lines and the files beside the output; the other
// checks two refusals and that they leave nothing behind.
constexpr uint64_t kApp = 0x0100000000010000;

void program_dump(const TreeDump& dump) {
    fixture::CnmtSpec spec;
    spec.meta_type = fixture::kMetaApplication;
    spec.title_id = kApp;
    // Gives 0x0100000000010800, the id that the application's update carries.
    spec.extended_id = kApp | 0x800;
    fixture::CnmtRecord record;
    record.type = 1;
    spec.records.push_back(record);
    dump.write("base/meta/app.cnmt", fixture::build_cnmt(spec));
    // The executable gets the same id as the meta file, so the two can be associated.
    dump.executable("base/program/0", kApp);
}

TEST(SeparateProgramDump, ManifestComesFromTheDumpImporter) {
    TreeDump dump;
    program_dump(dump);
    const std::string out = dump.beside("game.tq");
    TreeRun r = run_tessel({"pack-tree", dump.package(), out});
    ASSERT_EQ(r.result, 0) << r.message;
    bool observed = false;
    for (const std::string& line : r.err) {
        // Collected with |= and no early exit, so that later lines are still checked for
        // "PRESUMED".
        observed |= line ==
                    "OBSERVED extracted Program associations from CNMT/NPDM; automatic import "
                    "requires complete materialized update trees.";
        EXPECT_FALSE(line.starts_with("PRESUMED")) << line;
    }
    EXPECT_TRUE(observed);
    EXPECT_TRUE(testing::read_text(out + ".tqimport").starts_with("TQIMPORT\t1\n"));
    EXPECT_TRUE(testing::read_text(out + ".assumptions.txt").starts_with("OBSERVED: application"));
    EXPECT_TRUE(std::filesystem::exists(out + ".tqreceipt"));
}

TEST(SeparateProgramDump, PlatformAndOutputChecks) {
    TreeDump dump;
    program_dump(dump);
    TreeRun conflict =
        run_tessel({"pack-tree", dump.package(), dump.beside("game.tq"), "--platform", "switch2"});
    EXPECT_EQ(conflict.result, 1);
    EXPECT_EQ(conflict.message, "selected platform conflicts with extracted Program metadata");
    TreeRun inside = run_tessel({"pack-tree", dump.package(), dump.path("game.tq")});
    EXPECT_EQ(inside.message, "output must be outside source package");
    // After both refused runs the directory still holds just the dump, so neither left an output
    // or side file next to it.
    EXPECT_EQ(dump.dir().names(), std::vector<std::string>{"dump"});
    EXPECT_FALSE(std::filesystem::exists(dump.path("game.tq.tqimport")));
}

}  // namespace
}  // namespace ordwick
