// Stored blocks: archives written by the real writer decode back to their input
// bytes (RAW and Zstandard), and hand-made payloads show every refusal.
#include "reader/stored_block.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include "archive/layout.h"
#include "archive/scratch_dir.h"
#include "archive/write_archive.h"
#include "archive/write_fixture.h"
#include "base/checksum.h"
#include "reader/frame_fixtures.h"
#include "reader/reader_fixture.h"

namespace ordwick {
namespace {

using namespace write_testing;
using reader_testing::MemoryArchiveSource;
using testing::read_file_bytes;
using testing::ScratchDir;
using testing::write_file_bytes;

// The block records of a written archive, read straight from the block index
// and integrity table that slot 0 names.
std::vector<StoredBlockRecord> indexed_blocks(const Bytes& archive) {
    // Slot 0 starts at byte 0 of the file, so these header field offsets index the archive
    // directly.
    const uint64_t index = load_u64le(&archive[88]);
    const uint64_t count = load_u64le(&archive[96]);
    const uint64_t integrity = load_u64le(&archive[104]);
    std::vector<StoredBlockRecord> blocks;
    for (uint64_t i = 0; i < count; ++i) {
        // Each index entry takes 24 bytes: payload offset at 0, stored size at 8, logical size at
        // 12, codec at 16 and the number of its first integrity entry at 20.
        const uint8_t* e = &archive[index + 24 * i];
        StoredBlockRecord b;
        b.stored_size = load_u32le(e + 8);
        b.logical_size = load_u32le(e + 12);
        // Source index 0 fits the callers, which read from a single archive.
        b.payload = PayloadRange{load_u64le(e), b.stored_size, 0};
        b.codec = static_cast<BlockCodec>(e[16]);
        // This counts table entries, not bytes. A block owns a consecutive run of 4-byte CRCs from
        // here, as many as its logical size calls for; g is 64-bit, so the sum below cannot wrap
        // at 32 bits.
        const uint32_t first = load_u32le(e + 20);
        for (uint64_t g = 0; g < integrity_entry_count(b.logical_size); ++g)
            b.integrity_crcs.push_back(load_u32le(&archive[integrity + 4 * (first + g)]));
        blocks.push_back(std::move(b));
    }
    return blocks;
}

// Zstandard is expected only when the content is compressible and the compress flag is set; random
// content stays RAW even with the flag on.
struct WrittenCase {
    const char* name;
    bool text;       // compressible content
    bool compress;   // the writer's compress flag
    bool zstandard;  // blocks are expected to be stored as Zstandard frames
};

class WrittenBlocks : public ::testing::TestWithParam<WrittenCase> {};

// Writes one file of 655367 bytes, decodes its blocks in index order and joins them. Equality with
// the input then shows that no block is lost, repeated or out of place.
TEST_P(WrittenBlocks, DecodeToTheWritersInput) {
    const WrittenCase& c = GetParam();
    ScratchDir dir;
    // Several full blocks and a short last one.
    const Bytes content =
        c.text ? text_bytes(640 * 1024 + 7, 21) : random_bytes(640 * 1024 + 7, 22);
    InputTree tree;
    tree.push_back(file_of("file.bin", content));
    WriterOptions options = quick_options();
    options.compress = c.compress ? 1 : 0;
    const std::string path = dir.file("one.tq");
    auto written = write_archive(single_snapshot_input(std::move(tree)), path, options);
    ASSERT_TRUE(written.has_value()) << written.error().message;

    auto blocks = indexed_blocks(read_file_bytes(path));
    // Keeps the test meaningful, with more than one full block, and makes the later use of
    // blocks[0] valid.
    ASSERT_GE(blocks.size(), 3u);
    auto file = File::open(path, OpenMode::ReadOnly);
    ASSERT_TRUE(file.has_value());
    auto source = FileArchiveSource::open(*file);
    ASSERT_TRUE(source.has_value());
    // The decoder and both buffers serve all blocks in turn, so state left by one block must not
    // leak into the next.
    ZstdDecoder decoder;
    Bytes frame, output, joined;
    size_t zstandard = 0;
    for (const StoredBlockRecord& block : blocks) {
        zstandard += block.codec == BlockCodec::Zstandard ? 1 : 0;
        auto decoded = decode_stored_block(*source, block, frame, output, decoder, options);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        // The returned count and the buffer size must both match, including for the short last
        // block, which follows larger ones in the same buffer.
        EXPECT_EQ(*decoded, block.logical_size);
        EXPECT_EQ(output.size(), block.logical_size);
        // Checked separately, because decoding alone does not compare the CRCs of the record.
        EXPECT_TRUE(matches_crc32c_granules(block, output));
        joined.insert(joined.end(), output.begin(), output.end());
    }
    EXPECT_EQ(joined, content);
    // The short last block of compressible content may stay RAW.
    if (c.zstandard)
        EXPECT_GE(zstandard, blocks.size() - 1);
    else
        EXPECT_EQ(zstandard, 0u);

    // The one-block reader decodes the same bytes from the table of sources.
    const ArchiveSource* sources[] = {&*source};
    auto first = read_block_payload(sources, blocks[0], options);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(*first, Bytes(content.begin(), content.begin() + blocks[0].logical_size));
    // The table holds one source, so index 1 is the first invalid one; the rest of the record
    // stays valid.
    StoredBlockRecord elsewhere = blocks[0];
    elsewhere.payload.source_index = 1;
    auto missing = read_block_payload(sources, elsewhere, options);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "payload source handle is missing");
}

INSTANTIATE_TEST_SUITE_P(Codecs, WrittenBlocks,
                         ::testing::Values(WrittenCase{"zstd", true, true, true},
                                           WrittenCase{"raw_random", false, true, false},
                                           WrittenCase{"raw_uncompressed", true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A block record of `stored` bytes at `offset`.
StoredBlockRecord block_at(uint64_t offset, uint32_t stored, uint32_t logical, uint8_t codec) {
    // integrity_crcs stays empty. Records made here still decode, since the CRC comparison is a
    // separate call.
    StoredBlockRecord block;
    block.payload = PayloadRange{offset, stored, 0};
    block.stored_size = stored;
    block.logical_size = logical;
    block.codec = static_cast<BlockCodec>(codec);
    return block;
}

constexpr uint8_t kRaw = 0;
constexpr uint8_t kZstd = 1;

// Decodes `stored`, placed at offset 64 of an in-memory archive image.
Result<size_t> decode_at_64(const Bytes& stored, uint32_t logical, uint8_t codec,
                            Bytes* output_out = nullptr, const WriterOptions& options = {}) {
    // The 64 leading zero bytes make the payload offset matter: a read from the start of the image
    // would return the wrong bytes.
    Bytes image(64, 0);
    image.insert(image.end(), stored.begin(), stored.end());
    MemoryArchiveSource source(image);
    ZstdDecoder decoder;
    Bytes frame, output;
    auto result = decode_stored_block(
        source, block_at(64, static_cast<uint32_t>(stored.size()), logical, codec), frame, output,
        decoder, options);
    // The buffer is handed out whether or not decoding succeeded, so a caller must look at the
    // result first.
    if (output_out)
        *output_out = output;
    return result;
}

TEST(StoredBlock, LibraryFrameDecodesExactly) {
    const Bytes content = text_bytes(100000, 3);
    Bytes out;
    auto decoded = decode_at_64(zstd_frame(content), 100000, kZstd, &out);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(out, content);
}

// A window exponent of 20, which is 1 MiB, is accepted here; the refusal table below tries 21,
// which is 2 MiB.
TEST(StoredBlock, HandMadeFrameWithinTheWindowDecodes) {
    const Bytes content = random_bytes(1000, 4);
    Bytes out;
    auto decoded =
        decode_at_64(raw_block_frame(content, FrameShape{20, true, false}), 1000, kZstd, &out);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(out, content);
}

// No error kind is listed, because every case is expected to fail with Integrity.
struct RefusalCase {
    const char* name;
    Bytes stored;
    uint32_t logical;
    uint8_t codec;
    const char* message;
};

std::vector<RefusalCase> refusal_cases() {
    const Bytes content = text_bytes(5000, 7);
    const Bytes frame = zstd_frame(content);
    Bytes trailing = frame;
    trailing.push_back(0);
    // Both frames together hold 2500 + 2500 = 5000 bytes, the logical size given for the case, so
    // a matching total is not enough to be accepted.
    Bytes two_frames = zstd_frame(text_bytes(2500, 7));
    const Bytes second = zstd_frame(text_bytes(2500, 8));
    two_frames.insert(two_frames.end(), second.begin(), second.end());
    // Dropping a single byte leaves a valid start with an incomplete end, which is reported like
    // bytes that are no frame at all.
    Bytes truncated(frame.begin(), frame.end() - 1);
    const char* not_one =
        "source Zstandard payload is not one complete frame with its declared size";
    // Despite its wording, this message also covers frames whose decoding fails for other reasons,
    // such as a corrupt block or content shorter than declared.
    const char* window = "source Zstandard frame cannot be decoded within the window limit";
    // Each entry departs from a decodable payload in as few ways as possible. The unknown codec,
    // for instance, has equal sizes of 100, so the RAW size rule cannot be what refuses it.
    return {
        {"raw_sizes_differ", Bytes(100, 1), 99, kRaw, "RAW source block has inconsistent sizes"},
        {"unknown_codec", Bytes(100, 1), 100, 2, "unsupported source block codec"},
        {"not_a_frame", Bytes(100, 1), 100, kZstd, "invalid Zstandard frame in source archive"},
        {"truncated_frame", truncated, 5000, kZstd, "invalid Zstandard frame in source archive"},
        {"trailing_bytes", trailing, 5000, kZstd, not_one},
        {"two_frames", two_frames, 5000, kZstd, not_one},
        {"no_declared_size", raw_block_frame(content, FrameShape{20, false, false}), 5000, kZstd,
         not_one},
        {"declared_size_differs", frame, 5001, kZstd, not_one},
        {"window_of_2_mib", raw_block_frame(content, FrameShape{21, true, false}), 5000, kZstd,
         window},
        {"corrupt_block", corrupt_block_frame(5000), 5000, kZstd, window},
        {"raw_block_short_of_declared_size",
         raw_block_frame(content, FrameShape{20, true, false}, 4999), 5000, kZstd, window},
    };
}

class StoredBlockRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(StoredBlockRefusals, GiveTheirKindAndMessage) {
    const RefusalCase& c = GetParam();
    auto decoded = decode_at_64(c.stored, c.logical, c.codec);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, WriterErrorKind::Integrity);
    EXPECT_EQ(decoded.error().message, c.message);
}

INSTANTIATE_TEST_SUITE_P(Payloads, StoredBlockRefusals, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StoredBlock, RawSizeMismatchFailsBeforeReading) {
    // The payload lies past the end of the image: any read would fail.
    const Bytes image(64, 0);
    MemoryArchiveSource source(image);
    ZstdDecoder decoder;
    Bytes frame, output;
    // Sizes 10 and 11 disagree and the offset, 1048576, is far outside the 64-byte image. A read
    // would report an Io failure, so the size message proves which check came first.
    auto decoded = decode_stored_block(source, block_at(1 << 20, 10, 11, kRaw), frame, output,
                                       decoder, WriterOptions{});
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message, "RAW source block has inconsistent sizes");
}

TEST(StoredBlock, ShortFileIsAnIoError) {
    ScratchDir dir;
    // The block spans bytes 64 to 164 but the file ends at 114, so 50 of its 100 bytes are absent.
    write_file_bytes(dir.file("short"), Bytes(114, 1));
    auto file = File::open(dir.file("short"), OpenMode::ReadOnly);
    ASSERT_TRUE(file.has_value());
    auto source = FileArchiveSource::open(*file);
    ASSERT_TRUE(source.has_value());
    ZstdDecoder decoder;
    Bytes frame, output;
    // The bytes are no Zstandard frame either, so getting Io for that codec too shows that the
    // read fails before the frame is examined.
    for (uint8_t codec : {kRaw, kZstd}) {
        auto decoded = decode_stored_block(*source, block_at(64, 100, 100, codec), frame, output,
                                           decoder, WriterOptions{});
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().kind, WriterErrorKind::Io);
        EXPECT_EQ(decoded.error().message, "failed to fill whole buffer");
    }
}

TEST(StoredBlock, CancelledBeforeAnything) {
    WriterOptions options;
    options.cancel->set();
    // The block is a valid RAW one with equal sizes, so cancellation is the only possible cause of
    // failure.
    auto decoded = decode_at_64(Bytes(10, 1), 10, kRaw, nullptr, options);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, WriterErrorKind::Cancelled);
    EXPECT_EQ(decoded.error().message, "archive write cancelled");
}

TEST(StoredBlock, BuffersAreReusedAcrossBlocks) {
    const Bytes big = text_bytes(200000, 1);
    const Bytes small = random_bytes(300, 2);
    const Bytes big_frame = zstd_frame(big);
    Bytes image = big_frame;
    image.insert(image.end(), small.begin(), small.end());
    MemoryArchiveSource source(image);
    ZstdDecoder decoder;
    Bytes frame, output;
    // Also the offset of the second payload, which directly follows the big frame in the image.
    const auto big_stored = static_cast<uint32_t>(big_frame.size());
    ASSERT_TRUE(decode_stored_block(source, block_at(0, big_stored, 200000, kZstd), frame, output,
                                    decoder, WriterOptions{}));
    EXPECT_EQ(output, big);
    // Goes from a large Zstandard block to a small RAW one, so the output must shrink to exactly
    // 300 bytes with no remains of the first.
    ASSERT_TRUE(decode_stored_block(source, block_at(big_stored, 300, 300, kRaw), frame, output,
                                    decoder, WriterOptions{}));
    EXPECT_EQ(output, small);
    // Only the size shrinks; the allocation made for the 200000-byte block is kept for later
    // blocks.
    EXPECT_GE(output.capacity(), 200000u);
}

TEST(StoredBlock, GranuleMatching) {
    const Bytes bytes = random_bytes(16385, 9);
    StoredBlockRecord block;
    crc32c_granules(bytes, block.integrity_crcs);
    // 16385 bytes need a second CRC, so the cases below can damage an entry other than the first.
    ASSERT_EQ(block.integrity_crcs.size(), 2u);
    EXPECT_TRUE(matches_crc32c_granules(block, bytes));
    StoredBlockRecord flipped = block;
    flipped.integrity_crcs[1] ^= 1;
    EXPECT_FALSE(matches_crc32c_granules(flipped, bytes));
    // The number of CRCs must agree as well: one too few or one too many is a mismatch even when
    // the entries in common are right.
    StoredBlockRecord fewer = block;
    fewer.integrity_crcs.pop_back();
    EXPECT_FALSE(matches_crc32c_granules(fewer, bytes));
    StoredBlockRecord more = block;
    more.integrity_crcs.push_back(0);
    EXPECT_FALSE(matches_crc32c_granules(more, bytes));
    // No CRCs and no bytes agree with each other, so an empty block counts as a match.
    EXPECT_TRUE(matches_crc32c_granules(StoredBlockRecord{}, ByteSpan{}));
}

}  // namespace
}  // namespace ordwick
