// Pinning source roots, relative opens below them, the directory cache and the
// sorted, filtered directory scan.
#include "import/pinned_root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "cli/source_tree_size.h"
#include "import/pinned_tree_reader.h"
#include "import/source_tree_fixture.h"
#include "platform/directory.h"

namespace ordwick {
namespace {

using testing::SourceFolder;

// Opens below a pinned root report refusals with kind Io, whereas the directory scan reports
// InvalidInput, sometimes for the same text. Tests compare whole errors, so the right helper
// matters.
WriterError io_text(const std::string& text) {
    return make_error(WriterErrorKind::Io, text);
}
WriterError unsupported(const std::string& reason) {
    return invalid_input_error("unsupported import profile: " + reason);
}

// Throws because ASSERT macros cannot be used in a function that returns a value; the exception
// fails the calling test before it uses a root it did not get.
PinnedRoot pin(const SourceFolder& folder) {
    auto pinned = pin_source_root(folder.root());
    if (!pinned)
        throw std::runtime_error(pinned.error().message);
    return std::move(*pinned);
}

// Keeps the order of the scan, so comparing the result also checks the sorting.
std::vector<std::string> names_of(const std::vector<SourceEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries)
        out.push_back(entry.name);
    return out;
}

TEST(PinSourceRoot, PinsAFolderAndNormalisesItsPath) {
    SourceFolder folder;
    folder.make_directory("tree/inner");
    // The doubled slash, the dot component and the trailing slash must all vanish from the stored
    // path.
    auto pinned = pin_source_root(folder.root() + "//tree/./inner/");
    ASSERT_TRUE(pinned) << pinned.error().message;
    EXPECT_EQ(pinned->root_path(), folder.path("tree/inner"));
    EXPECT_FALSE(pinned->declared_files());
    auto info = pinned->root()->info();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->is_directory);
}

TEST(PinSourceRoot, RelativePathsStartAtTheCurrentDirectory) {
    SourceFolder folder;
    folder.make_directory("tree");
    folder.write_text("tree/a.txt", "a");
    auto before = std::filesystem::current_path();
    // The current directory belongs to the whole process. It is put back before the first ASSERT,
    // since a failing ASSERT returns at once and would leave later tests in this folder.
    std::filesystem::current_path(folder.root());
    auto pinned = pin_source_root("tree");
    std::filesystem::current_path(before);
    ASSERT_TRUE(pinned) << pinned.error().message;
    EXPECT_EQ(pinned->root_path(), folder.path("tree"));
    // By now the current directory has changed back, so this listing works only if the pin does
    // not depend on it.
    auto names = list_source_names(*pinned, "", 10);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"a.txt"});
}

TEST(PinSourceRoot, RefusesWhatIsNotAPlainDirectoryPath) {
    SourceFolder folder;
    folder.make_directory("real/tree");
    folder.link("linked", "real");
    folder.link("real/tree-link", "tree");
    folder.write_text("file.txt", "x");
    // A link is refused both as an ancestor and as the last component. Parent components are
    // refused by their text alone: real/../real/tree would name an existing directory.
    struct Case {
        std::string path;
        WriterError error;
    } cases[] = {
        {folder.path("linked/tree"), io_text("reparse point in import source")},
        {folder.path("real/tree-link"), io_text("reparse point in import source")},
        {folder.path("file.txt"), invalid_input_error("source ancestor is not a directory")},
        {folder.path("file.txt/below"), invalid_input_error("source ancestor is not a directory")},
        {folder.path("real/../real/tree"), invalid_input_error("parent traversal in source root")},
        {"..", invalid_input_error("parent traversal in source root")},
    };
    for (const Case& c : cases) {
        auto pinned = pin_source_root(c.path);
        ASSERT_FALSE(pinned) << c.path;
        EXPECT_EQ(pinned.error(), c.error) << c.path;
    }
    // This message carries the path and the system's error text, so kind and message are checked
    // separately.
    auto missing = pin_source_root(folder.path("absent"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, WriterErrorKind::Io);
    EXPECT_EQ(missing.error().message,
              "source handle " + folder.path("absent") + ": " + os_error_text(ENOENT));
}

// The test is on whole components, not on a bare string prefix: /a/bc shares the prefix /a/b but
// is a sibling. The root itself counts as below, with or without a trailing slash. Linux appends "
// (deleted)" to the path it reports for a removed directory, and that must not pass as the root.
TEST(PinSourceRoot, TheFinalPathMustLieBelowTheNamedRoot) {
    EXPECT_TRUE(path_lies_below("/a/b/c", "/a/b"));
    EXPECT_TRUE(path_lies_below("/a/b", "/a/b/"));
    EXPECT_FALSE(path_lies_below("/a/bc", "/a/b"));
    EXPECT_FALSE(path_lies_below("/a/B", "/a/b"));  // letter case counts
    EXPECT_FALSE(path_lies_below("/a/b (deleted)", "/a/b"));
    EXPECT_FALSE(path_lies_below("/a", "/a/b"));
    // The root "/" already ends in a separator, so adding another before comparing would reject
    // every path.
    EXPECT_TRUE(path_lies_below("/anything", "/"));
}

TEST(OpenPinnedRelative, OpensFilesAndTheRootBelowThePinnedHandle) {
    SourceFolder folder;
    folder.write_text("exefs/main", "module");
    auto pinned = pin(folder);

    // An empty name opens the root again: the same directory by identity, but through a descriptor
    // of its own, so closing this one leaves the pinned handle open.
    auto root = open_pinned_relative(pinned, "");
    ASSERT_TRUE(root) << root.error().message;
    EXPECT_EQ(root->info()->identity, pinned.root()->info()->identity);
    EXPECT_NE(root->fd(), pinned.root()->fd());

    auto file = open_pinned_relative(pinned, "exefs/main");
    ASSERT_TRUE(file) << file.error().message;
    // The buffer size sets how much is read, so it must equal the 6 bytes of "module".
    Bytes bytes(6);
    ASSERT_TRUE(file->read_exact_at(bytes, 0));
    EXPECT_EQ(bytes, (Bytes{'m', 'o', 'd', 'u', 'l', 'e'}));

    auto directory = open_pinned_relative(pinned, "exefs");
    ASSERT_TRUE(directory);
    EXPECT_TRUE(directory->info()->is_directory);
}

TEST(OpenPinnedRelative, NeverLeavesTheTreeNorFollowsLinks) {
    SourceFolder outside;
    outside.write_text("secret", "s");
    SourceFolder folder;
    folder.write_text("romfs/a.bin", "a");
    folder.link("romfs/to-secret", outside.path("secret"));
    folder.link("linked-dir", outside.root());
    // Nothing writes to this pipe, so an ordinary blocking open for reading would hang here and
    // never return an error.
    folder.make_fifo("romfs/pipe");
    auto pinned = pin(folder);
    // The name cases are refused by spelling, even where the path would resolve inside the tree,
    // as romfs/../romfs/a.bin does. Colon and backslash are legal in Linux file names but refused
    // here. A file used as a directory passes the name check and yields the system's ENOTDIR.
    struct Case {
        std::string path;
        WriterError error;
    } cases[] = {
        {"romfs/to-secret", io_text("reparse point in import source")},
        {"linked-dir/secret", io_text("reparse point in import source")},
        {"romfs/pipe", io_text("special import source")},
        {"romfs/../romfs/a.bin", io_text("invalid relative name")},
        {"romfs//a.bin", io_text("invalid relative name")},
        {"./romfs/a.bin", io_text("invalid relative name")},
        {"romfs/", io_text("invalid relative name")},
        {"romfs/a:b", io_text("invalid relative name")},
        {"romfs/a\\b", io_text("invalid relative name")},
        {"romfs/a.bin/x", io_error(IoError::from_os(ENOTDIR))},
    };
    for (const Case& c : cases) {
        auto opened = open_pinned_relative(pinned, c.path);
        ASSERT_FALSE(opened) << c.path;
        EXPECT_EQ(opened.error(), c.error) << c.path;
    }
    auto missing = open_pinned_relative(pinned, "romfs/absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), io_error(IoError::from_os(ENOENT)));
}

TEST(OpenRelativeNt, RefusesNamesOfManyUnits) {
    SourceFolder folder;
    auto pinned = pin(folder);
    // 32,768 one-byte characters make 32,768 units. The second name reaches the same count with
    // half as many characters, 16,384 x 2, so counting characters instead of units would see only
    // 16,384.
    std::string long_name(32'768, 'a');
    auto opened = open_relative_nt(*pinned.root(), long_name, false, ShareRights::Read);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), io_text("name too long"));
    // Four-byte characters count as two units each.
    std::string wide;
    for (int i = 0; i < 16'384; ++i)
        wide += "\xF0\x9F\x98\x80";
    auto wide_open = open_relative_nt(*pinned.root(), wide, false, ShareRights::Read);
    ASSERT_FALSE(wide_open);
    EXPECT_EQ(wide_open.error(), io_text("name too long"));
}

TEST(WalkSourceDirectory, CachesEachDirectoryOnce) {
    SourceFolder folder;
    folder.make_directory("romfs/a/b");
    folder.write_text("romfs/file", "f");
    auto pinned = pin(folder);
    auto first = walk_source_directory(pinned, "romfs/a/b");
    ASSERT_TRUE(first) << first.error().message;
    auto again = walk_source_directory(pinned, "romfs/a/b");
    ASSERT_TRUE(again);
    // Equal pointers show that the second walk returned the cached handle and did not open the
    // directory again. The empty path below likewise yields the pinned root's own handle, unlike
    // open_pinned_relative, which opens a new one.
    EXPECT_EQ(first->get(), again->get());
    auto root = walk_source_directory(pinned, "");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->get(), pinned.root().get());

    // Renaming a cached directory does not redirect opens below it.
    std::filesystem::rename(folder.path("romfs/a"), folder.path("romfs/moved"));
    folder.write_text("romfs/moved/b/late.txt", "l");
    // No directory romfs/a exists any more, so a fresh walk by name would fail; success shows that
    // the open went through the cached handle of romfs/a/b, which still refers to the moved
    // directory.
    auto late = open_pinned_relative(pinned, "romfs/a/b/late.txt");
    EXPECT_TRUE(late) << late.error().message;

    // The walk accepts directories alone, so an existing file fails with ENOTDIR.
    auto file = walk_source_directory(pinned, "romfs/file");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), io_error(IoError::from_os(ENOTDIR)));
}

TEST(WalkSourceDirectory, ThreadsShareTheCache) {
    SourceFolder folder;
    // File n lives in directory n % 3, so f7 is in romfs/d1. The threads below rebuild paths by
    // the same rule, and a mismatch would count as a failure.
    for (int i = 0; i < 8; ++i)
        folder.write_text("romfs/d" + std::to_string(i % 3) + "/f" + std::to_string(i), "x");
    auto pinned = pin(folder);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop changes it while threads run; the rest is
        // shared by reference and outlives them through the joins below. Each thread starts at a
        // different file, so first opens of the three directories can collide in the cache.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                // The % operators apply left to right: for t = 3 and i = 6, 9 % 8 = 1 gives
                // romfs/d1/f1.
                std::string path = "romfs/d" + std::to_string((i + t) % 8 % 3) + "/f" +
                                   std::to_string((i + t) % 8);
                if (!open_pinned_relative(pinned, path))
                    ++failures;
            }
        });
    }
    // Joining must come before the count is read and before the pinned root and folder are
    // destroyed.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(ScanSourceTree, ListsSortedEntriesWithSizesAndTimes) {
    SourceFolder folder;
    folder.write_text("a.txt", "abc");
    folder.write_text("B.txt", "");
    folder.make_directory("dir");
    // A fixed time in Unix seconds lets the whole entry be compared below, its time included.
    folder.touch("a.txt", 1'000'000'000);
    auto pinned = pin(folder);
    // The limit equals the number of entries, which must still pass; the same scan with 2 fails
    // below.
    auto entries = scan_source_tree(pinned, "", 3);
    ASSERT_TRUE(entries) << entries.error().message;
    ASSERT_EQ(entries->size(), 3u);
    // Names sort by byte value, so the capital B (0x42) comes before a (0x61).
    EXPECT_EQ(names_of(*entries), (std::vector<std::string>{"B.txt", "a.txt", "dir"}));
    // 2001-09-09 01:46:40 UTC in 100-ns units since 1601.
    EXPECT_EQ(
        (*entries)[1],
        (SourceEntry{"a.txt", 3, (1'000'000'000ull + 11'644'473'600ull) * 10'000'000ull, false}));
    EXPECT_TRUE((*entries)[2].is_dir);
    // A directory reports size 0, not the size the file system gives for it.
    EXPECT_EQ((*entries)[2].size, 0u);

    auto over = scan_source_tree(pinned, "", 2);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), resource_limit_error("directory exceeds entry budget"));
    // A limit of 0 is a real limit, which an empty directory satisfies.
    auto empty_dir = scan_source_tree(pinned, "dir", 0);
    ASSERT_TRUE(empty_dir);
    EXPECT_TRUE(empty_dir->empty());
}

TEST(ScanSourceTree, AHugeDirectoryIsListedOnlyPastItsBudget) {
    SourceFolder folder;
    for (int i = 0; i < 6; ++i)
        folder.write_text("f" + std::to_string(i), "x");
    PinnedRoot pinned = pin(folder);
    // The plain listing stops quietly at its limit, and 0 means no entries, not unlimited; leaving
    // the argument out lists everything. Turning an excess into an error is left to the scan.
    auto some = list_directory_entries(*pinned.root(), 3);
    ASSERT_TRUE(some);
    EXPECT_EQ(some->size(), 3u);
    auto none = list_directory_entries(*pinned.root(), 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto all = list_directory_entries(*pinned.root());
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 6u);
    // The scan reads one entry past its limit and fails as before.
    auto over = scan_source_tree(pinned, "", 5);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), resource_limit_error("directory exceeds entry budget"));
    auto exact = scan_source_tree(pinned, "", 6);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), 6u);
}

TEST(ScanSourceTree, RefusesLinksSpecialFilesAndBadNames) {
    // Each case makes one bad entry in its own folder, so the error can have no other source.
    // Names may have up to 240 bytes: 241 is refused here and 240 accepted below.
    struct Case {
        const char* label;
        std::function<void(SourceFolder&)> make;
        WriterError error;
    } cases[] = {
        {"link", [](SourceFolder& f) { f.link("x", "/"); },
         invalid_input_error("reparse point in import source")},
        {"pipe", [](SourceFolder& f) { f.make_fifo("x"); }, unsupported("special import source")},
        {"non-UTF-8", [](SourceFolder& f) { f.write_text("bad\xff", "x"); },
         unsupported("non-UTF8 name")},
        {"long", [](SourceFolder& f) { f.write_text(std::string(241, 'n'), "x"); },
         unsupported("long/nonportable source name")},
        {"long companion that stays",
         [](SourceFolder& f) {
             // The 239-byte name is allowed, but its companion has 241 bytes. Its content is not
             // valid metadata, so it is not removed and its length counts.
             f.write_text(std::string(239, 'n'), "x");
             f.write_text("._" + std::string(239, 'n'), "not metadata");
         },
         unsupported("long/nonportable source name")},
    };
    for (const Case& c : cases) {
        SourceFolder folder;
        c.make(folder);
        auto pinned = pin(folder);
        auto entries = scan_source_tree(pinned, "", 100);
        ASSERT_FALSE(entries) << c.label;
        EXPECT_EQ(entries.error(), c.error) << c.label;
    }
    SourceFolder fine;
    fine.write_text(std::string(240, 'n'), "x");
    // This companion name has 242 bytes, over the limit, yet the scan succeeds because valid
    // metadata is removed before names are measured.
    fine.write(std::string("._") + std::string(238, 'n') + "nn", testing::apple_double(64, 38, 26));
    // 238 + 2 letters spell the same 240-byte name as the first write, so one file is left to
    // list.
    fine.write_text(std::string(238, 'n') + "nn", "x");
    auto pinned = pin(fine);
    auto entries = scan_source_tree(pinned, "", 100);
    ASSERT_TRUE(entries) << entries.error().message;
    EXPECT_EQ(names_of(*entries), std::vector<std::string>{std::string(240, 'n')});
}

TEST(ScanSourceTree, RemovesMacosMetadataOnly) {
    using testing::apple_double;
    using testing::ds_store;
    // A companion is removed if the file or directory it belongs to exists and its metadata entry
    // lies within the file and after the header. An AppleDouble header has 26 bytes and one entry
    // record 12, so data may start at 38: 37 is too early, 38 + 26 = 64 just fits, and 38 + 27 =
    // 65 is past the end. A store file needs its usual header and at least 8 bytes.
    struct Case {
        const char* label;
        std::string name;
        Bytes bytes;
        bool removed;
    } cases[] = {
        {"companion", "._a.txt", apple_double(64, 38, 26), true},
        {"companion of a directory", "._dir", apple_double(64, 38, 26), true},
        {"companion without its file", "._b.txt", apple_double(64, 38, 26), false},
        {"entry inside the header", "._a.txt", apple_double(64, 37, 1), false},
        {"entry past the end", "._a.txt", apple_double(64, 38, 27), false},
        {"short companion", "._a.txt", Bytes(25, 0), false},
        {"companion of nothing", "._", apple_double(64, 38, 26), false},
        {"store file", ".DS_Store", ds_store(8), true},
        {"store file of 7 bytes", ".DS_Store", ds_store(7), false},
        {"store file with another header", ".DS_Store", Bytes(16, 1), false},
    };
    for (const Case& c : cases) {
        SourceFolder folder;
        folder.write_text("a.txt", "a");
        // Both a.txt and dir exist in each case, so each companion name except ._b.txt and the
        // bare ._ has an owner.
        folder.make_directory("dir");
        folder.write(c.name, c.bytes);
        auto pinned = pin(folder);
        auto names = list_source_names(pinned, "", 100);
        ASSERT_TRUE(names) << c.label << ": " << names.error().message;
        bool present = std::find(names->begin(), names->end(), c.name) != names->end();
        EXPECT_EQ(present, !c.removed) << c.label;
    }
}

TEST(ScanSourceTree, DeclaredFilesAreKeptUnreadInEveryDirectory) {
    SourceFolder folder;
    folder.write("romfs/x/.DS_Store", testing::ds_store(8));
    folder.write("romfs/y/.DS_Store", testing::ds_store(8));
    folder.write("exefs/.DS_Store", testing::ds_store(8));
    folder.write_text("exefs/main", "m");
    folder.write("exefs/._main", testing::apple_double(64, 38, 26));
    // Declared paths are relative to the root and matched in full: declaring the store file in
    // romfs/x does not protect the one in romfs/y.
    auto pinned = with_declared_files(pin(folder), {"romfs/x/.DS_Store", "exefs/.DS_Store"});
    ASSERT_TRUE(pinned.declared_files());
    // The lambda returns a value, so it cannot use ASSERT; on failure it records the error and
    // returns an empty list instead of reading a result that is not there.
    auto listed = [&](const std::string& dir) {
        auto names = list_source_names(pinned, dir, 10);
        EXPECT_TRUE(names) << names.error().message;
        return names ? *names : std::vector<std::string>{};
    };
    EXPECT_EQ(listed("romfs/x"), std::vector<std::string>{".DS_Store"});
    EXPECT_TRUE(listed("romfs/y").empty());  // not declared: inspected and removed
    // A declared file in the same directory does not keep ._main, which is not declared itself.
    EXPECT_EQ(listed("exefs"), (std::vector<std::string>{".DS_Store", "main"}));
}

TEST(MeasureSourceTree, WalksThePinnedTree) {
    SourceFolder folder;
    folder.write_text("exefs/main", "12345");
    folder.write_text("romfs/a/b.bin", "12");
    folder.write_text("romfs/.listing", "ignored");
    folder.write("romfs/.DS_Store", testing::ds_store(8));
    auto size = measure_source_tree(folder.root(), 1'000'000);
    ASSERT_TRUE(size) << size.error().message;
    // The store file is filtered out before counting, while .listing counts as an entry.
    EXPECT_EQ(size->entries, 6u);  // exefs, main, romfs, .listing, a, b.bin
    // 5 bytes of main and 2 of b.bin; the 7 bytes of .listing are left out, or the sum would be
    // 14.
    EXPECT_EQ(size->bytes, 7u);
    EXPECT_EQ(size->listing_paths, std::vector<std::string>{"romfs/.listing"});

    // The budget covers the whole tree: no single directory here holds more than three entries,
    // but together they have six.
    auto over = measure_source_tree(folder.root(), 5);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), resource_limit_error("directory exceeds entry budget"));
    // The next budget of 100 is ample, so the link itself must stop the walk; it is not skipped.
    folder.link("romfs/link", "a");
    auto linked = measure_source_tree(folder.root(), 100);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), invalid_input_error("reparse point in import source"));
}

TEST(PinnedRootTreeReader, ServesTheAuditsTreeAccess) {
    SourceFolder folder;
    folder.write_text("exefs/main", "m");
    folder.write("exefs/.DS_Store", testing::ds_store(8));
    auto pinned = pin_source_root(folder.root());
    ASSERT_TRUE(pinned);
    // The reader shares ownership of the root, which is moved out of `pinned`; from here on the
    // root must be used through the reader. Its listing applies the same metadata filter, so
    // .DS_Store is gone.
    PinnedRootTreeReader reader(std::make_shared<const PinnedRoot>(std::move(*pinned)));
    EXPECT_EQ(reader.list_source_names("exefs", 10).value(), std::vector<std::string>{"main"});
    EXPECT_TRUE(reader.open_pinned_relative("exefs/main"));
    EXPECT_FALSE(reader.open_pinned_relative("exefs/absent"));
}

}  // namespace
}  // namespace ordwick
