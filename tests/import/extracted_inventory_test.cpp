// The inventory of declared ExeFS/RomFS trees and the content search of dumps.
#include "import/extracted_inventory.h"

#include <gtest/gtest.h>

#include "import/source_tree_fixture.h"
#include "import/tree_exefs_sources.h"
#include "import/verified_source.h"
#include "platform/process.h"

namespace ordwick {
namespace {

using testing::SourceFolder;

// Pins the folder once and shares the result, since a test hands the same root to the tree and to
// the walk. Failure throws because ASSERT macros need a function that returns void, and going on
// would dereference a missing result.
std::shared_ptr<const PinnedRoot> pin_shared(const std::string& path) {
    auto pinned = pin_source_root(path);
    if (!pinned)
        throw std::runtime_error(pinned.error().message);
    return std::make_shared<const PinnedRoot>(std::move(*pinned));
}

// Keeps what the walk wrote beside the status it returned, so a test can check tree and counters
// after success, or the error after a refusal.
struct Inventory {
    DeclaredTree tree;
    ExtractedWalkState state;
    Status status;
};

// Inventories the tree of `declaration` below `folder`.
Inventory inventory(const SourceFolder& folder, SnapshotDeclaration declaration,
                    const ImportLimits& limits = {}) {
    Inventory out;
    out.tree.declaration = std::move(declaration);
    // Prefix and views are read from the declaration inside the tree, because the parameter has
    // just been moved from.
    out.tree.prefix = tree_prefix(out.tree.declaration);
    out.tree.program_views = out.tree.declaration.program_views;
    out.tree.source_root = pin_shared(folder.root());
    out.tree.cancel = new_cancel_token();
    // The status is stored and not asserted here, since the refusal and budget tests expect it to
    // hold an error. The tree passed in is both input and output: it brings the declaration and
    // the cancel token and receives the entries.
    out.status = inventory_extracted_tree(out.tree.source_root, out.tree.prefix, "", out.tree,
                                          out.state, limits);
    return out;
}

// The key is a filler that no test here checks. A root of "." makes the folder itself the tree,
// while a name such as "pkg" places the tree one level down.
SnapshotDeclaration rooted(const std::string& root) {
    SnapshotDeclaration declaration;
    declaration.key = "k";
    declaration.root = root;
    return declaration;
}

// With the tree below pkg, each file has two paths: the source path keeps the prefix and the tree
// path drops it, so pkg/exefs/main is stored under exefs/main.
TEST(InventoryExtractedTree, RecordsFilesDirectoriesAndExefsDigests) {
    SourceFolder folder;
    folder.write_text("pkg/exefs/main", "module");
    folder.write_text("pkg/romfs/a/b.bin", "bb");
    // Left empty on purpose of the check below: a directory must be recorded even when no file
    // path leads through it.
    folder.make_directory("pkg/data");
    auto result = inventory(folder, rooted("pkg"));
    ASSERT_TRUE(result.status) << result.status.error().message;
    const DeclaredTree& tree = result.tree;
    EXPECT_EQ(tree.directories, (std::set<std::string>{"data", "exefs", "romfs", "romfs/a"}));
    ASSERT_EQ(tree.files.size(), 2u);
    const TreeFile& main = tree.files.at("exefs/main");
    EXPECT_EQ(main.source_path, "pkg/exefs/main");
    EXPECT_EQ(main.size, 6u);
    EXPECT_EQ(main.offset, 0u);
    // Compares shared pointers, so the file must hold the very root the tree was given, not a
    // second pin of the same folder.
    EXPECT_EQ(main.pinned_root, tree.source_root);
    EXPECT_EQ(main.content_sha256, sha256(Bytes{'m', 'o', 'd', 'u', 'l', 'e'}));
    const TreeFile& romfs = tree.files.at("romfs/a/b.bin");
    EXPECT_FALSE(romfs.content_sha256);  // RomFS content is listed, never read
    // 6 bytes of "module" plus 2 of "bb": a RomFS file counts towards the total even though it
    // gets no digest.
    EXPECT_EQ(result.state.total_bytes, 8u);
    // Four directories and two files. Directories join the set as well, so it is larger than the
    // file map.
    EXPECT_EQ(result.state.case_folded.size(), 6u);
    // The listing charges are taken back; each entry keeps its path charge.
    uint64_t lasting = 0;
    // Every entry below pkg is charged twice its source path, four times its tree path and 1024.
    // For pkg/data that is 2 * 8 + 4 * 4 + 1024 = 1056. The kMiB added afterwards does not depend
    // on the entries.
    for (auto [source, tree_path] :
         std::vector<std::pair<std::string, std::string>>{{"pkg/data", "data"},
                                                          {"pkg/exefs", "exefs"},
                                                          {"pkg/exefs/main", "exefs/main"},
                                                          {"pkg/romfs", "romfs"},
                                                          {"pkg/romfs/a", "romfs/a"},
                                                          {"pkg/romfs/a/b.bin", "romfs/a/b.bin"}})
        lasting += 2 * source.size() + 4 * tree_path.size() + 1024;
    EXPECT_EQ(tree.memory_estimate, kMiB + lasting);

    // The digest is the one the namespace re-walk recomputes.
    DeclaredTree again = result.tree;
    // The walk leaves the digest open in its state, so it has to be finished and stored in the
    // tree before a re-walk has anything to compare with.
    again.namespace_sha256 = result.state.namespace_digest.finish();
    EXPECT_TRUE(rehash_source_namespace(again, {}, nullptr));
    // The re-walk has just succeeded on the same folder, so the failure that follows can only come
    // from this one call.
    folder.touch("pkg/romfs/a/b.bin", 5);
    EXPECT_FALSE(rehash_source_namespace(again, {}, nullptr));
}

// The special root entries are treated differently: the data view moves below data/, the NACP file
// and the exclusion stay out of the file map, and the program view is not entered.
TEST(InventoryExtractedTree, DataViewsNacpAndExclusions) {
    SourceFolder folder;
    folder.write_text("exefs/main", "m");
    folder.write_text("control/x.bin", "x");
    folder.write_text("control.nacp", "n");
    folder.write_text("README", "r");
    folder.write_text("program1/exefs/main", "child");
    SnapshotDeclaration declaration = rooted(".");
    declaration.data_views = {"control"};
    declaration.nacp = "control.nacp";
    declaration.exclusions = {"README"};
    declaration.program_views = {"program1"};
    auto result = inventory(folder, declaration);
    ASSERT_TRUE(result.status) << result.status.error().message;
    const DeclaredTree& tree = result.tree;
    // No data folder exists on disk. The parent "data" appears because the view named control is
    // placed at data/control.
    EXPECT_EQ(tree.directories, (std::set<std::string>{"data", "data/control", "exefs"}));
    EXPECT_TRUE(tree.files.contains("data/control/x.bin"));
    EXPECT_EQ(tree.files.at("data/control/x.bin").source_path, "control/x.bin");
    EXPECT_FALSE(tree.files.contains("control.nacp"));
    EXPECT_FALSE(tree.files.contains("README"));
    EXPECT_EQ(result.state.matched_exclusions, std::set<std::string>{"README"});
    // Names kept out of the file map still enter the case-folded set. For program1 only the
    // directory itself is there and not its exefs, which shows that the walk stops at a program
    // view.
    EXPECT_TRUE(result.state.case_folded.contains("control.nacp"));
    EXPECT_TRUE(result.state.case_folded.contains("program1"));
    EXPECT_FALSE(result.state.case_folded.contains("program1/exefs"));
    EXPECT_EQ(tree.files.size(), 2u);

    // Data views hash under their on-disk path, as the re-walk sees them.
    DeclaredTree again = result.tree;
    again.namespace_sha256 = result.state.namespace_digest.finish();
    EXPECT_TRUE(rehash_source_namespace(again, {}, nullptr));
}

// Each case makes one change to the same base tree, in its files, its declaration or both, so the
// expected message can be tied to that change.
TEST(InventoryExtractedTree, Refusals) {
    struct Case {
        const char* label;
        std::function<void(SourceFolder&, SnapshotDeclaration&)> make;
        WriterError error;
    } cases[] = {
        {"unknown root entry",
         [](SourceFolder& f, SnapshotDeclaration&) { f.write_text("README", ""); },
         invalid_input_error("unsupported import profile: unknown root entry; declare an "
                             "explicit artifact exclusion")},
        {"excluded main",
         [](SourceFolder&, SnapshotDeclaration& d) { d.exclusions = {"exefs/main"}; },
         invalid_input_error("exclusion is not an allowed regular artifact")},
        {"excluded directory",
         [](SourceFolder&, SnapshotDeclaration& d) { d.exclusions = {"romfs/dir"}; },
         invalid_input_error("exclusion is not an allowed regular artifact")},
        {"case collision",
         [](SourceFolder& f, SnapshotDeclaration&) {
             // Needs a case-sensitive file system. On another kind both writes would land in one
             // file and nothing would collide.
             f.write_text("romfs/a.bin", "");
             f.write_text("romfs/A.bin", "");
         },
         invalid_input_error("case-colliding source paths")},
        {"nested ExeFS",
         [](SourceFolder& f, SnapshotDeclaration&) { f.make_directory("exefs/sub"); },
         invalid_input_error(
             "unsupported import profile: nested ExeFS requires explicit separate Program views")},
        {"data view file",
         [](SourceFolder& f, SnapshotDeclaration& d) {
             // Declaring the name matters: an undeclared file at the root would be refused as an
             // unknown root entry before its type came into question.
             f.write_text("logo", "");
             d.data_views = {"logo"};
         },
         invalid_input_error("ancillary data view is not a directory")},
        {"program view file",
         [](SourceFolder& f, SnapshotDeclaration& d) {
             f.write_text("program2", "");
             d.program_views = {"program2"};
         },
         invalid_input_error("child Program view is not a directory")},
        {"unportable name",
         [](SourceFolder& f, SnapshotDeclaration&) { f.write_text("romfs/con.txt", ""); },
         invalid_input_error("Windows reserved path component")},
    };
    for (const Case& c : cases) {
        SourceFolder folder;
        // Both paths exist before the case runs, so the two exclusion cases name a real file and a
        // real directory and are not refused for a missing path.
        folder.write_text("exefs/main", "m");
        folder.make_directory("romfs/dir");
        SnapshotDeclaration declaration = rooted(".");
        c.make(folder, declaration);
        auto result = inventory(folder, declaration);
        ASSERT_FALSE(result.status) << c.label;
        EXPECT_EQ(result.status.error(), c.error) << c.label;
    }
}

// The tree needs four nodes (exefs, exefs/main, romfs, romfs/a.bin) and 5 + 3 = 8 bytes. Each case
// lowers one limit below that and leaves the others at their defaults.
TEST(InventoryExtractedTree, Budgets) {
    SourceFolder folder;
    folder.write_text("exefs/main", "12345");
    folder.write_text("romfs/a.bin", "123");
    struct Case {
        const char* label;
        std::function<void(ImportLimits&)> set;
        WriterError error;
    } cases[] = {
        {"one file too large", [](ImportLimits& l) { l.max_file_bytes = 4; },
         resource_limit_error("tree file/total size budget")},
        {"total too large", [](ImportLimits& l) { l.max_total_bytes = 7; },
         resource_limit_error("tree file/total size budget")},
        // The siblings of a walked directory count once it is finished.
        {"nodes", [](ImportLimits& l) { l.max_nodes = 2; },
         resource_limit_error("tree inventory node/memory budget")},
        {"listing", [](ImportLimits& l) { l.max_nodes = 1; },
         resource_limit_error("directory exceeds entry budget")},
    };
    // With one node allowed, the root listing of exefs and romfs is already too long. With two it
    // fits, and the node budget runs out later in the walk, hence the different messages.
    for (const Case& c : cases) {
        ImportLimits limits;
        c.set(limits);
        auto result = inventory(folder, rooted("."), limits);
        ASSERT_FALSE(result.status) << c.label;
        EXPECT_EQ(result.status.error(), c.error) << c.label;
    }
    // Limits equal to what the tree needs must pass, so the budgets are inclusive.
    ImportLimits enough;
    enough.max_nodes = 4;
    enough.max_total_bytes = 8;
    enough.max_file_bytes = 5;
    EXPECT_TRUE(inventory(folder, rooted("."), enough).status);

    // The helper creates its own token, so the tree is filled by hand here to have the token set
    // before the walk starts.
    Inventory cancelled;
    cancelled.tree.source_root = pin_shared(folder.root());
    cancelled.tree.cancel = new_cancel_token();
    set_cancelled(cancelled.tree.cancel);
    EXPECT_EQ(inventory_extracted_tree(cancelled.tree.source_root, "", "", cancelled.tree,
                                       cancelled.state, {}),
              std::unexpected(cancelled_error("import cancelled")));
}

TEST(DeclaredTreeExeFsSources, RereadsTheInventoriedExefsFiles) {
    SourceFolder folder;
    folder.write_text("exefs/main", "module");
    auto result = inventory(folder, rooted("."));
    ASSERT_TRUE(result.status) << result.status.error().message;
    DeclaredTreeExeFsSources sources(result.tree);
    // The size is the length of "module", and the rewrite further down keeps it.
    ExeFsFile main{"exefs/main", "exefs/main", 6};
    auto extent = sources.open_source_extent(main);
    ASSERT_TRUE(extent) << extent.error().message;

    // Opens a new reader on each call and reads until it returns 0, so an error raised only at the
    // end of the file is seen too. The result is the error text, or an empty string after a
    // complete read.
    auto drain = [&] {
        auto reader = sources.open_verified_source_reader(main);
        EXPECT_TRUE(reader);
        Bytes buffer(16);
        for (;;) {
            auto got = (*reader)->read(buffer);
            if (!got)
                return got.error().text;
            if (*got == 0)
                return std::string();
        }
    };
    EXPECT_EQ(drain(), "");
    // Same length, different bytes: a size check could not notice this, only the digest taken
    // during the inventory can.
    folder.write_text("exefs/main", "MODULE");
    EXPECT_EQ(drain(), "source SHA-256 changed after inventory");
    // This path was not in the folder when it was inventoried, so the lookup is refused.
    EXPECT_EQ(sources.open_source_extent(ExeFsFile{"exefs/rtld", "exefs/rtld", 1}).error(),
              invalid_input_error("source missing"));
}

TEST(HashListedFile, NoticesFilesThatChangeWhileListed) {
    SourceFolder folder;
    folder.write_text("exefs/main", "123456");
    auto root = pin_shared(folder.root());
    ExtractedWalkState state;
    state.read_buffer.resize(4);  // several pieces
    // A 4-byte buffer splits the 6 bytes into at least two reads, and the digest must still equal
    // that of the whole content. The null token shows that hashing works without cancellation.
    EXPECT_EQ(hash_listed_file(*root, "exefs/main", 6, state, nullptr).value(),
              sha256(Bytes{'1', '2', '3', '4', '5', '6'}));
    // The caller passes the size seen while listing. Here it says 5 while the file holds 6, so no
    // digest is returned.
    EXPECT_EQ(hash_listed_file(*root, "exefs/main", 5, state, nullptr).error(),
              invalid_input_error("source changed during inventory"));

    // A process status file lists as empty but has bytes to read, as a file that
    // grows between its listing and its reading does.
    auto process = pin_shared("/proc/" + std::to_string(current_process_id()));
    // The listed size of 0 agrees with what the file reports, so the extra bytes show up only by
    // reading. This needs a system with /proc.
    EXPECT_EQ(hash_listed_file(*process, "status", 0, state, nullptr).error(),
              invalid_input_error("source grew during inventory"));

    CancelToken cancel = new_cancel_token();
    set_cancelled(cancel);
    EXPECT_EQ(hash_listed_file(*root, "exefs/main", 6, state, cancel).error(),
              cancelled_error("import cancelled"));
}

// The set holds paths with the root in front, while the argument is relative to the root:
// "control.nacp" matches because "base" and the name join to "base/control.nacp".
TEST(PathInNameSet, ComparesBelowTheDeclaredRoot) {
    SnapshotDeclaration declaration = rooted("base");
    declaration.nacp = "base/control.nacp";
    declaration.icons = {{"AmericanEnglish", "base/icon_en.jpg"}};
    EXPECT_TRUE(path_in_name_set(declaration, "control.nacp"));
    EXPECT_TRUE(path_in_name_set(declaration, "icon_en.jpg"));
    EXPECT_FALSE(path_in_name_set(declaration, "other"));
    declaration.root = ".";
    // With the root at "." nothing is put in front, so the same name no longer equals
    // "base/control.nacp".
    EXPECT_FALSE(path_in_name_set(declaration, "control.nacp"));
}

// Starts at the pinned root with depth 0 and a node count of 0, and passes on any error in place
// of a partial list.
Result<std::vector<std::string>> discover(const SourceFolder& folder,
                                          const ImportLimits& limits = {}) {
    auto root = pin_shared(folder.root());
    uint64_t count = 0;
    std::vector<std::string> candidates;
    OW_TRY(discover_content(*root, "", 0, limits, count, candidates));
    return candidates;
}

TEST(DiscoverContent, FindsContentRootsInADump) {
    SourceFolder dump;
    dump.make_directory("base/exefs");
    dump.make_directory("base/romfs");
    dump.make_directory("base/romfs/exefs");  // nothing below a content root is searched
    dump.make_directory("updates/v65536/exefs");
    // A data directory alone is enough to make its parent a content root.
    dump.make_directory("updates/v131072/data");
    dump.make_directory("extra/exefs");  // never searched
    dump.write_text("dlc/readme.txt", "");
    auto candidates = discover(dump);
    ASSERT_TRUE(candidates) << candidates.error().message;
    // The order is that of text, not of version numbers: "v131072" sorts before "v65536" because
    // '1' comes before '6'.
    EXPECT_EQ(*candidates, (std::vector<std::string>{"base", "updates/v131072", "updates/v65536"}));

    SourceFolder flat;
    flat.make_directory("exefs");
    EXPECT_EQ(discover(flat).value(), std::vector<std::string>{"."});

    ImportLimits one;
    one.max_snapshots = 1;
    EXPECT_EQ(discover(dump, one).error(), resource_limit_error("candidate limit"));
    ImportLimits few;
    // The count runs across directories. The root has four entries and base adds two, which makes
    // 6 and exceeds 5, although no single directory here holds more than four.
    few.max_nodes = 5;
    EXPECT_EQ(discover(dump, few).error(), resource_limit_error("directory exceeds entry budget"));
}

TEST(DiscoverContent, ContentRootsMustBeDirectories) {
    SourceFolder dump;
    dump.make_directory("base/exefs");
    dump.write_text("base/romfs", "");
    EXPECT_EQ(discover(dump).error(), invalid_input_error("content root is not a directory"));
    SourceFolder shallow;
    shallow.make_directory("base/a/exefs");
    ImportLimits depth;
    // Reaching the depth limit ends the search without an error: base/a lies at depth 2, so a
    // limit of 1 finds nothing and a limit of 2 finds it.
    depth.max_path_depth = 1;
    EXPECT_TRUE(discover(shallow, depth).value().empty());
    depth.max_path_depth = 2;
    EXPECT_EQ(discover(shallow, depth).value(), std::vector<std::string>{"base/a"});
}

}  // namespace
}  // namespace ordwick
