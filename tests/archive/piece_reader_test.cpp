// The reads of a tree's files: whole buffers after a tested first chunk, each
// file's digest with its last read, and failures that wait their turn.
#include "archive/piece_reader.h"

#include <gtest/gtest.h>

#include "base/checksum.h"
#include "block_store_fixture.h"

namespace ordwick {
namespace {

using testing::random_bytes;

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

PieceReadJob job_of(const Bytes& content, bool test) {
    return PieceReadJob{std::make_unique<MemorySource>(content), content.size(), 262144, test};
}

const ReadDepth kDepth = ReadDepth::for_chunks(262144, true);

// A depth shrinks, both parts alike, to the buffers it is given, but never
// below one read ahead and one waiting to be hashed.
TEST(PieceReader, DepthShrinksToTheBuffersGiven) {
    struct Case {
        size_t buffers;
        size_t ahead, backlog;
    };
    ASSERT_EQ(kDepth.reads_ahead, 64u);
    ASSERT_EQ(kDepth.hash_backlog, 48u);
    const Case cases[] = {{200, 64, 48}, {114, 64, 48}, {113, 63, 48}, {58, 32, 24},
                          {5, 1, 2},     {4, 1, 1},     {1, 1, 1},     {0, 1, 1}};
    for (const Case& c : cases) {
        const ReadDepth d = kDepth.within(c.buffers);
        EXPECT_EQ(d.reads_ahead, c.ahead) << c.buffers;
        EXPECT_EQ(d.hash_backlog, c.backlog) << c.buffers;
        EXPECT_LE(d.buffers(), std::max<size_t>(c.buffers, 4)) << c.buffers;
    }
}

struct SeenRead {
    size_t length;
    bool first_chunk;
    bool last;
    bool operator==(const SeenRead&) const = default;
};

// Reads whole buffers after each tested first chunk, with every read's
// granules and, once the probe is the reader's, its first-chunk tests. A probe
// that is not ready leaves the first test to the writing thread, which lends
// the probe afterwards.
TEST(PieceReader, ReadsWholeBuffersAfterAFirstChunk) {
    const std::vector<Bytes> files = {random_bytes(700'000, 1),
                                      {},
                                      random_bytes(65'536, 2),
                                      random_bytes(262'145, 3),
                                      random_bytes(600'000, 4)};
    const bool tested[] = {true, false, false, true, false};
    for (auto [ready, depth] : {std::pair{true, kDepth}, std::pair{false, kDepth},
                                std::pair{false, ReadDepth::minimum()}}) {
        WriterOptions options = default_writer_options();
        std::vector<PieceReadJob> jobs;
        for (size_t f = 0; f < files.size(); ++f)
            jobs.push_back(job_of(files[f], tested[f]));
        std::optional<ChunkBufferPool> pool(std::in_place, options.chunk_size);
        // The test made by the reader reports the chunk's length plus one.
        FirstChunkProbe probe = [](ByteSpan chunk, WriteStatistics&) -> Result<size_t> {
            return chunk.size() + 1;
        };
        PieceReader reader(std::move(jobs), pool, options, depth, ReaderProbe{probe, ready});
        EXPECT_TRUE(reader.threaded());
        std::vector<SeenRead> seen;
        bool first_test = true;
        for (size_t f = 0; f < files.size(); ++f) {
            Bytes joined;
            while (true) {
                PieceRead read = reader.next().value();
                seen.push_back({read.length, read.first_chunk, read.last});
                std::vector<uint32_t> granules;
                crc32c_granules(read.bytes(), granules);
                EXPECT_EQ(read.granules, granules);
                if (read.first_chunk && first_test && !ready) {
                    // Left to the writing thread, which then lends the probe.
                    EXPECT_FALSE(read.first_chunk_frame.has_value());
                    reader.lend_probe();
                } else {
                    ASSERT_EQ(read.first_chunk_frame.has_value(), read.first_chunk) << ready;
                    if (read.first_chunk) {
                        EXPECT_EQ(read.first_chunk_frame->value(), read.length + 1);
                    }
                }
                first_test = first_test && !read.first_chunk;
                joined.insert(joined.end(), read.bytes().begin(), read.bytes().end());
                if (read.last) {
                    Duration spent;
                    EXPECT_EQ(read.digest->wait(spent), sha256(files[f])) << f;
                    break;
                }
            }
            EXPECT_EQ(joined, files[f]) << f;
        }
        const std::vector<SeenRead> expected = {{262144, true, false},  {262144, false, false},
                                                {175712, false, true},  {0, false, true},
                                                {65536, false, true},   {262144, true, false},
                                                {1, false, true},       {262144, false, false},
                                                {262144, false, false}, {75712, false, true}};
        EXPECT_EQ(seen, expected);
        WriteStatistics statistics;
        reader.finish(statistics);
    }
}

// A reader waiting for the probe to be lent is still dropped promptly.
TEST(PieceReader, DroppedWhileWaitingForTheProbe) {
    WriterOptions options = default_writer_options();
    std::vector<PieceReadJob> jobs;
    jobs.push_back(job_of(random_bytes(700'000, 5), true));
    jobs.push_back(job_of(random_bytes(300'000, 6), true));
    std::optional<ChunkBufferPool> pool(std::in_place, options.chunk_size);
    FirstChunkProbe probe = [](ByteSpan chunk, WriteStatistics&) -> Result<size_t> {
        return chunk.size();
    };
    PieceReader reader(std::move(jobs), pool, options, kDepth, ReaderProbe{probe, false});
    PieceRead read = reader.next().value();
    EXPECT_TRUE(read.first_chunk);
    EXPECT_FALSE(read.first_chunk_frame.has_value());
}

// The granule values of a piece are handed on only when the piece lines up
// with the read's granules.
TEST(PieceReader, GranulesOfAPieceLineUpWithTheRead) {
    PieceRead read;
    read.buffer = std::make_shared<Bytes>(random_bytes(100'000, 9));
    read.length = 100'000;
    crc32c_granules(read.bytes(), read.granules);
    struct Case {
        size_t offset, size;
        size_t first, count;  // count 0: nothing handed on
    };
    const Case cases[] = {
        {0, 16384, 0, 1},    {16384, 32768, 1, 2}, {65536, 34464, 4, 3}, {0, 100'000, 0, 7},
        {4096, 16384, 0, 0}, {16384, 20000, 0, 0}, {98304, 1696, 6, 1},  {65536, 65536, 0, 0},
    };
    for (const Case& c : cases) {
        std::span<const uint32_t> got = read.granules_of(c.offset, c.size);
        ASSERT_EQ(got.size(), c.count) << c.offset << "+" << c.size;
        for (size_t i = 0; i < c.count; ++i)
            EXPECT_EQ(got[i], read.granules[c.first + i]);
    }
    read.granules.clear();
    EXPECT_TRUE(read.granules_of(0, 16384).empty());
}

TEST(PieceReader, AFailureComesAfterTheReadsBeforeIt) {
    WriterOptions options = default_writer_options();
    std::vector<PieceReadJob> jobs;
    jobs.push_back(job_of(random_bytes(1000, 4), false));
    jobs.push_back(PieceReadJob{std::make_unique<FailingSource>(), 600'000, 262144, false});
    jobs.push_back(job_of(random_bytes(10, 5), false));
    std::optional<ChunkBufferPool> pool(std::in_place, options.chunk_size);
    PieceReader reader(std::move(jobs), pool, options, kDepth);
    EXPECT_TRUE(reader.next().value().last);
    EXPECT_EQ(reader.next().value().length, 262144u);
    auto failed = reader.next();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, WriterErrorKind::Io);
    EXPECT_FALSE(reader.next());  // nothing after a failure
}

TEST(PieceReader, ABytePastTheSizeFailsTheFile) {
    WriterOptions options = default_writer_options();
    std::vector<PieceReadJob> jobs;
    jobs.push_back(
        PieceReadJob{std::make_unique<MemorySource>(random_bytes(11, 6)), 10, 262144, false});
    std::optional<ChunkBufferPool> pool(std::in_place, options.chunk_size);
    PieceReader reader(std::move(jobs), pool, options, kDepth);
    auto failed = reader.next();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message,
              "file stream contains bytes beyond its declared logical size");
}

TEST(PieceReader, DroppedWhileReadingAhead) {
    WriterOptions options = default_writer_options();
    std::vector<PieceReadJob> jobs;
    for (uint64_t i = 0; i < 40; ++i)
        jobs.push_back(job_of(random_bytes(300'000, i), false));
    std::optional<ChunkBufferPool> pool(std::in_place, options.chunk_size);
    {
        PieceReader reader(std::move(jobs), pool, options, kDepth);
        EXPECT_EQ(reader.next().value().length, 262144u);
    }
    // The reads ahead stopped at their bounds.
    EXPECT_LE(pool->made(), kDepth.buffers());
}

}  // namespace
}  // namespace ordwick
