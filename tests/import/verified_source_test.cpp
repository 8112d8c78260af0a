// Re-reading inventoried files through their checked extents and verified
// readers, and the namespace digest of a pinned tree.
#include "import/verified_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "import/source_tree_fixture.h"

namespace ordwick {
namespace {

using testing::SourceFolder;

// The root is shared because the TreeFile and DeclaredTree values built in these tests hold on to
// it by shared pointer. A failed pin throws, since gtest's ASSERT macros cannot be used in a
// function that returns a value.
std::shared_ptr<const PinnedRoot> pin_shared(const SourceFolder& folder) {
    auto pinned = pin_source_root(folder.root());
    if (!pinned)
        throw std::runtime_error(pinned.error().message);
    return std::make_shared<const PinnedRoot>(std::move(*pinned));
}

// Stands in for an inventory record: `size` and `digest` are the claims that the open and the
// later reads are held to, so a test can pass a wrong size on purpose. Without a digest only the
// length can be proved.
TreeFile pinned_file(const std::shared_ptr<const PinnedRoot>& root, const std::string& path,
                     uint64_t size, std::optional<Digest> digest = std::nullopt) {
    TreeFile file;
    file.tree_path = path;
    file.source_path = path;
    file.pinned_root = root;
    file.size = size;
    file.content_sha256 = digest;
    return file;
}

Bytes text_bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Reads the whole stream in pieces of `piece` bytes.
IoResult<Bytes> read_all(ByteSource& source, size_t piece = 3) {
    // A read of zero bytes marks the end, and the reader's final checks are made on the way to it,
    // so the loop must go on until it sees one. With pieces of 3, "hello" takes reads of 3, 2 and
    // 0 bytes. An error at any point drops the bytes gathered so far.
    Bytes out;
    Bytes buffer(piece);
    for (;;) {
        auto got = source.read(buffer);
        if (!got)
            return std::unexpected(got.error());
        if (*got == 0)
            return out;
        out.insert(out.end(), buffer.begin(), buffer.begin() + *got);
    }
}

// Append mode keeps the old bytes and only makes the file longer. The stream closes on return, so
// the added text is in the file before the caller's next read.
void append(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

TEST(OpenSourceExtent, ChecksKindAndLengthBeforeReading) {
    SourceFolder folder;
    folder.write_text("exefs/main", "hello");
    folder.make_directory("romfs/dir");
    folder.link("romfs/link", "../exefs/main");
    auto root = pin_shared(folder);

    // The true size is accepted first, which shows that the refusals below come from the changed
    // claims and not from the folder.
    auto opened = open_source_extent(pinned_file(root, "exefs/main", 5));
    ASSERT_TRUE(opened) << opened.error().message;

    // The five-byte file is declared one byte short and then one byte long, and the two give
    // different messages. The link is declared with its target's 5 bytes, so a wrong length cannot
    // be the reason for refusing it. A default TreeFile names no source at all.
    struct Case {
        TreeFile file;
        WriterError error;
    } cases[] = {
        {pinned_file(root, "exefs/main", 4), invalid_input_error("source file changed length")},
        {pinned_file(root, "exefs/main", 6), invalid_input_error("source size/type changed")},
        {pinned_file(root, "romfs/dir", 0), invalid_input_error("source size/type changed")},
        {pinned_file(root, "romfs/link", 5),
         make_error(WriterErrorKind::Io, "reparse point in import source")},
        {TreeFile{}, invalid_input_error("source missing")},
    };
    for (const Case& c : cases) {
        auto result = open_source_extent(c.file);
        ASSERT_FALSE(result) << c.file.source_path;
        EXPECT_EQ(result.error(), c.error) << c.file.source_path;
    }
}

TEST(OpenSourceExtent, PositionsPlainAndQelExtents) {
    SourceFolder folder;
    folder.write_text("package.bin", "0123456789");
    TreeFile plain;
    plain.plain_path = folder.path("package.bin");
    // Offset 4 plus size 6 ends exactly at the tenth and last byte, the largest extent that fits
    // from there.
    plain.offset = 4;
    plain.size = 6;
    auto reader = open_verified_source_reader(plain, new_cancel_token());
    ASSERT_TRUE(reader) << reader.error().message;
    EXPECT_EQ(read_all(*reader).value(), text_bytes("456789"));

    // 4 + 7 = 11 runs one byte past the end of the file.
    plain.size = 7;
    EXPECT_EQ(open_source_extent(plain).error(), invalid_input_error("source size/type changed"));
    // The size is still 7, so the 64-bit sum would wrap round to 6 and seem to fit in ten bytes.
    // Overflow therefore has its own refusal, apart from the comparison with the file's length.
    plain.offset = ~uint64_t{0};
    EXPECT_EQ(open_source_extent(plain).error(), invalid_input_error("source extent overflow"));
    // The offset still overflows here, so the Io kind shows that a path that cannot be opened is
    // reported ahead of the extent arithmetic.
    plain.plain_path = folder.path("absent");
    EXPECT_EQ(open_source_extent(plain).error().kind, WriterErrorKind::Io);

    auto entry = std::make_shared<QelSourceFile>();
    entry->qel_path = std::make_shared<const std::string>(folder.path("package.bin"));
    entry->data_offset = 7;
    TreeFile qel;
    // `qel` shares the entry instead of holding a copy, so setting the codec further down changes
    // what this same TreeFile describes.
    qel.qel_entry = entry;
    auto positioned = open_source_extent(qel);
    ASSERT_TRUE(positioned) << positioned.error().message;
    // The position comes from data_offset: skipping 7 of the ten bytes leaves "789", which fills
    // the buffer exactly.
    Bytes three(3);
    ASSERT_EQ(positioned->read(three).value(), 3u);
    EXPECT_EQ(three, text_bytes("789"));
    // The same file that open_source_extent has just accepted is refused by the verified reader,
    // so callers have to choose the entry point by the kind of source.
    EXPECT_EQ(open_verified_source_reader(qel, new_cancel_token()).error(),
              invalid_input_error("a QEL file is read by the writer only"));
    entry->codec = 1;
    EXPECT_EQ(open_source_extent(qel).error(),
              invalid_input_error("compressed QEL file has no positioned access"));
}

TEST(VerifiedSourceReader, ProvesLengthAndDigestAtTheEnd) {
    struct Case {
        const char* label;
        std::function<void(SourceFolder&)> change;  // after opening
        bool with_digest;
        const char* error;  // nullptr: reads "hello"
    } cases[] = {
        {"unchanged", [](SourceFolder&) {}, true, nullptr},
        {"grown", [](SourceFolder& f) { append(f.path("exefs/main"), "!"); }, true,
         "source length changed"},
        {"shrunk", [](SourceFolder& f) { std::filesystem::resize_file(f.path("exefs/main"), 2); },
         true, "source truncated"},
        {"rewritten", [](SourceFolder& f) { f.write_text("exefs/main", "HELLO"); }, true,
         "source SHA-256 changed after inventory"},
        {"rewritten without digest", [](SourceFolder& f) { f.write_text("exefs/main", "HELLO"); },
         false, nullptr},
    };
    // The order is open, change, read: the open passes on the untouched file, and only the reads
    // can notice the change. A rewrite to "HELLO" keeps the length at 5, so the digest alone can
    // tell it from "hello", and without a digest it is accepted.
    for (const Case& c : cases) {
        SourceFolder folder;
        folder.write_text("exefs/main", "hello");
        auto root = pin_shared(folder);
        std::optional<Digest> digest;
        if (c.with_digest)
            digest = sha256(text_bytes("hello"));
        // A null cancel token is allowed and means that the read cannot be cancelled.
        auto reader =
            open_verified_source_reader(pinned_file(root, "exefs/main", 5, digest), nullptr);
        ASSERT_TRUE(reader) << c.label << ": " << reader.error().message;
        c.change(folder);
        auto bytes = read_all(*reader);
        if (c.error == nullptr) {
            ASSERT_TRUE(bytes) << c.label << ": " << bytes.error().text;
            // Only the count is compared, because the rewritten case without a digest succeeds
            // whatever five bytes the file then holds.
            EXPECT_EQ(bytes->size(), 5u) << c.label;
        } else {
            ASSERT_FALSE(bytes) << c.label;
            EXPECT_EQ(bytes.error().text, c.error) << c.label;
        }
    }
}

// A prefix of a longer pinned file delivers its bytes, then its end read finds
// the file longer than that; the whole length reads and proves as usual.
TEST(VerifiedSourceReader, PrefixEndsWithTheLengthCheck) {
    SourceFolder folder;
    folder.write_text("romfs/a.bin", "hello world");
    auto root = pin_shared(folder);
    const TreeFile file = pinned_file(root, "romfs/a.bin", 11, sha256(text_bytes("hello world")));
    auto prefix = open_verified_source_prefix(file, 5, nullptr);
    ASSERT_TRUE(prefix) << prefix.error().message;
    // Pieces of 3 and 2 bytes arrive, and the third read fails instead of returning zero. A caller
    // that wants only the prefix must therefore use the bytes as they come and expect this error
    // at the end.
    auto cut = read_all(*prefix);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text, "source length changed");

    auto whole = open_verified_source_prefix(file, 11, nullptr);
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(read_all(*whole).value(), text_bytes("hello world"));
}

TEST(VerifiedSourceReader, EmptyReadsAndCancellation) {
    SourceFolder folder;
    folder.write_text("romfs/a.bin", "abcdef");
    auto root = pin_shared(folder);
    CancelToken cancel = new_cancel_token();
    auto reader = open_verified_source_reader(pinned_file(root, "romfs/a.bin", 6), cancel);
    ASSERT_TRUE(reader);
    // Four of the six bytes are taken, so data is still left when the token is cancelled and the
    // refusal cannot be mistaken for the end of the file.
    Bytes buffer(4);
    EXPECT_EQ(reader->read(buffer).value(), 4u);
    set_cancelled(cancel);
    // An empty buffer gets zero even after cancellation. That zero says nothing about the end of
    // the stream, so a read loop must not pass an empty buffer.
    EXPECT_EQ(reader->read(MutableByteSpan()).value(), 0u);
    auto cancelled = reader->read(buffer);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().text, "import cancelled");
}

TEST(VerifiedSourceReader, FinishedReaderKeepsReturningZero) {
    SourceFolder folder;
    folder.write_text("romfs/a.bin", "ab");
    auto root = pin_shared(folder);
    auto reader = open_verified_source_reader(pinned_file(root, "romfs/a.bin", 2), nullptr);
    ASSERT_TRUE(reader);
    // The piece is larger than the file, so one read returns both bytes and the next returns zero
    // with the checks done. Were they made again after the append below, the length check would
    // fail.
    EXPECT_EQ(read_all(*reader, 100).value(), text_bytes("ab"));
    append(folder.path("romfs/a.bin"), "late");  // after the final checks
    Bytes buffer(8);
    EXPECT_EQ(reader->read(buffer).value(), 0u);
}

TEST(HashTreeEntry, FeedsPathKindSizeAndTime) {
    Sha256 state;
    hash_tree_entry(state, "exefs/main", SourceEntry{"main", 5, 77, false});
    // The size 9 and time 99 given for the directory must not reach the digest: both are fed as
    // zero below. Otherwise a directory's own time would change the digest whenever its contents
    // were touched.
    hash_tree_entry(state, "exefs", SourceEntry{"exefs", 9, 99, true});
    // Each record is the path's length, the path, a kind byte, the size and the time. The length
    // in front keeps neighbouring records from running together, and the entry's short name is not
    // fed separately.
    ByteWriter expected;
    expected.u32(10);
    expected.text("exefs/main");
    expected.u8(0);
    expected.u64(5);
    expected.u64(77);
    expected.u32(5);
    expected.text("exefs");
    expected.u8(1);
    expected.u64(0);
    expected.u64(0);
    EXPECT_EQ(state.finish(), sha256(expected.buffer()));
}

// A declared tree over `folder`'s subtree `prefix`, with its namespace taken now.
DeclaredTree declared_tree(const SourceFolder& folder, const std::string& prefix,
                           std::set<std::string> views = {}) {
    DeclaredTree tree;
    tree.source_root = pin_shared(folder);
    tree.prefix = prefix;
    tree.program_views = std::move(views);
    // The walk feeds this state entry by entry, so the digest may be finished only after the walk
    // has succeeded.
    Sha256 state;
    NamespaceWalkCounters counters;
    auto walked = verify_program_view_namespace(*tree.source_root, prefix, "", tree.program_views,
                                                state, counters, {}, nullptr);
    if (!walked)
        throw std::runtime_error(walked.error().message);
    // The walk must leave no memory charge behind in the counters when it returns.
    EXPECT_EQ(counters.memory_charged, 0u);
    tree.namespace_sha256 = state.finish();
    return tree;
}

TEST(RehashSourceNamespace, NoticesEveryChangeOfTheNamespace) {
    // The cases with `changed` false mark the limits of the digest: program views, anything beside
    // the prefix and recognised macOS metadata may change without notice. An added file counts
    // even when it is empty, since its path is hashed.
    struct Case {
        const char* label;
        std::function<void(SourceFolder&)> change;
        bool changed;
    } cases[] = {
        {"nothing", [](SourceFolder&) {}, false},
        {"touched", [](SourceFolder& f) { f.touch("pkg/romfs/a.bin", 12345); }, true},
        {"resized", [](SourceFolder& f) { append(f.path("pkg/romfs/a.bin"), "x"); }, true},
        {"added", [](SourceFolder& f) { f.write_text("pkg/romfs/b.bin", ""); }, true},
        {"empty directory added", [](SourceFolder& f) { f.make_directory("pkg/romfs/e"); }, true},
        {"inside a program view", [](SourceFolder& f) { f.write_text("pkg/program1/x", "x"); },
         false},
        {"outside the prefix", [](SourceFolder& f) { f.write_text("other.txt", "x"); }, false},
        {"macOS metadata added",
         [](SourceFolder& f) { f.write("pkg/romfs/.DS_Store", testing::ds_store(8)); }, false},
    };
    for (const Case& c : cases) {
        SourceFolder folder;
        folder.write_text("pkg/romfs/a.bin", "a");
        folder.write_text("pkg/exefs/main", "m");
        folder.write_text("pkg/program1/exefs/main", "m");
        // A fixed time makes the later touch to 12345 a certain change, whatever the clock and the
        // file system's time resolution.
        folder.touch("pkg/romfs/a.bin", 1000);
        // The reference digest is taken before the change. The view name is relative to the
        // prefix, so "program1" stands for pkg/program1.
        DeclaredTree tree = declared_tree(folder, "pkg", {"program1"});
        c.change(folder);
        auto result = rehash_source_namespace(tree, {}, nullptr);
        if (c.changed) {
            ASSERT_FALSE(result) << c.label;
            EXPECT_EQ(result.error(),
                      invalid_input_error("source namespace changed during conversion"))
                << c.label;
        } else {
            EXPECT_TRUE(result) << c.label << ": " << result.error().message;
        }
    }
}

TEST(RehashSourceNamespace, ProgramViewsAndBudgets) {
    SourceFolder folder;
    folder.write_text("program1", "a file");
    folder.write_text("romfs/a.bin", "a");
    // namespace_sha256 is left unset, so the expected message also shows that a view that is not a
    // directory is refused before any digest is compared.
    DeclaredTree tree;
    tree.source_root = pin_shared(folder);
    tree.program_views = {"program1"};
    EXPECT_EQ(rehash_source_namespace(tree, {}, nullptr).error(),
              invalid_input_error("child Program view is not a directory"));

    // The root's siblings count after the first directory's contents.
    SourceFolder wide;
    wide.write_text("a/1", "");
    wide.write_text("a/2", "");
    wide.write_text("b", "");
    DeclaredTree wide_tree = declared_tree(wide, "");
    // The tree has four nodes, met in the order a, a/1, a/2, b. Three are used up inside `a`, and
    // `b` is the one that breaks the budget.
    ImportLimits three;
    three.max_nodes = 3;
    EXPECT_EQ(rehash_source_namespace(wide_tree, three, nullptr).error(),
              resource_limit_error("namespace verification budget"));
    // The root's two entries fit, but counting `a` leaves room for one more and its listing holds
    // two. The limit on a single directory is thus what remains of the whole budget, not max_nodes
    // afresh.
    ImportLimits two;
    two.max_nodes = 2;
    EXPECT_EQ(rehash_source_namespace(wide_tree, two, nullptr).error(),
              resource_limit_error("directory exceeds entry budget"));
    EXPECT_TRUE(rehash_source_namespace(wide_tree, {}, nullptr));

    // The token is set before the call, so the walk must look at it even when limits and digest
    // would both pass.
    CancelToken cancel = new_cancel_token();
    set_cancelled(cancel);
    EXPECT_EQ(rehash_source_namespace(wide_tree, {}, cancel).error(),
              cancelled_error("import cancelled"));
}

}  // namespace
}  // namespace ordwick
