// Stored twins in the block store: a new chunk that exactly one offered block
// holds is stored as that block's payload without compression, on the writing
// thread and in the pool alike; a twin whose bytes differ, an ambiguous one and
// a frame that a reader would refuse leave the chunk to the compressor.
#include "archive/stored_twins.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>

#include "archive/block_store.h"
#include "base/checksum.h"
#include "block_store_fixture.h"

namespace ordwick {
namespace {

using testing::OutputFixture;
using testing::random_bytes;
using testing::text_bytes;

// Offers payloads held in memory as twins of a chunk, writes that chunk through a fresh block
// store, and reads back from the output what was stored for it. A twin is found by the granule
// CRC-32C values of its contents, and offering those values separately from the payload lets a
// test plant a twin that matches by checksum but not by bytes. The statistics tell whether the
// payload was taken over or the chunk compressed. The offered payloads must outlive the store,
// which reads them through a callback.
std::vector<uint32_t> granules_of(ByteSpan bytes) {
    std::vector<uint32_t> out;
    crc32c_granules(bytes, out);
    return out;
}

// The buffer first gets the worst-case size, so compression cannot run out of room, and is then
// cut to the size the library returns.
Bytes frame_of(ByteSpan bytes, int level) {
    Bytes frame(ZSTD_compressBound(bytes.size()));
    frame.resize(ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), level));
    return frame;
}

// Payloads of an archive held in memory, offered as twins.
struct Stored {
    // The payloads lie one after another, and a twin names its own by offset. The callback looks
    // at this vector at the time of each read, so growing it with a later offer does no harm.
    Bytes file;
    // The callback captures the address of this object, so a Stored must stay where it was built.
    // It is passed on by reference for that reason.
    StoredTwins twins{[this](uint64_t offset, MutableByteSpan out) -> Status {
        // A read beyond the payloads becomes an I/O error and not an access outside the vector.
        if (offset + out.size() > file.size())
            return fail(WriterErrorKind::Io, "read past the stored payloads");
        std::memcpy(out.data(), file.data() + offset, out.size());
        return {};
    }};

    // Offers `payload` as a block of `logical` bytes whose granule values are
    // those of `named`.
    void offer(ByteSpan named, ByteSpan payload, BlockCodec codec) {
        // The offset has to be taken before the insert, while the size still marks where the new
        // payload will begin.
        const uint64_t offset = file.size();
        file.insert(file.end(), payload.begin(), payload.end());
        // The values and the logical size come from `named`, and the stored size from `payload`.
        // Passing unrelated bytes for the two makes a twin that is found but is wrong.
        twins.add(granules_of(named), StoredTwin{offset, static_cast<uint32_t>(payload.size()),
                                                 static_cast<uint32_t>(named.size()), codec});
    }
};

struct StoreResult {
    BlockCodec codec;
    Bytes payload;  // what the new block is stored as
    WriteStatistics stats;
};

// Stores `chunk` in a fresh block store with `stored` offered.
StoreResult store_with(const Stored& stored, ByteSpan chunk, uint8_t workers) {
    OutputFixture out;
    WriterOptions options;
    options.workers = workers;
    WriterMemory memory = WriterMemory::for_options(options);
    // The output already holds 8192 bytes when the store starts, so the payload is located through
    // its block record and not at the start of the file.
    EXPECT_TRUE(write_output_bytes(out.writer, Bytes(8192, 0), options));
    // The store receives a pointer to the twins, which the caller's object keeps alive until this
    // function returns.
    BlockStore store = BlockStore::start(out.writer, options, memory, {}, 0, &stored.twins).value();
    StoreResult result;
    EXPECT_TRUE(store_chunk(store, chunk, memory, options, result.stats));
    // Finishing comes before the records are read, since a pool may still be working on the chunk,
    // and the flush comes before the file is read back.
    EXPECT_TRUE(finish_block_store(store, options, result.stats));
    EXPECT_TRUE(flush_output(out.writer));
    // One chunk was stored, so its block is the first. The checked access throws if no block was
    // recorded.
    const BlockRecord& record = store.blocks().at(0);
    const Bytes file = out.file_bytes();
    result.codec = record.codec;
    result.payload.assign(file.begin() + record.payload_offset,
                          file.begin() + record.payload_offset + record.stored_size);
    return result;
}

TEST(StoredTwins, EqualBytesTakeTheStoredPayloadWithoutCompression) {
    const Bytes text = text_bytes(200000, 1);
    const Bytes random = random_bytes(100000, 2);
    // Level 19 makes a frame that the write's level 3 would not.
    const Bytes frame = frame_of(text, 19);
    for (uint8_t workers : {1, 2}) {
        SCOPED_TRACE(static_cast<int>(workers));
        Stored stored;
        stored.offer(text, frame, BlockCodec::Zstandard);
        // The second twin is stored raw, with equal payload and contents. Both are offered
        // together, so each chunk has to find its own.
        stored.offer(random, random, BlockCodec::Raw);

        StoreResult framed = store_with(stored, text, workers);
        EXPECT_EQ(BlockCodec::Zstandard, framed.codec);
        // Equality with the level 19 frame shows that the stored payload was copied. Comparing
        // inside EXPECT_TRUE keeps a failure from printing the whole payload.
        EXPECT_TRUE(framed.payload == frame);
        EXPECT_EQ(1u, framed.stats.stored_twin_blocks);
        EXPECT_EQ(0u, framed.stats.compressed_blocks);

        StoreResult raw = store_with(stored, random, workers);
        EXPECT_EQ(BlockCodec::Raw, raw.codec);
        EXPECT_TRUE(raw.payload == random);
        EXPECT_EQ(1u, raw.stats.stored_twin_blocks);
        EXPECT_EQ(0u, raw.stats.compressed_blocks);
    }
}

// In each case the lookup by granule values has something to find, and the twin must still be
// turned down. The chunk then has to come out as one ordinary compressed block that decodes to the
// original text.
TEST(StoredTwins, ChunksNoSingleSoundTwinHoldsAreCompressed) {
    const Bytes text = text_bytes(200000, 3);
    const Bytes other = text_bytes(200000, 4);
    Bytes short_frame = frame_of(text, 19);
    // Without its last byte the frame is incomplete, so it cannot be decoded to the full text.
    short_frame.pop_back();
    // Each half is a complete frame, and ZSTD_decompress accepts frames in a row, so this payload
    // would decode to the very 200000 bytes of the chunk. It has to be refused for holding two
    // frames, not for its contents.
    Bytes two_frames = frame_of(ByteSpan(text).first(100000), 3);
    const Bytes second = frame_of(ByteSpan(text).subspan(100000), 3);
    two_frames.insert(two_frames.end(), second.begin(), second.end());
    struct Case {
        const char* name;
        // A plain function pointer takes only lambdas without captures, which is why the prepared
        // buffers are handed over as arguments.
        void (*offer)(Stored&, const Bytes& text, const Bytes& other, const Bytes& short_frame,
                      const Bytes& two_frames);
    };
    const Case cases[] = {
        {"other bytes under the same CRC-32C values",
         [](Stored& s, const Bytes& t, const Bytes& o, const Bytes&, const Bytes&) {
             // Both texts are 200000 bytes long, so the size does not give the twin away. Only
             // comparing the decoded bytes does.
             s.offer(t, frame_of(o, 3), BlockCodec::Zstandard);
         }},
        {"other raw bytes under the same values",
         [](Stored& s, const Bytes& t, const Bytes& o, const Bytes&, const Bytes&) {
             s.offer(t, o, BlockCodec::Raw);
         }},
        {"two stored blocks with the same values",
         [](Stored& s, const Bytes& t, const Bytes&, const Bytes&, const Bytes&) {
             // Either payload would be right on its own. Two blocks under the same values make the
             // match ambiguous, and then neither is used.
             s.offer(t, frame_of(t, 19), BlockCodec::Zstandard);
             s.offer(t, t, BlockCodec::Raw);
         }},
        {"a truncated frame", [](Stored& s, const Bytes& t, const Bytes&, const Bytes& cut,
                                 const Bytes&) { s.offer(t, cut, BlockCodec::Zstandard); }},
        {"two frames in one payload",
         [](Stored& s, const Bytes& t, const Bytes&, const Bytes&, const Bytes& two) {
             s.offer(t, two, BlockCodec::Zstandard);
         }},
    };
    for (const Case& c : cases) {
        for (uint8_t workers : {1, 2}) {
            SCOPED_TRACE(std::string(c.name) + " workers " + std::to_string(workers));
            Stored stored;
            c.offer(stored, text, other, short_frame, two_frames);
            StoreResult result = store_with(stored, text, workers);
            EXPECT_EQ(0u, result.stats.stored_twin_blocks);
            EXPECT_EQ(1u, result.stats.compressed_blocks);
            ASSERT_EQ(BlockCodec::Zstandard, result.codec);
            Bytes decoded(text.size());
            // The library returns the decoded size or an error code, so comparing with the text
            // size covers both a failure and a short result.
            EXPECT_EQ(text.size(), ZSTD_decompress(decoded.data(), decoded.size(),
                                                   result.payload.data(), result.payload.size()));
            EXPECT_TRUE(decoded == text);
        }
    }
}

}  // namespace
}  // namespace ordwick
