// Walking QEL packages into package-relative trees, and the root control.nacp.
#include "import/qel_tree.h"

#include <gtest/gtest.h>

#include <functional>

#include "fixture/console_builder.h"
#include "support/qel_builder.h"

namespace ordwick {
namespace {

using fixture::pattern_bytes;
using fixture::QelEntrySpec;
using fixture::QelPackageSpec;
using fixture::QelRawImage;

// The fixed title appears as 0100000000010000 in the expected root-entry messages, so changing it
// here breaks those strings.
QelPackageSpec package_with(std::vector<QelEntrySpec> files, uint8_t kind = 0) {
    QelPackageSpec p;
    p.title_id = 0x0100000000010000;
    p.kind = kind;
    p.files = std::move(files);
    return p;
}

// The walk of package 0 of `image`, or its error message.
Result<QelPackageTree> walk_image(const QelRawImage& image, const ImportLimits& limits = {}) {
    // The same limits govern both reading the index and walking it, and either step can refuse the
    // image. A message in these tests may therefore come from the index reader.
    auto index = fixture::read_qel_bytes(fixture::encode_qel(image), limits);
    if (!index)
        return std::unexpected(index.error());
    return walk_qel_package_tree(*index, index->packages[0], limits);
}

Result<QelPackageTree> walk_files(std::vector<QelEntrySpec> files, uint8_t kind = 0) {
    return walk_image(fixture::build_qel_image({package_with(std::move(files), kind)}));
}

// An empty string stands for a walk that succeeded.
std::string walk_error(std::vector<QelEntrySpec> files, uint8_t kind = 0) {
    auto tree = walk_files(std::move(files), kind);
    return tree ? "" : tree.error().message;
}

// The root's control, logo and control.nacp don't keep their place: the walk puts them under data.
// The other entries keep their paths.
TEST(QelTree, PackageRelativePaths) {
    auto tree = walk_files({{"exefs/main", {1}},
                            {"romfs/a/b.bin", {2}},
                            {"data/x", {3}},
                            {"program3/exefs/main", {4}},
                            {"control/c", {5}},
                            {"logo/l", {6}},
                            {"control.nacp", pattern_bytes(0x4000, 1)}});
    ASSERT_TRUE(tree) << tree.error().message;
    std::vector<std::string> files;
    for (const auto& [path, file] : tree->files)
        files.push_back(path);
    EXPECT_EQ(files, (std::vector<std::string>{"data/control.nacp", "data/control/c", "data/logo/l",
                                               "data/x", "exefs/main", "program3/exefs/main",
                                               "romfs/a/b.bin"}));
    // Only the path changes on the way; the entry still refers to file 6, the seventh in the list
    // above.
    EXPECT_EQ(tree->files.at("data/control.nacp").file, 6u);
    // Parent directories are part of the tree, and "data/control" and "data/logo" appear under
    // their new names only.
    EXPECT_EQ(tree->directories,
              (std::set<std::string>{"data", "data/control", "data/logo", "exefs", "program3",
                                     "program3/exefs", "romfs", "romfs/a"}));
    // The lookup accepts directories as well as files.
    EXPECT_TRUE(tree_has_path(*tree, "romfs/a"));
    EXPECT_TRUE(tree_has_path(*tree, "exefs/main"));
    EXPECT_FALSE(tree_has_path(*tree, "romfs/b"));
}

// A package names its exefs and romfs in fields of its own, so the walk finds them even when the
// root's child list leaves them out.
TEST(QelTree, ContentDirectoriesNeedNotBeListed) {
    QelPackageSpec listed = package_with({{"exefs/main", {1}}, {"romfs/r", {2}}});
    QelPackageSpec unlisted = listed;
    unlisted.list_content_under_root = false;
    auto a = walk_image(fixture::build_qel_image({listed}));
    auto b = walk_image(fixture::build_qel_image({unlisted}));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    // Two trees that both lacked the content directories would also be equal, so this checks that
    // they were really walked.
    EXPECT_TRUE(a->files.contains("exefs/main"));
}

TEST(QelTree, RootEntries) {
    const std::string expected = "; expected exefs, romfs, data or program1..program15";
    const std::string prefix =
        "unsupported import profile: QEL package #0 (0100000000010000) has unsupported root "
        "entry ";
    // 15 is the highest child Program number the root accepts; the cases below show 16, a leading
    // zero and a capital letter being refused.
    EXPECT_EQ(walk_error({{"data/a", {1}}, {"program15/exefs/main", {2}}}), "");
    EXPECT_EQ(walk_error({{"readme.txt", {1}}}), prefix + "file \"readme.txt\"" + expected);
    EXPECT_EQ(walk_error({{"program01/a", {1}}}), prefix + "directory \"program01\"" + expected);
    EXPECT_EQ(walk_error({{"program16/a", {1}}}), prefix + "directory \"program16\"" + expected);
    EXPECT_EQ(walk_error({{"Data/a", {1}}}), prefix + "directory \"Data\"" + expected);
    // program1 is a valid name, but not in a package of kind 2, an add-on, which may not contain
    // Programs.
    EXPECT_EQ(walk_error({{"program1/a", {1}}}, 2),
              "unsupported import profile: executable Program directories in DLC are unsupported");
    // The root's control is moved to data/control, where the package already has a directory of
    // that name. The next case is the same clash for the control.nacp file.
    EXPECT_EQ(walk_error({{"control/a", {1}}, {"data/control/b", {2}}}),
              "QEL: duplicate child Program directory");
    EXPECT_EQ(walk_error({{"control.nacp", pattern_bytes(0x4000, 1)},
                          {"data/control.nacp", pattern_bytes(0x4000, 2)}}),
              "QEL: root control.nacp collides with data/control.nacp");
}

TEST(QelTree, SecondDataDirectoryAndEscapedNames) {
    QelRawImage image =
        fixture::build_qel_image({package_with({{"data/a", {1}}, {"x\ty/b", {2}}})});
    const std::string expected = "; expected exefs, romfs, data or program1..program15";
    const std::string prefix =
        "unsupported import profile: QEL package #0 (0100000000010000) has unsupported root "
        "entry ";
    auto tree = walk_image(image);
    ASSERT_FALSE(tree);
    // The tab in the name is written as a backslash and "t", so a name taken from the file can't
    // put control characters into the message.
    EXPECT_EQ(tree.error().message, prefix + "directory \"x\\ty\"" + expected);
    // Rename the second directory to "data".
    const uint32_t second = fixture::qel_directory_index(image, 0, "x\ty");
    // The new name is added to the image's name pool and the directory entry is pointed at it.
    std::tie(image.directories[second].name_offset, image.directories[second].name_length) =
        image.add_name("data");
    // The pool has grown, so its recorded size must follow before the image is sealed and encoded.
    image.pool_size = image.pool.size();
    seal_qel(image);
    tree = walk_image(image);
    ASSERT_FALSE(tree);
    // A second "data" is refused with the same message as an unknown directory: the name is
    // acceptable only once.
    EXPECT_EQ(tree.error().message, prefix + "directory \"data\"" + expected);
}

TEST(QelTree, RootNodeFaults) {
    QelRawImage image = fixture::build_qel_image({package_with({{"data/a", {1}}})});
    // Every change is made to a copy and sealed again, so the faults don't add up and the walk
    // meets only the one under test.
    auto fault = [&](const std::function<void(QelRawImage&)>& change) {
        QelRawImage copy = image;
        change(copy);
        seal_qel(copy);
        auto tree = walk_image(copy);
        return tree ? std::string() : tree.error().message;
    };
    EXPECT_EQ(fault([](QelRawImage& i) { i.packages[0].root = 99; }),
              "QEL: package root out of range");
    EXPECT_EQ(fault([](QelRawImage& i) { i.packages[0].exefs = 0; }),
              "QEL: package content directory index is invalid");
    // The image has little more than a root and data, so index 7 names no directory.
    EXPECT_EQ(fault([](QelRawImage& i) { i.packages[0].romfs = 7; }),
              "QEL: package content directory index is invalid");
    // A child slot naming no node.
    EXPECT_EQ(fault([](QelRawImage& i) { i.child_slots[0] = 50; }),
              "unsupported import profile: QEL package #0 (0100000000010000) has unsupported root "
              "entry invalid node 50; expected exefs, romfs, data or program1..program15");
    // Slot 0 belongs to the root and slot 1 to data. The same bad node 50 is reported as an
    // unsupported root entry in the first case and as a plain range error further down.
    EXPECT_EQ(fault([](QelRawImage& i) { i.child_slots[1] = 50; }), "QEL: child node out of range");
}

TEST(QelTree, DuplicateRootEntry) {
    QelRawImage image =
        fixture::build_qel_image({package_with({{"data/a", {1}}, {"program1/b", {2}}})});
    // Both of the root's slots now name the data directory, and program1 is no longer reachable.
    // The repeat is caught by node, before its name is judged.
    image.child_slots[1] = image.child_slots[0];
    seal_qel(image);
    auto tree = walk_image(image);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().message, "QEL: duplicate package root entry");
}

TEST(QelTree, RootControlNacp) {
    EXPECT_EQ(walk_error({{"control.nacp", pattern_bytes(100, 1)}}),
              "QEL: root control.nacp is not 0x4000 bytes");
    QelRawImage image = fixture::build_qel_image(
        {package_with({{"control.nacp", pattern_bytes(0x4000, 1)}, {"data/x", {1}}})});
    // A second root entry of the same name and size.
    QelRawImage twice = fixture::build_qel_image({package_with(
        {{"control.nacp", pattern_bytes(0x4000, 1)}, {"control.nacp", pattern_bytes(0x4000, 2)}})});
    // Reading the index doesn't object to two files of one name; the lookup is what detects the
    // duplicate.
    auto index = fixture::read_qel_bytes(fixture::encode_qel(twice));
    ASSERT_TRUE(index) << index.error().message;
    auto found = find_root_control_nacp(*index, index->packages[0]);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message, "QEL: duplicate root control.nacp");

    auto plain = fixture::read_qel_bytes(fixture::encode_qel(image));
    ASSERT_TRUE(plain);
    auto one = find_root_control_nacp(*plain, plain->packages[0]);
    ASSERT_TRUE(one);
    // The result is an index into the file table, 0 here because control.nacp comes first in the
    // package.
    EXPECT_EQ(*one, std::optional<uint64_t>(0));
}

TEST(QelTree, DirectoryWalkRules) {
    // Names that differ only in case can't be stored side by side on a file system that ignores
    // case, so siblings are compared without it.
    EXPECT_EQ(walk_error({{"romfs/Main", {1}}, {"romfs/main", {2}}}),
              "QEL: duplicate or case-colliding sibling names");
    EXPECT_EQ(walk_error({{"romfs/a:b", {1}}}),
              "unsupported import profile: unsafe or non-ASCII portable path");
    // Windows reserves "con" whatever the extension, so "con.txt" is refused as well.
    EXPECT_EQ(walk_error({{"romfs/con.txt", {1}}}), "Windows reserved path component");
    EXPECT_EQ(walk_error({{"romfs/a.", {1}}}),
              "unsupported import profile: unsafe or non-ASCII portable path");
}

TEST(QelTree, NodesListedTwice) {
    QelRawImage image =
        fixture::build_qel_image({package_with({{"romfs/a/x", {1}}, {"romfs/b/y", {2}}})});
    const uint32_t a = fixture::qel_directory_index(image, 0, "romfs/a");
    const uint32_t b = fixture::qel_directory_index(image, 0, "romfs/b");
    // Redirects b's only child slot to `node`, which leaves b's own file y unlisted and gives the
    // chosen node a second parent.
    auto fault = [&](uint32_t node) {
        QelRawImage copy = image;
        copy.child_slots[copy.directories[b].first_child] = node;
        seal_qel(copy);
        auto tree = walk_image(copy);
        return tree ? std::string() : tree.error().message;
    };
    // b lists a's file, or a itself (a directory under two parents).
    EXPECT_EQ(fault(static_cast<uint32_t>(image.directory_count)), "QEL: file node listed twice");
    // Nothing loops here: a is simply reached a second time through b. A directory seen before is
    // reported like a cycle, since the walk allows each directory only one parent.
    EXPECT_EQ(fault(a), "QEL: directory tree is cyclic or too deep");
    // An empty-named directory child.
    QelRawImage empty = image;
    // A zero length empties the name without touching the name pool.
    empty.directories[a].name_length = 0;
    seal_qel(empty);
    auto tree = walk_image(empty);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().message, "QEL: directory child has an empty name");
}

// romfs/a/b/c has four components, so a limit of 4 lets it through and 3 does not.
TEST(QelTree, DepthLimit) {
    ImportLimits limits;
    limits.max_path_depth = 4;
    QelRawImage image = fixture::build_qel_image({package_with({{"romfs/a/b/c", {1}}})});
    EXPECT_TRUE(walk_image(image, limits));
    limits.max_path_depth = 3;
    auto deep = walk_image(image, limits);
    ASSERT_FALSE(deep);
    // The path rule of the deepest directory refuses it before the walk goes deeper.
    EXPECT_EQ(deep.error().message, "empty, long or deep import path");
    // A directory that lists itself.
    const uint32_t a = fixture::qel_directory_index(image, 0, "romfs/a");
    // The slot that listed b now lists a itself, so following it would never end.
    image.child_slots[image.directories[a].first_child] = a;
    seal_qel(image);
    // The default limits apply here, not the 3 set above, so the refusal comes from the repeated
    // directory and not from the lowered depth limit.
    auto cyclic = walk_image(image);
    ASSERT_FALSE(cyclic);
    EXPECT_EQ(cyclic.error().message, "QEL: directory tree is cyclic or too deep");
}

}  // namespace
}  // namespace ordwick
