// Tests of the retained native media reader: lazy opening, the digest check at
// the last byte, cancellation and reading after the end.
#include "restore/retained_media_reader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "../archive/scratch_dir.h"

namespace ordwick {
namespace {

using testing::ScratchDir;

// Writes a file of patterned bytes into a scratch directory and keeps the same bytes in memory, so
// a test can choose a range, hash it with digest_of and hand both to a RetainedNativeMediaReader.
// The tests then call read with a small buffer until it returns zero or an error. Errors are told
// apart by their text or by is_not_found, and is_open shows whether the reader holds the file at
// that moment.
struct MediaFile {
    ScratchDir dir;
    std::string path = dir.file("retained.bin");
    Bytes content;

    explicit MediaFile(size_t size) {
        // 13 is odd, so the low byte takes all 256 values before it repeats; a read from an offset
        // that is wrong by less than 256 gives other bytes.
        for (size_t i = 0; i < size; ++i)
            content.push_back(static_cast<uint8_t>(i * 13 + 5));
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a reader can open the path.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()),
                   static_cast<std::streamsize>(content.size()));
    }
    Digest digest_of(size_t start, size_t length) const {
        return sha256(ByteSpan(content).subspan(start, length));
    }
};

TEST(RetainedNativeMediaReader, DeliversTheRangeAndClosesAfterTheCheck) {
    MediaFile media(1000);
    RetainedNativeMediaReader reader(media.path, 100, 500, media.digest_of(100, 500),
                                     default_writer_options());
    EXPECT_FALSE(reader.is_open());
    Bytes got;
    Bytes buffer(128);
    while (true) {
        size_t n = reader.read(buffer).value();
        if (n == 0)
            break;
        // Full reads give 128, 128, 128 and 116 bytes. The piece that reaches 500 is left out,
        // because the reader may close together with it.
        if (got.size() + n < 500) {
            EXPECT_TRUE(reader.is_open());
        }
        got.insert(got.end(), buffer.begin(), buffer.begin() + n);
    }
    EXPECT_EQ(got, Bytes(media.content.begin() + 100, media.content.begin() + 600));
    EXPECT_FALSE(reader.is_open());
    EXPECT_EQ(reader.read(buffer).value(), 0u);
}

TEST(RetainedNativeMediaReader, EmptyRangeChecksTheDigestOfNothing) {
    MediaFile media(10);
    Bytes buffer(8);
    // The path does not exist, so these reads succeed only if an empty range never needs the file.
    RetainedNativeMediaReader good(media.dir.file("absent"), 0, 0, sha256({}),
                                   default_writer_options());
    EXPECT_EQ(good.read(MutableByteSpan()).value(), 0u);
    EXPECT_EQ(good.read(buffer).value(), 0u);
    EXPECT_EQ(good.read(buffer).value(), 0u);

    RetainedNativeMediaReader bad(media.path, 0, 0, media.digest_of(0, 10),
                                  default_writer_options());
    auto failed = bad.read(buffer);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "retained native media SHA-256 mismatch");
}

TEST(RetainedNativeMediaReader, LastPieceFailsWhenTheDigestDiffers) {
    MediaFile media(300);
    Digest wrong = media.digest_of(0, 300);
    // One flipped bit in the last of the 32 bytes: a comparison that stops early would miss it.
    wrong[31] ^= 1;
    RetainedNativeMediaReader reader(media.path, 0, 300, wrong, default_writer_options());
    Bytes buffer(100);
    // The first 200 bytes are handed out before the mismatch can be known, so a caller must not
    // rely on them until the end is reached.
    EXPECT_EQ(reader.read(buffer).value(), 100u);
    EXPECT_EQ(reader.read(buffer).value(), 100u);
    auto last = reader.read(buffer);
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().text, "retained native media SHA-256 mismatch");
    EXPECT_FALSE(reader.is_open());
}

TEST(RetainedNativeMediaReader, CancellationAndMissingFiles) {
    MediaFile media(64);
    WriterOptions options = default_writer_options();
    set_cancelled(options.cancel);
    RetainedNativeMediaReader cancelled(media.path, 0, 64, media.digest_of(0, 64), options);
    Bytes buffer(16);
    auto stopped = cancelled.read(buffer);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text, "archive write cancelled");
    EXPECT_FALSE(cancelled.is_open());

    RetainedNativeMediaReader missing(media.dir.file("absent"), 0, 4, media.digest_of(0, 4),
                                      default_writer_options());
    auto none = missing.read(buffer);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is_not_found());

    // Bytes 60 to 67 of a 64-byte file: four exist and four do not, and the read fails instead of
    // returning the four.
    RetainedNativeMediaReader short_file(media.path, 60, 8, media.digest_of(0, 4),
                                         default_writer_options());
    auto truncated = short_file.read(buffer);
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error().text, "failed to fill whole buffer");
}

}  // namespace
}  // namespace ordwick
