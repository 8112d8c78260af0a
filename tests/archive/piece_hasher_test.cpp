// The background SHA-256 of file pieces: the digest of any cut of a file into
// pieces equals the one-shot digest, and a cancelled write skips the work.
#include "archive/piece_hasher.h"

#include <gtest/gtest.h>

#include <vector>

#include "block_store_fixture.h"

namespace ordwick {
namespace {

TEST(PieceHasher, AnyCutIntoPiecesGivesTheWholeDigest) {
    const Bytes data = testing::random_bytes(1'000'000, 7);
    const std::vector<std::vector<size_t>> cuts = {
        {1'000'000},
        {262'144, 262'144, 262'144, 213'568},
        {100, 65'536, 31, 300'000, 634'333},  // small pieces hashed in place between large ones
        {kBackgroundHashMinPiece - 1, kBackgroundHashMinPiece,
         1'000'000 - 2 * kBackgroundHashMinPiece + 1},
    };
    PieceHasher hasher{WriterOptions{}};
    for (const std::vector<size_t>& cut : cuts) {
        Sha256 sha;
        Duration spent;
        size_t at = 0;
        for (size_t n : cut) {
            hasher.begin(sha, ByteSpan(data).subspan(at, n));
            at += n;
        }
        hasher.wait(spent);
        ASSERT_EQ(at, data.size());
        EXPECT_EQ(sha.finish(), sha256(data));
    }
}

TEST(PieceHasher, CancelledWriteSkipsBackgroundPieces) {
    const Bytes data = testing::random_bytes(200'000, 8);
    WriterOptions options;
    options.cancel = new_cancel_token();
    set_cancelled(options.cancel);
    PieceHasher hasher(options);
    Sha256 sha;
    Duration spent;
    hasher.begin(sha, data);
    hasher.wait(spent);
    EXPECT_NE(sha.finish(), sha256(data));
}

TEST(PieceHasher, DroppedWithAPieceInFlight) {
    const Bytes data = testing::random_bytes(4'000'000, 9);
    Sha256 sha;
    {
        PieceHasher hasher{WriterOptions{}};
        hasher.begin(sha, data);
    }
    EXPECT_EQ(sha.finish(), sha256(data));
}

}  // namespace
}  // namespace ordwick
