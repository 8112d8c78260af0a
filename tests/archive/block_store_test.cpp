// The block store: deduplication confirmed by bytes (also against blocks still
// in the pool), its index charges, failures that stop the pool, and the stored
// frames decoded by the zstd command-line tool.
#define ZSTD_STATIC_LINKING_ONLY
#include "archive/block_store.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdlib>
#include <fstream>

#include "block_store_fixture.h"

namespace ordwick {
namespace {

using testing::error;
using testing::OutputFixture;
using testing::random_bytes;
using testing::settled_threads_named;
using testing::text_bytes;

// A write's block store over a fresh output holding the header area.
struct StoreFixture {
    // Members are destroyed in reverse order, so the store goes before the writer, options and
    // account it was started with.
    OutputFixture out;
    WriterOptions options;
    WriterMemory memory;
    WriteStatistics stats;
    // Optional because the store can start only after the constructor has written the header area.
    std::optional<BlockStore> store;

    explicit StoreFixture(WriterOptions o, BlockJobFunction job = {}) : options(std::move(o)) {
        // The account is sized from the options, and the store below is started against it, so
        // this order matters.
        memory = WriterMemory::for_options(options);
        EXPECT_TRUE(write_output_bytes(out.writer, Bytes(8192, 0), options));
        store.emplace(BlockStore::start(out.writer, options, memory, std::move(job)).value());
    }
    // Uses the fixture's own account and options, so a test can lower f.memory.limit or set
    // f.options.cancel between two chunks.
    Result<StoredBlock> put(ByteSpan chunk) {
        return store_chunk(*store, chunk, memory, options, stats);
    }
    // On failure the test goes on with id UINT32_MAX, which matches no expected id.
    StoredBlock must_put(ByteSpan chunk) {
        auto r = put(chunk);
        EXPECT_TRUE(r) << r.error().message;
        return r.value_or(StoredBlock{UINT32_MAX, false});
    }
    // Finishing has to come before the flush, since it writes out the blocks still in the pool.
    // Only then do the file bytes hold every payload that the block records point to.
    Bytes finish() {
        EXPECT_TRUE(finish_block_store(*store, options, stats));
        EXPECT_TRUE(flush_output(out.writer));
        return out.file_bytes();
    }
};

// Returns a block's original bytes from its record: raw payloads are copied, frames decompressed
// into exactly logical_size bytes, so a frame that holds more fails to decode.
Bytes decode(const Bytes& file, const BlockRecord& r) {
    if (r.codec == BlockCodec::Raw) {
        EXPECT_EQ(r.stored_size, r.logical_size);
        return Bytes(file.begin() + r.payload_offset,
                     file.begin() + r.payload_offset + r.stored_size);
    }
    Bytes out(r.logical_size);
    EXPECT_EQ(
        ZSTD_decompress(out.data(), out.size(), file.data() + r.payload_offset, r.stored_size),
        r.logical_size);
    return out;
}

struct Config {
    const char* name;
    uint8_t compress;
    uint8_t workers;
};
// The three paths a chunk can take: no compression, compression on the calling thread (one worker
// starts no pool), and a pool of four.
const Config kConfigs[] = {{"raw", 0, 0}, {"inline", 1, 1}, {"pool", 1, 4}};

WriterOptions options_for(const Config& c) {
    WriterOptions o;
    o.compress = c.compress;
    o.workers = c.workers;
    return o;
}

TEST(BlockStore, IdenticalChunksAreStoredOnce) {
    for (const Config& config : kConfigs) {
        SCOPED_TRACE(config.name);
        StoreFixture f(options_for(config));
        Bytes a = text_bytes(262144, 1), b = random_bytes(262144, 2), c = text_bytes(16384, 3);
        struct Step {
            const Bytes* chunk;
            uint32_t id;
            bool reused;
        } steps[] = {{&a, 0, false}, {&b, 1, false}, {&a, 0, true},
                     {&c, 2, false}, {&a, 0, true},  {&b, 1, true}};
        for (const Step& s : steps) {
            // A reused chunk must add no checksums, or the entries of later blocks would shift.
            size_t integrity_before = f.store->integrity().size();
            StoredBlock stored = f.must_put(*s.chunk);
            EXPECT_EQ(stored.block_id, s.id);
            EXPECT_EQ(stored.reused, s.reused);
            if (s.reused) {
                EXPECT_EQ(f.store->integrity().size(), integrity_before);
            }
        }
        // One checksum for each 16 KiB granule: 262144 / 16384 is 16 for a and for b, and c fills
        // one.
        EXPECT_EQ(f.store->integrity().size(), 16u + 16 + 1);
        // Three distinct chunks were charged; the three repeats cost nothing.
        EXPECT_EQ(f.store->dedup_index_bytes(), 3 * kDedupEntryCharge);
        Bytes file = f.finish();
        ASSERT_EQ(f.store->blocks().size(), 3u);
        EXPECT_EQ(f.out.writer.blocks_written(), 3u);
        const Bytes* inputs[] = {&a, &b, &c};
        std::vector<uint32_t> expected_integrity;
        for (size_t i = 0; i < 3; ++i) {
            const BlockRecord& r = f.store->blocks()[i];
            // Checked before this block's checksums are appended, so the expected starts are 0, 16
            // and 32.
            EXPECT_EQ(r.first_integrity_entry, expected_integrity.size());
            EXPECT_EQ(decode(file, r), *inputs[i]);
            crc32c_granules(*inputs[i], expected_integrity);
        }
        EXPECT_EQ(f.store->integrity(), expected_integrity);
        // Random data does not compress, so it is raw in all three configurations.
        EXPECT_EQ(f.store->blocks()[1].codec, BlockCodec::Raw);
        EXPECT_EQ(f.store->blocks()[0].codec,
                  config.compress ? BlockCodec::Zstandard : BlockCodec::Raw);
    }
}

// Rewrites bytes [at, at + 4) of `chunk` so that its CRC-32C becomes `target`,
// solving the linear system of the CRC over GF(2).
void force_crc(Bytes& chunk, size_t at, uint32_t target) {
    const size_t n = chunk.size();
    // For inputs of one length, CRC(a ^ b) equals CRC(a) ^ CRC(b) ^ CRC(zeros). Taking out the CRC
    // of the zero chunk leaves a purely linear map from the patch bits to the CRC bits.
    const uint32_t zero = crc32c(Bytes(n, 0));
    auto contribution = [&](uint32_t patch) {
        Bytes d(n, 0);
        store_u32le(d.data() + at, patch);
        return crc32c(d) ^ zero;
    };
    // With the four bytes at zero, storing a patch there is the same as XORing it in, and need is
    // the CRC difference the patch must produce.
    std::fill_n(chunk.begin() + at, 4, 0);
    uint32_t need = crc32c(chunk) ^ target;
    // Gaussian elimination: rows are (contribution of bit i, bit i).
    uint32_t rows[32], picks[32];
    // Throughout the elimination, rows[i] is the CRC contribution of the patch picks[i]. That is
    // why each swap and XOR below is done to both arrays.
    for (int i = 0; i < 32; ++i) {
        rows[i] = contribution(1u << i);
        picks[i] = 1u << i;
    }
    for (int bit = 31, row = 0; bit >= 0; --bit) {
        int pivot = -1;
        // Rows above this one already serve higher bits, so the pivot is looked for from here
        // down.
        for (int r = row; r < 32; ++r) {
            if (rows[r] >> bit & 1)
                pivot = r;
        }
        // A pivot exists for each bit because different four-byte patches give different CRCs. A
        // failure here would leave the function with the four bytes still zero.
        ASSERT_GE(pivot, 0);
        std::swap(rows[row], rows[pivot]);
        std::swap(picks[row], picks[pivot]);
        // Clears the bit in the rows above as well as below, so no back substitution is needed
        // afterwards.
        for (int r = 0; r < 32; ++r) {
            if (r != row && (rows[r] >> bit & 1)) {
                rows[r] ^= rows[row];
                picks[r] ^= picks[row];
            }
        }
        ++row;
    }
    // Adds up the patches for the bits set in need: 0x80000001 would take picks[0] and picks[31].
    uint32_t patch = 0;
    for (int r = 0; r < 32; ++r) {
        // After reduction row r holds a single bit, the (31 - r)-th.
        if (need >> (31 - r) & 1)
            patch ^= picks[r];
    }
    store_u32le(chunk.data() + at, patch);
}

TEST(BlockStore, ForcedChecksumCollisionIsStoredTwice) {
    // Three granules; the second differs in one byte and four more bytes of it
    // are rewritten so that its CRC-32C equals the original's.
    Bytes x = text_bytes(40000, 4);
    std::vector<uint32_t> vx, vy;
    crc32c_granules(x, vx);
    Bytes y = x;
    // Offset 20000 lies in the second granule, which spans 16384 to 32767.
    y[20000] ^= 0x5A;
    Bytes second(y.begin() + 16384, y.begin() + 32768);
    // The patch covers bytes 100 to 103 of the granule. The byte changed above is at 3616 in it,
    // so it stays changed and x and y remain different.
    force_crc(second, 100, vx[1]);
    std::copy(second.begin(), second.end(), y.begin() + 16384);
    crc32c_granules(y, vy);
    // Both conditions are needed: equal checksums send the store to its byte comparison, and
    // different bytes make that comparison fail.
    ASSERT_EQ(vx, vy);
    ASSERT_NE(x, y);
    for (const Config& config : kConfigs) {
        SCOPED_TRACE(config.name);
        StoreFixture f(options_for(config));
        StoredBlock first = f.must_put(x);
        StoredBlock second = f.must_put(y);
        EXPECT_EQ(first.block_id, 0u);
        EXPECT_EQ(second.block_id, 1u);
        EXPECT_FALSE(second.reused);
        // The second block joins the existing key as a further candidate, which is charged apart
        // from a whole new entry.
        EXPECT_EQ(f.store->dedup_index_bytes(), kDedupEntryCharge + kDedupCandidateCharge);
        // The second candidate under the key is found after the first compares unequal.
        StoredBlock again = f.must_put(y);
        EXPECT_EQ(again.block_id, 1u);
        EXPECT_TRUE(again.reused);
        // The first block is still found after another one has joined its key.
        EXPECT_EQ(f.must_put(x).block_id, 0u);
        Bytes file = f.finish();
        EXPECT_EQ(decode(file, f.store->blocks()[0]), x);
        EXPECT_EQ(decode(file, f.store->blocks()[1]), y);
    }
}

TEST(BlockStore, EqualPrefixOfAnotherLengthNeverMatches) {
    StoreFixture f(WriterOptions{});
    Bytes longer = text_bytes(20480, 5);
    // Exactly the first granule of the longer chunk, so their first checksums are equal.
    Bytes shorter(longer.begin(), longer.begin() + 16384);
    EXPECT_EQ(f.must_put(shorter).block_id, 0u);
    StoredBlock second = f.must_put(longer);
    EXPECT_EQ(second.block_id, 1u);
    EXPECT_FALSE(second.reused);
    // Two full entries, not one entry with two candidates: the chunks have different keys, so
    // their bytes need not be compared.
    EXPECT_EQ(f.store->dedup_index_bytes(), 2 * kDedupEntryCharge);
}

TEST(BlockStore, HitOnABlockStillInThePool) {
    WriterOptions options;
    options.workers = 4;
    StoreFixture f(options);
    ASSERT_EQ(f.store->pool_workers(), 4u);
    Bytes a = text_bytes(262144, 6), b = text_bytes(262144, 7);
    EXPECT_EQ(f.must_put(a).block_id, 0u);
    EXPECT_EQ(f.must_put(b).block_id, 1u);
    EXPECT_EQ(f.out.writer.blocks_written(), 0u);  // both still pending
    // Matching checksums alone do not prove a hit; the bytes must be compared, so the pending
    // candidate has to be written out first.
    StoredBlock hit = f.must_put(b);
    EXPECT_EQ(hit.block_id, 1u);
    EXPECT_TRUE(hit.reused);
    EXPECT_EQ(f.out.writer.blocks_written(), 2u);  // drained up to the candidate
    Bytes file = f.finish();
    EXPECT_EQ(f.store->blocks().size(), 2u);
    EXPECT_EQ(decode(file, f.store->blocks()[1]), b);
    // Finishing also ends the worker threads; the count is given time to settle.
    EXPECT_EQ(settled_threads_named("tq-zstd-", 0), 0);
}

TEST(BlockStore, DedupIndexLimit) {
    WriterOptions options;
    // Room for one index entry but not for a second.
    options.dedup_index_limit = 160;
    StoreFixture f(options);
    Bytes a = text_bytes(30000, 8);
    EXPECT_TRUE(f.put(a));
    EXPECT_TRUE(f.put(a));  // a hit costs nothing
    auto r = f.put(text_bytes(30000, 9));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error(WriterErrorKind::ResourceLimit,
                               "estimated deduplication index exceeds configured limit"));
    EXPECT_EQ(settled_threads_named("tq-zstd-", 0), 0);  // the failure stopped the pool at once
}

TEST(BlockStore, MemoryChargesOfNewBlocks) {
    WriterOptions options;
    // Without compression no compressor is charged, which leaves only the index entry and the
    // metadata in the difference.
    options.compress = 0;
    StoreFixture f(options);
    uint64_t before = f.memory.current;
    f.must_put(text_bytes(20000, 10));  // two granules
    // 20000 bytes make two granules, so two checksums of 4 bytes, plus 40 for the block itself.
    EXPECT_EQ(f.memory.current - before, kDedupEntryCharge + 2 * 4 + 40);
    // The next chunk has one granule and needs 4 + 40 after its index entry. The limit leaves 43,
    // so the index charge passes and the metadata charge fails by one byte.
    f.memory.limit = f.memory.current + kDedupEntryCharge + 4 + 39;
    auto r = f.put(text_bytes(100, 11));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              error(WriterErrorKind::ResourceLimit,
                    "writer memory estimate exceeds configured limit while accounting block and "
                    "integrity metadata"));
}

TEST(BlockStore, InlineCompressorIsMadeAtFirstNeed) {
    WriterOptions options;
    options.workers = 1;
    StoreFixture f(options);
    EXPECT_EQ(f.store->pool_workers(), 0u);
    uint64_t before = f.memory.current;
    f.must_put(text_bytes(5000, 12));
    // At least, not exactly: the frame buffer, the index entry and the metadata are charged in the
    // same step.
    EXPECT_GE(f.memory.current - before, kBoundedContextCharge);
    EXPECT_GT(f.stats.peak_context_bytes, 0u);
    BoundedCompressor* compressor = f.store->bounded_compressor(f.options, f.memory).value();
    // The same pointer shows that the compressor is kept and not made again.
    EXPECT_EQ(f.store->bounded_compressor(f.options, f.memory).value(), compressor);
}

TEST(BlockStore, CancellationMidStreamStopsThePool) {
    WriterOptions options;
    options.workers = 4;
    StoreFixture f(options);
    for (uint64_t i = 0; i < 10; ++i)
        f.must_put(text_bytes(262144, 100 + i));
    // Set while earlier blocks may still be in the pool, so the failing call also has to wind that
    // work down.
    f.options.cancel->set();
    auto r = f.put(text_bytes(262144, 200));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error(WriterErrorKind::Cancelled, "archive write cancelled"));
    EXPECT_EQ(settled_threads_named("tq-zstd-", 0), 0);
    // The failed call itself removed the pool; the store was neither finished nor destroyed before
    // this check.
    EXPECT_EQ(f.store->pool_workers(), 0u);
}

TEST(BlockStore, FinishReportsTheFirstPoolFailure) {
    WriterOptions options;
    options.workers = 3;
    StoreFixture f(
        options, [](FixedWorkerContext& c, ByteSpan b, const WriterOptions& o, RoundTripState& rt) {
            // The vocabulary of text_bytes is lower case, so only the block poisoned below can
            // start with an X.
            if (b[0] == 'X')
                throw std::bad_alloc();
            return compress_block_job(c, b, o, rt);
        });
    f.must_put(text_bytes(262144, 13));
    Bytes poisoned = text_bytes(262144, 14);
    poisoned[0] = 'X';
    // Succeeds, because the chunk is only handed to the pool here; the exception surfaces when the
    // store is finished.
    f.must_put(poisoned);
    auto r = finish_block_store(*f.store, f.options, f.stats);
    ASSERT_FALSE(r);
    // An exception on a worker thread arrives as an ordinary error with a fixed text, not as the
    // bad_alloc itself.
    EXPECT_EQ(r.error(), error(WriterErrorKind::Integrity, "compression worker panicked"));
    // The good block came first and was written; the failed one left nothing in the count.
    EXPECT_EQ(f.out.writer.blocks_written(), 1u);
    EXPECT_EQ(settled_threads_named("tq-zstd-", 0), 0);
}

// The zstd command-line tool decodes every stored frame cut out of the output
// by its block record; the frame header carries the content size, no checksum,
// no dictionary and a window within the limit.
TEST(BlockStore, StoredFramesDecodeWithTheZstdTool) {
    // The test is skipped where the tool cannot be run.
    if (std::system("zstd --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "zstd tool missing";
    struct Case {
        uint32_t chunk_size;
        int level;
    } cases[] = {{262144, 3}, {1048576, 13}, {65536, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk_size);
        WriterOptions options;
        options.workers = 4;
        options.chunk_size = c.chunk_size;
        options.zstd_level = c.level;
        StoreFixture f(options);
        std::vector<Bytes> chunks;
        for (uint64_t i = 0; i < 12; ++i) {
            // The last chunk is shorter, as at the end of a file: 87382 bytes for a chunk size of
            // 262144.
            size_t n = i == 11 ? c.chunk_size / 3 + 1 : c.chunk_size;
            // Chunks 3, 7 and 11 are random and end up raw. Seeds differ throughout, so nothing is
            // deduplicated and the ids follow i.
            chunks.push_back(i % 4 == 3 ? random_bytes(n, i) : text_bytes(n, i));
            EXPECT_EQ(f.must_put(chunks.back()).block_id, i);
        }
        Bytes file = f.finish();
        size_t frames = 0;
        for (size_t i = 0; i < chunks.size(); ++i) {
            const BlockRecord& r = f.store->blocks()[i];
            // Payloads start at multiples of 16, whatever the length of the one before.
            EXPECT_EQ(r.payload_offset % 16, 0u);
            // The writer's payload checksums cover the stored bytes, compressed or not, and are
            // indexed by block id. The integrity entries are taken over the original content
            // instead.
            EXPECT_EQ(f.out.writer.payload_crcs()[i],
                      crc32c(ByteSpan(file).subspan(r.payload_offset, r.stored_size)));
            if (r.codec == BlockCodec::Raw) {
                EXPECT_EQ(decode(file, r), chunks[i]);
                continue;
            }
            ++frames;
            ByteSpan frame = ByteSpan(file).subspan(r.payload_offset, r.stored_size);
            ZSTD_frameHeader header;
            ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
            EXPECT_EQ(header.frameContentSize, chunks[i].size());
            EXPECT_EQ(header.checksumFlag, 0u);
            EXPECT_EQ(header.dictID, 0u);
            // 2^20 is the largest chunk size used here, so it bounds the window in all three
            // cases.
            EXPECT_LE(header.windowSize, uint64_t{1} << 20);

            std::string frame_path = f.out.dir.file("frame.zst");
            std::string decoded_path = f.out.dir.file("frame.out");
            // The stream is a temporary that closes at the end of the statement, so the frame is
            // complete on disk before the tool reads it.
            std::ofstream(frame_path, std::ios::binary)
                .write(reinterpret_cast<const char*>(frame.data()),
                       static_cast<std::streamsize>(frame.size()));
            // --long=20 makes the tool refuse a window above 1 MiB, and -f lets it overwrite the
            // output left by the previous frame.
            std::string command =
                "zstd -d -q -f --long=20 -o '" + decoded_path + "' '" + frame_path + "'";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
            std::ifstream in(decoded_path, std::ios::binary);
            // The extra parentheses keep this from being parsed as a function declaration.
            Bytes decoded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(decoded, chunks[i]) << i;
        }
        // 12 chunks less the 3 random ones; this also catches a run in which everything was stored
        // raw and no frame was tested.
        EXPECT_EQ(frames, 9u);
    }
}

}  // namespace
}  // namespace ordwick
