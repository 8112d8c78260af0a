// The hash lanes: the digest of any cut of a file into pieces equals the
// one-shot digest, files hashed side by side keep their own digests, and a
// cancelled write skips the work.
#include "archive/piece_hasher.h"

#include <gtest/gtest.h>

#include <vector>

#include "block_store_fixture.h"

namespace ordwick {
namespace {

TEST(HashLanes, FilesCutIntoPiecesKeepTheirOwnDigests) {
    const std::vector<std::vector<size_t>> cuts = {
        {1'000'000}, {262'144, 262'144, 262'144, 213'568}, {100, 65'536, 31, 300'000, 634'333}, {},
        {1},
    };
    std::vector<Bytes> files;
    HashLanes lanes{WriterOptions{}};
    std::vector<std::shared_ptr<FileDigest>> digests;
    // Every file's pieces are handed over in turns, so the lanes hash side by side.
    for (size_t f = 0; f < cuts.size(); ++f) {
        size_t total = 0;
        for (size_t n : cuts[f])
            total += n;
        files.push_back(testing::random_bytes(total, f + 1));
        digests.push_back(lanes.start_file());
    }
    std::vector<size_t> at(cuts.size(), 0), next(cuts.size(), 0);
    for (bool more = true; more;) {
        more = false;
        for (size_t f = 0; f < cuts.size(); ++f) {
            if (next[f] == cuts[f].size())
                continue;
            const size_t n = cuts[f][next[f]++];
            lanes.add(digests[f], ByteSpan(files[f]).subspan(at[f], n), {});
            at[f] += n;
            more = true;
        }
    }
    for (size_t f = 0; f < cuts.size(); ++f)
        lanes.finish(digests[f]);
    for (size_t f = 0; f < cuts.size(); ++f) {
        Duration spent;
        EXPECT_EQ(digests[f]->wait(spent), sha256(files[f])) << f;
    }
}

TEST(HashLanes, CancelledWriteSkipsThePieces) {
    const Bytes data = testing::random_bytes(200'000, 8);
    WriterOptions options;
    options.cancel = new_cancel_token();
    set_cancelled(options.cancel);
    HashLanes lanes(options);
    auto file = lanes.start_file();
    lanes.add(file, data, {});
    lanes.finish(file);
    Duration spent;
    EXPECT_EQ(file->wait(spent), std::nullopt);
}

TEST(HashLanes, DroppedWithWorkQueued) {
    const Bytes data = testing::random_bytes(4'000'000, 9);
    std::shared_ptr<FileDigest> file;
    auto hold = std::make_shared<int>(1);
    {
        HashLanes lanes{WriterOptions{}};
        file = lanes.start_file();
        for (int i = 0; i < 20; ++i)
            lanes.add(file, data, hold);
        lanes.finish(file);
    }
    // Every hold was let go, and the file is finished one way or the other.
    EXPECT_EQ(hold.use_count(), 1);
    Duration spent;
    (void)file->wait(spent);
}

}  // namespace
}  // namespace ordwick
