// The measurement of a source tree that sizes a run's budgets, through the
// command layer: the pinned walk counts the tree and its refusals end the run.
#include <gtest/gtest.h>

#include "cli/line_capture.h"
#include "import/source_tree_fixture.h"

namespace ordwick {
namespace {

using testing::SourceFolder;

TEST(MeasureSourceTree, SizesTheBudgetsOfARun) {
    SourceFolder folder;
    folder.write_text("exefs/main", "12345");
    test::LineCapture capture;
    auto status = test::run_line(capture, {"pack-tree", folder.root(), folder.path("m.tqimport"),
                                           folder.path("out.tq"), folder.path("r.tqreceipt")});
    auto lines = capture.lines();
    ASSERT_FALSE(lines.empty()) << test::failure_text(status);
    EXPECT_EQ(lines[0].kind, 1);
    EXPECT_EQ(lines[0].text, "BUDGETS max_nodes=100000 inventory_mib=64 memory_mib=640");

    folder.link("romfs", "exefs");
    test::LineCapture linked;
    auto refused =
        test::run_line(linked, {"pack-tree", folder.root(), "m.tqimport", "out.tq", "r.tqreceipt"});
    EXPECT_EQ(test::failure_text(refused), "reparse point in import source");
}

}  // namespace
}  // namespace ordwick
