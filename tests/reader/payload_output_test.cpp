// Copying payloads into a new generation and the measures of writer inputs.
#include "reader/payload_output.h"

#include <gtest/gtest.h>

#include "reader/reader_fixture.h"

namespace ordwick {
namespace {

using namespace reader_testing;

// Gives each test a new scratch directory, an open output file, a writer over it and a running
// position. Members are built in declaration order, so writer is constructed on file before SetUp
// opens it. SetUp move-assigns into that same object, and a test may write only after that.
class PayloadOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = File::open(dir.file("out"), OpenMode::CreateExclusive);
        ASSERT_TRUE(opened.has_value());
        file = std::move(*opened);
    }
    // Output may still be buffered in the writer, so it is flushed before a separate stream reads
    // the file back from its start.
    Bytes written() {
        EXPECT_TRUE(flush_output(writer));
        std::ifstream in(dir.file("out"), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    testing::ScratchDir dir;
    File file;
    OutputWriter writer{file};
    uint64_t position = 0;
    WriterOptions options = quick_options();
};

TEST_F(PayloadOutput, CopiesPayloadsFromTheirSources) {
    const Bytes first = write_testing::random_bytes(150 * 1024 + 3, 1);
    const Bytes second = write_testing::random_bytes(5000, 2);
    MemoryArchiveSource a(first), b(second);
    const ArchiveSource* sources[] = {&a, &b};
    ASSERT_TRUE(
        copy_payload(writer, position, sources, PayloadRange{10, first.size() - 10, 0}, options));
    // The first copy leaves position at 153603 - 10 = 153593; seven zero bytes bring it to 153600,
    // where the second payload starts.
    ASSERT_TRUE(pad_to_position(writer, position, position + 7, options));
    ASSERT_TRUE(
        copy_payload(writer, position, sources, PayloadRange{0, second.size(), 1}, options));
    Bytes expected(first.begin() + 10, first.end());
    expected.resize(expected.size() + 7, 0);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(position, expected.size());
    EXPECT_EQ(written(), expected);

    // The third PayloadRange field indexes the sources table, so 2 is one past its two entries.
    auto missing = copy_payload(writer, position, sources, PayloadRange{0, 1, 2}, options);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, WriterErrorKind::Integrity);
    EXPECT_EQ(missing.error().message, "payload source handle is missing");
    // 4990 + 11 = 5001 passes the end of the 5000-byte source by one, so the source's own Io error
    // comes through.
    auto beyond = copy_payload(writer, position, sources, PayloadRange{4990, 11, 1}, options);
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error().kind, WriterErrorKind::Io);
}

TEST_F(PayloadOutput, PositionChecks) {
    const Bytes four = {1, 2, 3, 4};
    options.max_archive_size = 8;
    ASSERT_TRUE(write_at_position(writer, position, four, options));
    ASSERT_TRUE(write_at_position(writer, position, four, options));  // ends exactly at the limit
    // 8 + 1 exceeds the limit of 8; the refused write must leave position unchanged.
    auto over = write_at_position(writer, position, ByteSpan(four.data(), 1), options);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind, WriterErrorKind::ResourceLimit);
    EXPECT_EQ(over.error().message, "repacked archive exceeds configured size limit");
    EXPECT_EQ(position, 8u);

    auto back = pad_to_position(writer, position, 7, options);
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error().kind, WriterErrorKind::Integrity);
    EXPECT_EQ(back.error().message, "output section position moved backwards");

    // Adding 4 would wrap around to 1, which is below the limit of 8, so a limit check on the
    // wrapped sum would let it pass.
    uint64_t far = UINT64_MAX - 2;
    auto overflow = write_at_position(writer, far, four, options);
    ASSERT_FALSE(overflow.has_value());
    EXPECT_EQ(overflow.error().message, "output section position overflow");

    // Lifting the limit leaves cancellation as the only reason to refuse one more byte.
    options.max_archive_size = UINT64_MAX;
    options.cancel->set();
    auto cancelled = pad_to_position(writer, position, position + 1, options);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().kind, WriterErrorKind::Cancelled);
    // Only the two accepted writes reach the file; the refused calls add nothing.
    EXPECT_EQ(written(), (Bytes{1, 2, 3, 4, 1, 2, 3, 4}));
}

TEST(InputMeasures, ContentBytesAndMemoryEstimate) {
    using write_testing::file_of;
    EXPECT_EQ(tree_memory_estimate({}), 128u);
    InputTree one;
    // 128 for the tree plus 512 + 5 + 512 for the entry, where 5 is the name length; the three
    // content bytes do not count.
    one.push_back(file_of("abcde", Bytes(3)));
    EXPECT_EQ(tree_memory_estimate(one), 1157u);

    InputTree tree;
    tree.push_back(file_of("a", Bytes(100)));
    InputTree sub;
    sub.push_back(file_of("b", Bytes(20)));
    FileInput alias = new_file_input(1000, nullptr);
    alias.shared_slot = SharedSlotRole::alias(new_shared_file_slot());
    sub.push_back(file_entry("c", std::move(alias)));
    tree.push_back(directory_entry("d", std::move(sub)));
    // 100 + 20: the alias adds none of its 1000 bytes here, yet the memory estimate below charges
    // it as a full file entry.
    EXPECT_EQ(new_content_bytes(tree), 120u);
    // 128 + (512 + 1 + 512) + (512 + 1 + (128 + 2 * (512 + 1 + 512)))
    EXPECT_EQ(tree_memory_estimate(tree), 128u + 1025u + 513u + 128u + 2050u);

    // The tree is moved away here, so it has to be measured first. The second application then
    // adds 5 bytes to its 120.
    WriterInput input = write_testing::single_snapshot_input(std::move(tree));
    ApplicationInput second;
    SnapshotInput snapshot;
    snapshot.tree.push_back(file_of("x", Bytes(5)));
    second.snapshots.push_back(std::move(snapshot));
    input.applications.push_back(std::move(second));
    EXPECT_EQ(new_content_bytes(input.applications), 125u);
}

}  // namespace
}  // namespace ordwick
