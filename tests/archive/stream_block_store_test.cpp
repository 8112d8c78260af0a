// Streaming of input trees into the real block store: deduplicated blocks across
// files and trees, chunk boundaries, and reader faults that end the write with
// every compression and read-ahead thread joined.
#include <gtest/gtest.h>

#include <functional>

#include "archive/block_chunk_store.h"
#include "archive/file_streaming.h"
#include "block_store_fixture.h"
#include "input_tree_fixtures.h"

namespace ordwick {
namespace {

using testing::dir;
using testing::mem_file;
using testing::tree_of;

// A write of its own: output file, block store with its pool, Manifest tables.
struct StoreWrite {
    testing::OutputFixture output;
    WriterOptions options;
    WriterMemory memory;
    WriteStatistics statistics;
    ManifestTables manifest;
    StreamBuffers buffers;
    SamePathIndex same_path;
    // Declared last, so it is destroyed first, while the output, options and memory it was started
    // with still exist.
    std::optional<BlockStore> store;

    // The options are set before the memory accounting and the store are made from them. Chunks of
    // 65536 bytes keep the inputs small and fix the block counts the first test expects.
    explicit StoreWrite(uint8_t workers) : options(default_writer_options()) {
        options.workers = workers;
        options.chunk_size = 65536;
        options.compressed_chunk_size = 0;
        memory = WriterMemory::for_options(options);
        store.emplace(BlockStore::start(output.writer, options, memory).value());
    }
    // Only the chunk adapter and the target are new for each call. The store, manifest, buffers
    // and path index stay, so a second tree can reuse blocks of the first and adds its records
    // behind them.
    Result<StreamedTree> stream(InputTree tree, StreamScope scope = {}) {
        BlockChunkStore chunks(*store, memory, options, statistics);
        StreamTarget target{manifest, chunks, buffers, statistics, memory, options};
        return stream_input_files(std::move(tree), scope, same_path, target);
    }
};

TEST(StreamBlockStore, SharedEmptyAndLargeFilesAcrossChunkBoundaries) {
    StoreWrite w(2);
    const size_t chunk = 65536;
    // 197842 bytes make three full chunks and one of 1234. The noise is one byte longer than a
    // chunk, which forces a second block for a single byte.
    Bytes big = testing::text_bytes(3 * chunk + 1234, 1);
    Bytes noise = testing::random_bytes(chunk + 1, 2);
    StreamedTree first = w.stream(tree_of(mem_file("big", big), mem_file("empty", {}),
                                          dir("d", mem_file("noise", noise))))
                             .value();
    StreamScope update;
    update.snapshot_type = SnapshotType::Update;
    StreamedTree second = w.stream(tree_of(mem_file("copy", big),
                                           mem_file("tail", Bytes(big.end() - 1234, big.end()))),
                                   update)
                              .value();
    ASSERT_TRUE(finish_block_store(*w.store, w.options, w.statistics));

    // big: 4 blocks, noise: 2 blocks; the copy and the tail reuse big's blocks.
    EXPECT_EQ(w.store->blocks().size(), 6u);
    // The copy repeats four chunks. The tail is byte for byte the last, short chunk of big, so it
    // adds the fifth.
    EXPECT_EQ(w.buffers.deduplicated_chunks, 5u);
    EXPECT_EQ(first.logical_size, big.size() + noise.size());
    EXPECT_EQ(second.root_directory, 2u);  // the first tree has the root and d
    EXPECT_NE(first.identity, second.identity);
    // Records follow the order of streaming across both trees: big, noise, empty, then copy and
    // tail.
    ASSERT_EQ(w.manifest.files.size(), 5u);
    const FileRecord& big_record = w.manifest.files[0];
    const FileRecord& copy_record = w.manifest.files[3];
    EXPECT_EQ(big_record.reference_count, 4u);
    // The files refer to blocks through ranges of one shared table. The copy has its own range,
    // but its four entries name the same blocks as those of big.
    EXPECT_TRUE(std::equal(w.manifest.block_references.begin() + big_record.first_reference,
                           w.manifest.block_references.begin() + big_record.first_reference + 4,
                           w.manifest.block_references.begin() + copy_record.first_reference));
    EXPECT_EQ(w.manifest.files[4].reference_count, 1u);
    EXPECT_EQ(w.store->blocks()[3].logical_size, 1234u);
    EXPECT_EQ(
        w.store->blocks()[w.manifest.block_references[big_record.first_reference + 3]].logical_size,
        1234u);
    EXPECT_EQ(w.manifest.files[2].reference_count, 0u);  // streamed after d/noise
}

// Hands out the given number of random bytes and then reports an error where a source would
// normally signal its end, so the reader sees a failure and not a short file.
class FailingAfter final : public ByteSource {
  public:
    explicit FailingAfter(size_t good) : inner_(testing::random_bytes(good, 9)) {}
    IoResult<size_t> read(MutableByteSpan buffer) override {
        auto got = inner_.read(buffer);
        if (got && *got == 0)
            return std::unexpected(IoError::other("read failed part-way"));
        return got;
    }

  private:
    MemorySource inner_;
};

// The writing thread's compressor is made at the first first-chunk test, as
// before the reader took the tests over: a file that fails before it still
// reports its own error under a memory limit that leaves no room for the
// compressor.
TEST(StreamBlockStore, TheCompressorIsChargedAtTheFirstTest) {
    StoreWrite w(2);
    w.options.chunk_size = 262144;
    w.options.compressed_chunk_size = 65536;
    const uint64_t buffers = ReadDepth::for_chunks(w.options.chunk_size, true).buffers();
    // The limit is set after the store has started, relative to what is already charged. It leaves
    // room for the read buffers plus 4 MiB, so charging the compressor too early would bring up a
    // memory error in place of the reader's.
    w.memory.limit = w.memory.current + buffers * w.options.chunk_size + 4 * kMiB;
    // The first file declares 100000 bytes but fails after 10, before a chunk of it is complete.
    auto result = w.stream(
        tree_of(file_entry("a", new_file_input(100'000, std::make_unique<FailingAfter>(10))),
                mem_file("b", testing::text_bytes(1'000'000, 3))));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, WriterErrorKind::Io) << result.error().message;
    EXPECT_EQ(result.error().message, "read failed part-way");
}

class NoOpReadAhead final : public ReadAheadAction {
  public:
    void run() override {}
};

TEST(StreamBlockStore, ReaderFaultsJoinEveryThread) {
    struct Case {
        const char* what;
        std::function<std::unique_ptr<ByteSource>()> reader;
        const char* error;
    };
    const uint64_t size = 5 * 65536;
    // With 327680 bytes declared, the first source breaks in its third chunk, the second has one
    // byte too many and the third one too few. The last two can only be noticed at the end of the
    // file.
    const std::vector<Case> cases = {
        {"fails part-way", [] { return std::make_unique<FailingAfter>(2 * 65536 + 3); },
         "read failed part-way"},
        {"more than declared",
         [&] { return std::make_unique<MemorySource>(testing::random_bytes(size + 1, 4)); },
         "file stream contains bytes beyond its declared logical size"},
        {"fewer than declared",
         [&] { return std::make_unique<MemorySource>(testing::random_bytes(size - 1, 5)); },
         "unexpected end of file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The inner scope destroys the write, and with it the compression pool, before the
            // threads of that pool are counted.
            StoreWrite w(4);
            InputTree tree;
            tree.push_back(mem_file("a-first", testing::random_bytes(3 * 65536, 3)));
            tree.push_back(file_entry("b-faulty", new_file_input(size, c.reader())));
            // Twenty files with read-ahead actions follow the faulty one, so the error arrives
            // while later files are still queued for reading ahead.
            for (int i = 0; i < 20; ++i) {
                InputEntry e =
                    mem_file("c" + std::to_string(i), testing::random_bytes(100, 10 + i));
                e.file().read_ahead = std::make_shared<NoOpReadAhead>();
                tree.push_back(std::move(e));
            }
            auto result = w.stream(std::move(tree));
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message, c.error);
            // The write is still alive here, so the read-ahead threads must have ended with the
            // stream call itself and not with the destructor.
            EXPECT_EQ(testing::settled_threads_named("tq-read-ahead", 0), 0);
        }
        EXPECT_EQ(testing::settled_threads_named("tq-zstd-", 0), 0);
    }
}

}  // namespace
}  // namespace ordwick
