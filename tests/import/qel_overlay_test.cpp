// Update trees over their base trees, and the child Program and language rules.
#include "import/qel_overlay.h"

#include <gtest/gtest.h>

namespace ordwick {
namespace {

// Directories are taken as given and not derived from the file paths. Tests can therefore build a
// tree that has a file but doesn't list its parent, which the shadowing cases need. The file
// numbers only label where an entry came from.
QelPackageTree tree(std::map<std::string, uint64_t> files, std::set<std::string> directories) {
    QelPackageTree t;
    for (const auto& [path, file] : files)
        t.files[path] = QelTreeFile{file, false};
    t.directories = std::move(directories);
    return t;
}

// A directory listed by the update hides the base directory of that name with everything below it;
// files are not merged one by one.
TEST(QelOverlay, UpdateDirectoriesReplaceBaseSubtrees) {
    const QelPackageTree base = tree({{"exefs/main", 1},
                                      {"exefs/main.npdm", 2},
                                      {"romfs/a", 3},
                                      {"romfs/d/b", 4},
                                      {"data/control.nacp", 5}},
                                     {"exefs", "romfs", "romfs/d", "data"});
    const QelPackageTree update = tree({{"romfs/a", 13}, {"romfs/c", 14}}, {"romfs"});
    auto merged = check_update_overlay(base, update);
    ASSERT_TRUE(merged) << merged.error().message;
    // The update lists romfs, so base file 4 at romfs/d/b is gone although the update has nothing
    // at that path. The data and exefs entries keep their base numbers and are marked inherited.
    EXPECT_EQ(merged->files, (std::map<std::string, QelTreeFile>{{"data/control.nacp", {5, true}},
                                                                 {"exefs/main", {1, true}},
                                                                 {"exefs/main.npdm", {2, true}},
                                                                 {"romfs/a", {13, false}},
                                                                 {"romfs/c", {14, false}}}));
    EXPECT_EQ(merged->directories, (std::set<std::string>{"data", "exefs", "romfs"}));

    // An update ExeFS replaces the base ExeFS whole.
    auto exefs = check_update_overlay(base, tree({{"exefs/main", 21}}, {"exefs"}));
    ASSERT_TRUE(exefs);
    // main.npdm is not filled in from the base: the update's exefs holds only main, so the merged
    // one does too.
    EXPECT_FALSE(exefs->files.contains("exefs/main.npdm"));
    EXPECT_EQ(exefs->files.at("romfs/d/b"), (QelTreeFile{4, true}));
}

// A path may not be a file in one tree and a directory in the other. The clash counts only where
// the base entry survives, so neither update lists the parent directory that would have removed
// it.
TEST(QelOverlay, ShadowingFails) {
    const QelPackageTree base = tree({{"data/x", 1}}, {"data"});
    EXPECT_EQ(check_update_overlay(base, tree({}, {"data/x"})).error().message,
              "QEL: update directory shadows a base file");
    const QelPackageTree deep = tree({{"romfs/d/f", 1}}, {"romfs", "romfs/d"});
    // "romfs/d" is not covered by the update (which lists no "romfs" directory).
    EXPECT_EQ(check_update_overlay(deep, tree({{"romfs/d", 2}}, {})).error().message,
              "QEL: update file shadows a base directory");
}

TEST(QelOverlay, WithoutChildPrograms) {
    const QelPackageTree base =
        tree({{"exefs/main", 1}, {"program1/exefs/main", 2}, {"romfs/a", 3}},
             {"exefs", "program1", "program1/exefs", "romfs"});
    // The base's program1 subtree is dropped, both files and directories, before the update is
    // laid over. What remains follows the usual rule: exefs is replaced and romfs/a inherited.
    auto merged = overlay_without_child_programs(base, tree({{"exefs/main", 9}}, {"exefs"}));
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->files, (std::map<std::string, QelTreeFile>{{"exefs/main", {9, false}},
                                                                 {"romfs/a", {3, true}}}));
    EXPECT_EQ(merged->directories, (std::set<std::string>{"exefs", "romfs"}));
}

TEST(QelOverlay, ChildProgramNames) {
    for (const char* name : {"program1", "program7", "program15"})
        EXPECT_TRUE(is_child_program_name(name)) << name;
    // The number must be plain decimal from 1 to 15. A lenient number parser would accept "07" and
    // "+1", which would give one child several spellings; case matters as well.
    for (const char* name : {"program", "program0", "program16", "program07", "program+1",
                             "programs", "Program1", "program255"})
        EXPECT_FALSE(is_child_program_name(name)) << name;
    EXPECT_EQ(split_child_program_path("program3/exefs/main"),
              (std::pair<std::string, std::string>{"program3", "exefs/main"}));
    // A split needs something after the child's name, and the child must be the first component of
    // the path.
    EXPECT_EQ(split_child_program_path("program3"), std::nullopt);
    EXPECT_EQ(split_child_program_path("romfs/program3/x"), std::nullopt);
    EXPECT_TRUE(is_exefs_path("exefs/main"));
    EXPECT_TRUE(is_exefs_path("program12/exefs/main.npdm"));
    // Only paths below an ExeFS count, not the directory itself. The ExeFS must be at the top or
    // directly in a valid child Program, which rules out program16.
    EXPECT_FALSE(is_exefs_path("exefs"));
    EXPECT_FALSE(is_exefs_path("romfs/exefs/x"));
    EXPECT_FALSE(is_exefs_path("program16/exefs/main"));
}

// Case and underscores are normalized first, and the result must then be a known tag. A
// well-formed but unknown "xx-yy" is refused, and so is a bare "en".
TEST(QelOverlay, LanguageTags) {
    EXPECT_EQ(normalize_language_tag("EN_us"), "en-us");
    EXPECT_EQ(normalize_language_tag("zh-Hant"), "zh-hant");
    EXPECT_EQ(normalize_language_tag("ES_419"), "es-419");
    EXPECT_EQ(normalize_language_tag("en"), std::nullopt);
    EXPECT_EQ(normalize_language_tag("xx-yy"), std::nullopt);
}

}  // namespace
}  // namespace ordwick
