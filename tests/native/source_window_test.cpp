// Source windows: bounded positioned reads over memory, files and registered
// virtual sources, and scan issues made from parse errors.
#include <gtest/gtest.h>

#include "native/scan_issue.h"
#include "native/source_window.h"
#include "native_test_util.h"
#include "platform/fs.h"

namespace ordwick {
namespace {

using namespace fixture;

// Reads through source windows backed by memory, a scratch file, a registered virtual source and a
// borrowed reader, and checks the bytes, the count of bytes read and the errors. A window pairs a
// reader with a length; read_range_at takes its size from the buffer and checks the range against
// that length. Opened handles are moved into the window, whereas a borrowed reader stays with the
// caller. The last tests cover the little-endian field readers and the step that turns a parse
// error into a scan issue.
TEST(SourceWindow, ReadEndingAtTheLengthSucceedsAndCounts) {
    Bytes data = pattern_bytes(0x7ff8, 1);
    SourceWindow window = memory_window(data);
    uint8_t buffer[16];
    ASSERT_TRUE(read_range_at(window, 0x7ff8 - 16, buffer));
    EXPECT_EQ(0, std::memcmp(buffer, data.data() + 0x7ff8 - 16, 16));
    EXPECT_EQ(16u, window.bytes_read);

    // One byte further on, the read would end at 0x7ff9, just past the length 0x7ff8.
    auto past = read_range_at(window, 0x7ff8 - 15, buffer);
    ASSERT_FALSE(past);
    EXPECT_EQ(ParseErrorKind::Truncated, past.error().kind);
    EXPECT_EQ("read of 16 bytes at 0x7fe9 exceeds source size 0x7ff8", past.error().message);
    EXPECT_EQ(16u, window.bytes_read);  // a failed read counts nothing

    // A read of zero bytes at the length succeeds; the window stays usable.
    EXPECT_TRUE(read_range_at(window, 0x7ff8, MutableByteSpan()));
    EXPECT_TRUE(read_range_at(window, 0, buffer));
    EXPECT_EQ(32u, window.bytes_read);
}

TEST(SourceWindow, OverflowIsRefusedBeforeAnyRead) {
    SourceWindow window = memory_window(Bytes(16));
    uint8_t buffer[2];
    // Two bytes from here end at 2^64, which wraps to 0 and would pass a plain comparison with the
    // length 16. The sum is checked first, and the error is an invalid range, not a truncated
    // source.
    auto r = read_range_at(window, UINT64_MAX - 1, buffer);
    ASSERT_FALSE(r);
    EXPECT_EQ(parse_invalid("read range overflows"), r.error());
}

TEST(SourceWindow, WindowLongerThanTheFileFailsAtTheRealEnd) {
    std::string path = write_scratch_file("short.bin", pattern_bytes(100, 2));
    auto handle = open_source_or_file(path);
    ASSERT_TRUE(handle);
    // The window claims 200 bytes for a file of 100, so its own bounds check lets both reads
    // through. The first ends exactly at 100; the second would end at 110 and meets the real end
    // of the file, which is reported as truncation and not as an I/O error.
    SourceWindow window = new_source_window(std::move(*handle), 200);
    uint8_t buffer[50];
    EXPECT_TRUE(read_range_at(window, 50, buffer));
    auto r = read_range_at(window, 60, buffer);
    ASSERT_FALSE(r);
    EXPECT_EQ(ParseErrorKind::Truncated, r.error().kind);
    EXPECT_EQ(IoError::unexpected_eof().text, r.error().message);
    (void)remove_file(path);
}

TEST(SourceWindow, BoundedReadAcceptsExactlyItsLimit) {
    Bytes data = pattern_bytes(64, 3);
    SourceWindow window = memory_window(data);
    // The arguments after the window are offset, size and limit. A size equal to the limit is
    // accepted.
    auto exact = read_bounded_range(window, 16, 32, 32, "CNMT");
    ASSERT_TRUE(exact);
    EXPECT_EQ(Bytes(data.begin() + 16, data.begin() + 48), *exact);
    // Bytes 16 to 49 lie inside the 64-byte window, so the limit is the sole reason for this
    // refusal.
    auto above = read_bounded_range(window, 16, 33, 32, "CNMT");
    ASSERT_FALSE(above);
    EXPECT_EQ(parse_resource_limit("CNMT is 33 bytes, above the 32-byte limit"), above.error());
    // Within the limit but past the window: the read's own error.
    auto past = read_bounded_range(window, 40, 32, UINT64_MAX, "CNMT");
    ASSERT_FALSE(past);
    EXPECT_EQ(ParseErrorKind::Truncated, past.error().kind);
}

TEST(SourceWindow, RegisteredVirtualSourceReadsThroughTheHostCallback) {
    RegisteredBytes registered("package.nsp", pattern_bytes(0x1000, 4));
    auto handle = open_source_or_file(registered.path());
    ASSERT_TRUE(handle);
    // The length has to be asked for before the handle is moved into the window.
    auto length = source_length(*handle);
    ASSERT_TRUE(length);
    EXPECT_EQ(0x1000u, *length);
    SourceWindow window = new_source_window(std::move(*handle), *length);
    uint8_t buffer[8];
    ASSERT_TRUE(read_range_at(window, 0xFF8, buffer));
    EXPECT_EQ(0, std::memcmp(buffer, registered.bytes().data() + 0xFF8, 8));
}

TEST(SourceWindow, VirtualSourceSeeks) {
    RegisteredBytes registered("seek.bin", Bytes(100));
    auto handle = open_source_or_file(registered.path());
    ASSERT_TRUE(handle);
    // On 100 bytes this would land at -1. Seeking beyond the end is allowed, as the next step to
    // 150 shows.
    auto before = seek_source_handle(*handle, SeekFrom::end(-101));
    ASSERT_FALSE(before);
    EXPECT_EQ("seek before the start", before.error().text);
    EXPECT_EQ(150u, seek_source_handle(*handle, SeekFrom::end(50)).value());
    // Relative seeks count from the last successful position: 150 - 10 gives 140, and further down
    // 7 - 8 would be negative and is refused.
    EXPECT_EQ(140u, seek_source_handle(*handle, SeekFrom::current(-10)).value());
    EXPECT_EQ(7u, seek_source_handle(*handle, SeekFrom::start(7)).value());
    EXPECT_FALSE(seek_source_handle(*handle, SeekFrom::current(-8)));
}

TEST(SourceWindow, BorrowedReaderStaysWithTheCaller) {
    MemorySeekableSource reader(pattern_bytes(32, 5));
    {
        // Passing the reader without a move makes the window borrow it, so the reader must outlive
        // the window. Once the scope ends, the caller can rewind and read it again.
        SourceWindow window = new_source_window(reader, 32);
        uint8_t buffer[4];
        ASSERT_TRUE(read_range_at(window, 28, buffer));
    }
    uint8_t after[4];
    ASSERT_TRUE(reader.seek(SeekFrom::start(0)));
    EXPECT_EQ(4u, reader.read(after).value());
}

TEST(SourceWindow, FieldReadersRefuseOffsetsOutsideTheSlice) {
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(0x0807u, le_u16_at(bytes, 6));
    EXPECT_EQ(0x08070605u, le_u32_at(bytes, 4));
    EXPECT_EQ(0x0807060504030201u, le_u64_at(bytes, 0));
    // Four bytes from offset 5 would end at 9 in a slice of 8. In the next line SIZE_MAX + 2 wraps
    // to 1, so the check must not rest on a plain sum. Both throw instead of returning a parse
    // error.
    EXPECT_THROW(le_u32_at(bytes, 5), std::out_of_range);
    EXPECT_THROW(le_u16_at(bytes, SIZE_MAX), std::out_of_range);
}

TEST(ScanIssues, IssueFromErrorUsesTheMessageAndTheKindsCode) {
    // The label and the error's message are joined with a colon, and the code follows from the
    // error's kind. Package and title stay unset.
    ScanIssue issue = issue_from_error("source", parse_invalid("partition entries overlap"));
    EXPECT_EQ(2, issue.severity);
    EXPECT_EQ(10, issue.code);
    EXPECT_EQ("source: partition entries overlap", issue.message);
    EXPECT_FALSE(issue.package);
    EXPECT_FALSE(issue.title_id);

    // Each error kind has its own code, and the label does not affect it.
    const std::pair<ParseError, uint8_t> codes[] = {
        {ParseError{ParseErrorKind::Io, "x"}, 12},
        {parse_truncated("x"), 9},
        {parse_invalid("x"), 10},
        {parse_unsupported("x"), 22},
        {parse_resource_limit("x"), 11},
    };
    for (const auto& [error, code] : codes) {
        EXPECT_EQ(code, issue_from_error("unit.nca", error).code) << error.display();
    }
    ScanIssue plain = new_scan_issue(0, 15, "note");
    // The function takes severity, code and message, while the struct lists the message ahead of
    // severity and code. The two numbers are easy to swap without a compile error.
    EXPECT_EQ((ScanIssue{std::nullopt, std::nullopt, "note", 0, 15}), plain);
}

}  // namespace
}  // namespace ordwick
