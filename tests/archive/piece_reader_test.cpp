// The reads of a tree's files: the same reads on the input thread and in place,
// the cut after the first-chunk test, and failures that wait their turn.
#include "archive/piece_reader.h"

#include <gtest/gtest.h>

#include "archive/file_streaming.h"
#include "block_store_fixture.h"

namespace ordwick {
namespace {

using testing::random_bytes;

// Answers the first-chunk test with a fixed share of the chunk's length.
class ShareChunkStore final : public ChunkStore {
  public:
    explicit ShareChunkStore(size_t percent) : percent_(percent) {}
    Result<StoredChunk> store_chunk(ByteSpan, const ChunkHold&) override { return StoredChunk{}; }
    Result<bool> prepare_first_chunk_test() override { return true; }
    Result<size_t> first_chunk_frame_size(ByteSpan chunk, WriteStatistics&) override {
        return chunk.size() * percent_ / 100;
    }

  private:
    size_t percent_;
};

// Fails its second read.
class FailingSource final : public ByteSource {
  public:
    IoResult<size_t> read(MutableByteSpan buffer) override {
        if (reads_++ == 1)
            return std::unexpected(IoError::unexpected_eof());
        std::fill(buffer.begin(), buffer.end(), uint8_t{7});
        return buffer.size();
    }

  private:
    int reads_ = 0;
};

PieceReadJob job_of(const Bytes& content, uint32_t chunk_size, bool test) {
    return PieceReadJob{std::make_unique<MemorySource>(content), content.size(), chunk_size, test};
}

struct SeenRead {
    size_t length;
    uint32_t chunk_size;
    bool tested;
    bool last;
    bool operator==(const SeenRead&) const = default;
};

std::vector<SeenRead> read_all(bool threaded, size_t percent, const std::vector<Bytes>& files,
                               Bytes& joined) {
    WriterOptions options = default_writer_options();
    std::vector<PieceReadJob> jobs;
    for (const Bytes& f : files)
        jobs.push_back(job_of(f, 262144, f.size() > options.compressed_chunk_size));
    std::optional<ChunkBufferPool> pool(std::in_place, options.chunk_size);
    ShareChunkStore store(percent);
    PieceReader reader(std::move(jobs), pool, store, options, threaded);
    EXPECT_EQ(reader.threaded(), threaded);
    std::vector<SeenRead> seen;
    for (size_t f = 0; f < files.size(); ++f) {
        while (true) {
            PieceRead read = reader.next().value();
            seen.push_back({read.length, read.chunk_size, read.tested, read.last});
            joined.insert(joined.end(), read.bytes().begin(), read.bytes().end());
            if (read.last)
                break;
        }
    }
    WriteStatistics statistics;
    reader.finish(statistics);
    return seen;
}

TEST(PieceReader, SameReadsOnTheThreadAndInPlace) {
    const std::vector<Bytes> files = {
        random_bytes(700'000, 1), {}, random_bytes(65'536, 2), random_bytes(262'145, 3)};
    Bytes all;
    for (const Bytes& f : files)
        all.insert(all.end(), f.begin(), f.end());
    struct Case {
        size_t percent;
        std::vector<SeenRead> expected;
    };
    const std::vector<Case> cases = {
        // Savings too small: the chunk size stays, reads fill whole 256 KiB pieces.
        {80,
         {{262144, 262144, true, false},
          {262144, 262144, false, false},
          {175712, 262144, false, true},
          {0, 262144, false, true},
          {65536, 262144, false, true},
          {262144, 262144, true, false},
          {1, 262144, false, true}}},
        // Enough savings: 64 KiB pieces after the tested first chunk.
        {50,
         {{262144, 65536, true, false},
          {262144, 65536, false, false},
          {175712, 65536, false, true},
          {0, 262144, false, true},
          {65536, 262144, false, true},
          {262144, 65536, true, false},
          {1, 65536, false, true}}},
    };
    for (const Case& c : cases) {
        for (bool threaded : {true, false}) {
            Bytes joined;
            EXPECT_EQ(read_all(threaded, c.percent, files, joined), c.expected)
                << c.percent << " " << threaded;
            EXPECT_EQ(joined, all);
        }
    }
}

TEST(PieceReader, AFailureComesAfterTheReadsBeforeIt) {
    for (bool threaded : {true, false}) {
        WriterOptions options = default_writer_options();
        std::vector<PieceReadJob> jobs;
        jobs.push_back(job_of(random_bytes(1000, 4), 262144, false));
        jobs.push_back(PieceReadJob{std::make_unique<FailingSource>(), 600'000, 262144, false});
        jobs.push_back(job_of(random_bytes(10, 5), 262144, false));
        std::optional<ChunkBufferPool> pool(std::in_place, options.chunk_size);
        ShareChunkStore store(100);
        PieceReader reader(std::move(jobs), pool, store, options, threaded);
        EXPECT_TRUE(reader.next().value().last);
        EXPECT_EQ(reader.next().value().length, 262144u);
        auto failed = reader.next();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, WriterErrorKind::Io);
        EXPECT_FALSE(reader.next());  // nothing after a failure
    }
}

TEST(PieceReader, ABytePastTheSizeFailsTheFile) {
    for (bool threaded : {true, false}) {
        WriterOptions options = default_writer_options();
        std::vector<PieceReadJob> jobs;
        jobs.push_back(
            PieceReadJob{std::make_unique<MemorySource>(random_bytes(11, 6)), 10, 262144, false});
        std::optional<ChunkBufferPool> pool(std::in_place, options.chunk_size);
        ShareChunkStore store(100);
        PieceReader reader(std::move(jobs), pool, store, options, threaded);
        auto failed = reader.next();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message,
                  "file stream contains bytes beyond its declared logical size");
    }
}

TEST(PieceReader, DroppedWhileReadingAhead) {
    WriterOptions options = default_writer_options();
    std::vector<PieceReadJob> jobs;
    for (uint64_t i = 0; i < 20; ++i)
        jobs.push_back(job_of(random_bytes(300'000, i), 262144, false));
    std::optional<ChunkBufferPool> pool(std::in_place, options.chunk_size);
    ShareChunkStore store(100);
    {
        PieceReader reader(std::move(jobs), pool, store, options, true);
        EXPECT_EQ(reader.next().value().length, 262144u);
    }
    // The reads ahead stopped at their bounds.
    EXPECT_LE(pool->made(), kThreadedReaderBuffers);
}

}  // namespace
}  // namespace ordwick
