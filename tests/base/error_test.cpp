// Error values, their kinds and display texts.
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace ordwick {
namespace {

// Pins the exact texts and kinds that errors get when converted between layers, since callers see
// these strings. Operating system errors carry the system's wording plus the number, and the last
// tests follow an error through nested calls.
TEST(Errors, OsErrorText) {
    WriterError e = io_error(IoError::from_os(ENOENT));
    EXPECT_EQ(e.kind, WriterErrorKind::Io);
    EXPECT_TRUE(e.message.ends_with(" (os error 2)")) << e.message;
    EXPECT_EQ(e.message, "No such file or directory (os error 2)");
}

TEST(Errors, ParseErrorDisplay) {
    ParseError eof = parse_io_error(IoError::unexpected_eof());
    EXPECT_EQ(eof.kind, ParseErrorKind::Truncated);
    EXPECT_EQ(eof.display(), "Truncated: failed to fill whole buffer");
    // An operating system failure stays Io; only the early end of input above counts as Truncated.
    EXPECT_EQ(parse_io_error(IoError::from_os(EIO)).kind, ParseErrorKind::Io);
    EXPECT_EQ(parse_invalid("bad magic").display(), "Invalid: bad magic");
    EXPECT_EQ(parse_resource_limit("too many").display(), "ResourceLimit: too many");
}

TEST(Errors, RunErrorDisplaysWithoutKind) {
    EXPECT_EQ(RunError(integrity_error("Manifest SHA-256 mismatch")).display(),
              "Manifest SHA-256 mismatch");
    EXPECT_EQ(RunError(NumberSyntaxError{"invalid digit found in string"}).display(),
              "invalid digit found in string");
    EXPECT_EQ(RunError::text("output already exists").display(), "output already exists");
    EXPECT_EQ(RunError(IoError::from_os(ENOENT)).display(),
              "No such file or directory (os error 2)");
}

Result<int> half(int v) {
    if (v % 2)
        return fail(WriterErrorKind::InvalidInput, "odd");
    return v / 2;
}
Result<int> quarter(int v) {
    // OW_TRY yields the value or returns the error from quarter at once. For 8 the steps give 4
    // and 2; for 6 the first gives 3 and the second fails with "odd".
    int h = OW_TRY(half(v));
    return OW_TRY(half(h));
}

TEST(Errors, TryPropagates) {
    EXPECT_EQ(*quarter(8), 2);
    EXPECT_EQ(quarter(6).error().message, "odd");
}

}  // namespace
}  // namespace ordwick
