// Tests of tree verification against sources: node matching, byte comparison,
// the source reader's end checks, many files ahead of the read-ahead window,
// and the read-ahead thread count.
#include "import/tree_verification.h"

#include <gtest/gtest.h>

#include "../native/tree_archive_fixture.h"
#include "../restore/writer_error_print.h"
#include "import/pinned_root.h"
#include "source_tree_fixture.h"

namespace ordwick {
namespace {

using tree_testing::TreeArchive;
using write_testing::file_of;

// A source folder, the archive written from the same files and the declared
// tree that describes the folder.
struct VerifiedPair {
    // Declared first, so it is destroyed last, after the pinned root and the archive that were
    // made alongside it.
    testing::SourceFolder folder;
    // The contents as packed. Tests that rewrite the folder later leave this list alone, so tree()
    // goes on declaring the packed sizes until a test edits them.
    std::vector<std::pair<std::string, Bytes>> files;
    // Top-level names without a slash, since the constructor uses the whole string as the name of
    // one entry below the root.
    std::vector<std::string> directories;
    std::unique_ptr<TreeArchive> archive;
    std::shared_ptr<const PinnedRoot> pinned;

    // Writes the same bytes to the folder and into the archive's input tree, and pins the folder
    // once its contents are in place.
    explicit VerifiedPair(std::vector<std::pair<std::string, Bytes>> contents,
                          std::vector<std::string> dirs = {})
        : files(std::move(contents)), directories(std::move(dirs)) {
        InputTree root;
        std::map<std::string, InputTree> subtrees;
        for (const auto& [path, bytes] : files) {
            folder.write(path, bytes);
            // Splits at the first slash only: "exefs/main" becomes file "main" in subtree "exefs".
            // A deeper path would leave a slash in the file name, so paths may be at most one
            // directory deep. tree() splits the same way.
            const auto slash = path.find('/');
            if (slash == std::string::npos)
                root.push_back(file_of(path, bytes));
            else
                subtrees[path.substr(0, slash)].push_back(file_of(path.substr(slash + 1), bytes));
        }
        for (const std::string& dir : directories) {
            folder.make_directory(dir);
            // The lookup alone creates an empty subtree, which gives the archive a node for a
            // directory without files. A subtree already filled from the file list stays as it is.
            subtrees[dir];
        }
        for (auto& [name, entries] : subtrees)
            root.push_back(directory_entry(name, std::move(entries)));
        // Built from the bytes in memory and not read back from the folder, so a test can change a
        // source afterwards while the archive keeps the old bytes.
        archive = std::make_unique<TreeArchive>(std::move(root));
        pinned = std::make_shared<const PinnedRoot>(pin_source_root(folder.root()).value());
    }

    // The declared tree of the folder; with `pinned_files` the files are opened
    // below the pinned root, else by plain path.
    std::shared_ptr<DeclaredTree> tree(bool pinned_files = true) const {
        // Each call builds a new tree, so a test may edit one freely. No content digest is
        // recorded here; tests that need one set it themselves.
        auto tree = std::make_shared<DeclaredTree>();
        for (const auto& [path, bytes] : files) {
            TreeFile file;
            file.tree_path = path;
            file.source_path = path;
            if (pinned_files)
                file.pinned_root = pinned;
            else
                file.plain_path = folder.path(path);
            // The packed length, not the length now on disk. After a test grows or shortens a
            // source, the declaration is stale unless the test updates it too.
            file.size = bytes.size();
            tree->files.emplace(path, std::move(file));
        }
        for (const auto& [path, bytes] : files) {
            // Both exefs files insert "exefs", which must end up as one entry because the number
            // of nodes is compared with the archive.
            if (auto slash = path.find('/'); slash != std::string::npos)
                tree->directories.insert(path.substr(0, slash));
        }
        // Declares the empty directories the constructor archived; without them the node counts
        // would differ.
        for (const std::string& dir : directories)
            tree->directories.insert(dir);
        return tree;
    }

    // Pairs the tree with the identity of the archived snapshot it is to be compared with.
    std::vector<TreeVerificationItem> items(std::shared_ptr<const DeclaredTree> t) const {
        return {TreeVerificationItem{archive->identity(), std::move(t)}};
    }
};

// Long enough for the tests below to flip a byte deep inside, at offsets 100,000 and 150,000.
const Bytes kLarge = write_testing::random_bytes(200'000, 21);
const Bytes kText = write_testing::text_bytes(1000, 22);

// Includes an empty file, which must match as a node but adds nothing to the count of compared
// bytes.
std::vector<std::pair<std::string, Bytes>> standard_files() {
    return {{"exefs/main", kLarge}, {"exefs/main.npdm", kText}, {"romfs/empty.bin", {}}};
}

TEST(TreeVerification, ComparesEveryFileAndCountsTheBytes) {
    VerifiedPair pair(standard_files(), {"data"});
    // Both ways of opening a source must give the same total, 200,000 + 1,000 + 0 = 201,000 bytes.
    // The empty directory "data" is matched as well.
    for (bool pinned : {true, false}) {
        auto compared = verify_tree_against_sources(
            pair.archive->path(), pair.items(pair.tree(pinned)), tree_testing::quick_options());
        ASSERT_TRUE(compared) << compared.error().message;
        EXPECT_EQ(*compared, kLarge.size() + kText.size());
    }
}

TEST(TreeVerification, EmptyListValidatesTheArchiveOnly) {
    VerifiedPair pair(standard_files());
    // With nothing to compare the total is zero, yet the archive is still opened, as the Io error
    // for an absent path below shows.
    EXPECT_EQ(verify_tree_against_sources(pair.archive->path(), {}, tree_testing::quick_options())
                  .value(),
              0u);
    auto missing = verify_tree_against_sources(pair.archive->out("absent.tq"), {},
                                               tree_testing::quick_options());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, WriterErrorKind::Io);
}

TEST(TreeVerification, MismatchesBetweenTheTrees) {
    VerifiedPair pair(standard_files());
    struct Case {
        const char* name;
        // Edits a fresh declared tree that matched until then, so the expected error comes from
        // this one change; folder and archive stay the same for all cases.
        std::function<void(DeclaredTree&)> change;
        WriterError expected;
    };
    const Case cases[] = {
        {"extra file",
         [&](DeclaredTree& t) {
             // A copy of an existing entry, so its source can be opened and the surplus node is
             // the sole difference.
             TreeFile extra = t.files.at("exefs/main.npdm");
             t.files.emplace("exefs/extra", extra);
         },
         invalid_input_error("archived tree node count differs from source")},
        {"extra directory", [](DeclaredTree& t) { t.directories.insert("romfs/more"); },
         invalid_input_error("archived tree node count differs from source")},
        {"renamed directory",
         [](DeclaredTree& t) {
             // Erasing one name and inserting another keeps the node count equal, so the check of
             // the count passes and the name itself is refused.
             t.directories.erase("romfs");
             t.directories.insert("romfz");
         },
         invalid_input_error("unexpected archived directory")},
        {"renamed file",
         [](DeclaredTree& t) {
             // Moves the entry to a new key without touching its value: the count stays equal and
             // the source path still names a real file.
             auto node = t.files.extract("exefs/main.npdm");
             node.key() = "exefs/main.npdx";
             t.files.insert(std::move(node));
         },
         invalid_input_error("unexpected archived tree file")},
        {"shorter size", [](DeclaredTree& t) { t.files.at("exefs/main.npdm").size -= 1; },
         invalid_input_error("archived/source file size or digest differs")},
        // A longer size is taken for a file that grew, and the file is opened.
        {"longer size", [](DeclaredTree& t) { t.files.at("exefs/main.npdm").size += 1; },
         invalid_input_error("source size/type changed")},
        {"digest", [](DeclaredTree& t) { t.files.at("exefs/main.npdm").content_sha256 = Digest{}; },
         invalid_input_error("archived/source file size or digest differs")},
        {"QEL entry",
         [](DeclaredTree& t) {
             t.files.at("exefs/main.npdm").qel_entry = std::make_shared<QelSourceFile>();
         },
         invalid_input_error("a QEL file is read by the writer only")},
    };
    for (const Case& c : cases) {
        auto tree = pair.tree();
        c.change(*tree);
        auto got = verify_tree_against_sources(pair.archive->path(), pair.items(tree),
                                               tree_testing::quick_options());
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.expected) << c.name;
    }

    Digest other = pair.archive->identity();
    // One flipped bit gives an identity that no longer matches the archived snapshot, while the
    // tree itself is still correct.
    other[5] ^= 1;
    auto absent = verify_tree_against_sources(pair.archive->path(), {{other, pair.tree()}},
                                              tree_testing::quick_options());
    EXPECT_EQ(absent.error(), invalid_input_error("tree verification snapshot absent"));
}

TEST(TreeVerification, ChangedSourceBytes) {
    VerifiedPair pair(standard_files());
    Bytes changed = kLarge;
    // The length is unchanged and no digest is recorded, so the difference shows up in the byte
    // comparison.
    changed[150'000] ^= 0x40;
    pair.folder.write("exefs/main", changed);
    auto plain = verify_tree_against_sources(pair.archive->path(), pair.items(pair.tree()),
                                             tree_testing::quick_options());
    EXPECT_EQ(plain.error(), invalid_input_error("full source/TQ byte comparison failed"));

    // The inventory recorded the digest of what is now in the folder, and the
    // archive holds the old bytes.
    auto recorded = pair.tree();
    // The folder is the same as in the run above. The recorded digest alone turns the byte
    // comparison error into a digest error.
    recorded->files.at("exefs/main").content_sha256 = sha256(changed);
    auto got = verify_tree_against_sources(pair.archive->path(), pair.items(recorded),
                                           tree_testing::quick_options());
    EXPECT_EQ(got.error(), invalid_input_error("archived/source file size or digest differs"));

    // Equal bytes, but a digest recorded at inventory that the source no longer has.
    pair.folder.write("exefs/main", kLarge);
    auto tree = pair.tree();
    TreeFile& text = tree->files.at("exefs/main.npdm");
    Bytes other_text = kText;
    other_text[0] ^= 1;
    // The digest is of text with its first byte flipped, while source and archive hold equal
    // bytes. With exefs/main restored above, this digest is the one thing left to fail.
    text.content_sha256 = sha256(other_text);
    auto digest = verify_tree_against_sources(pair.archive->path(), pair.items(tree),
                                              tree_testing::quick_options());
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().kind, WriterErrorKind::InvalidInput);
}

TEST(TreeVerification, GrownOrShortenedSourcesFail) {
    VerifiedPair pair(standard_files());
    // The folder gets 1,001 bytes while tree() still declares the packed 1,000.
    Bytes grown = kText;
    grown.push_back(0);
    pair.folder.write("exefs/main.npdm", grown);
    auto pinned = verify_tree_against_sources(pair.archive->path(), pair.items(pair.tree(true)),
                                              tree_testing::quick_options());
    EXPECT_EQ(pinned.error(), invalid_input_error("source file changed length"));

    // Opened by plain path, a shorter file runs out before the archived bytes.
    pair.folder.write("exefs/main.npdm", Bytes(kText.begin(), kText.end() - 1));
    auto shorter = verify_tree_against_sources(pair.archive->path(), pair.items(pair.tree(false)),
                                               tree_testing::quick_options());
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error().message, "source size/type changed");
}

// A file that grew after packing, as a fresh inventory of the folder sees it:
// the archived bytes are compared first and the end read reports the growth,
// unless a byte of the archived length differs or the recorded digest does.
TEST(TreeVerification, SourceThatGrewAfterPackingFailsAtTheEndRead) {
    struct Case {
        const char* name;
        size_t changed_byte;  // flipped in the source; kLarge.size() flips nothing archived
        bool record_digest;
        WriterError expected;
    };
    const Case cases[] = {
        {"grown", kLarge.size(), false, io_error(IoError::other("source length changed"))},
        {"grown and changed", 100'000, false,
         invalid_input_error("full source/TQ byte comparison failed")},
        {"grown with a recorded digest", kLarge.size(), true,
         invalid_input_error("archived/source file size or digest differs")},
    };
    for (const Case& c : cases) {
        // A new pair for each case, because the loop rewrites the source in the folder.
        VerifiedPair pair(standard_files());
        Bytes grown = kLarge;
        grown.push_back(0x5A);
        // The byte must be appended before this line: kLarge.size() is 200,000, the index of the
        // new last byte. Flipping there leaves the archived range equal, while 100,000 lies inside
        // it.
        grown[c.changed_byte] ^= 0x01;
        pair.folder.write("exefs/main", grown);
        auto tree = pair.tree();
        TreeFile& main = tree->files.at("exefs/main");
        // Declares 200,001 bytes, so the declaration agrees with the folder and the growth shows
        // only against the archive.
        main.size = grown.size();
        if (c.record_digest)
            main.content_sha256 = sha256(grown);
        auto got = verify_tree_against_sources(pair.archive->path(), pair.items(tree),
                                               tree_testing::quick_options());
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.expected) << c.name;
    }
}

TEST(TreeVerification, ManyFilesBeyondTheReadAheadWindow) {
    std::vector<std::pair<std::string, Bytes>> many;
    // Starting at 1000 keeps the numbers four digits wide, f1000 to f1299, so name order equals
    // creation order.
    for (int i = 0; i < 300; ++i)
        many.push_back({"romfs/f" + std::to_string(1000 + i), write_testing::text_bytes(64, i)});
    VerifiedPair pair(std::move(many));
    auto compared = verify_tree_against_sources(pair.archive->path(), pair.items(pair.tree()),
                                                tree_testing::quick_options());
    ASSERT_TRUE(compared) << compared.error().message;
    EXPECT_EQ(*compared, 300u * 64u);
}

TEST(TreeVerification, CancellationAndMemoryLimit) {
    VerifiedPair pair(standard_files());
    WriterOptions cancelled = tree_testing::quick_options();
    // Set before the call, so the outcome does not depend on timing.
    set_cancelled(cancelled.cancel);
    auto stopped =
        verify_tree_against_sources(pair.archive->path(), pair.items(pair.tree()), cancelled);
    EXPECT_EQ(stopped.error().kind, WriterErrorKind::Cancelled);

    WriterOptions small = tree_testing::quick_options();
    small.compress = 0;
    small.memory_limit = 4 * kMiB;
    auto limited =
        verify_tree_against_sources(pair.archive->path(), pair.items(pair.tree()), small);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().kind, WriterErrorKind::ResourceLimit);
    // Compares the end of the message only, leaving whatever precedes it open.
    EXPECT_TRUE(limited.error().message.ends_with("tree byte comparison scratch and decoder"))
        << limited.error().message;
}

TEST(TreeVerification, ReadAheadThreadCount) {
    // Zero processors gives one thread and one gives two; from two to eight the count is kept, and
    // 64 is capped at eight.
    const std::pair<unsigned, unsigned> cases[] = {{0, 1}, {1, 2}, {2, 2}, {5, 5}, {8, 8}, {64, 8}};
    for (auto [processors, threads] : cases)
        EXPECT_EQ(read_ahead_thread_count(processors), threads) << processors;
}

TEST(TreeVerification, ReadAheadWorkerStopsWhenTheComparisonFinishes) {
    VerifiedPair pair(standard_files());
    auto tree = pair.tree();
    ReadAheadState state;
    // The same entry is queued 1,000 times. The pointers stay valid because the tree outlives the
    // state and is not changed meanwhile.
    for (int i = 0; i < 1000; ++i)
        state.files.push_back(&tree->files.at("exefs/main.npdm"));
    // Must be set before the worker runs, since it runs on this thread and nothing here would
    // advance a comparison it waited for.
    state.finished = true;
    verify_read_ahead_worker(state);  // returns at once instead of waiting for the comparer
    EXPECT_LE(state.next_index.load(), kReadAheadWindow + 2);
    // A missing source is simply not warmed.
    TreeFile missing;
    // Declares ten bytes for a path that does not exist; the test passes if the call simply
    // returns.
    missing.plain_path = pair.folder.path("nothing-here");
    missing.size = 10;
    read_ahead_copy(missing);
    read_ahead_copy(tree->files.at("exefs/main"));
}

}  // namespace
}  // namespace ordwick
