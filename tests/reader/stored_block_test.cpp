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

namespace ordwick {
namespace {

using namespace write_testing;
using testing::read_file_bytes;
using testing::ScratchDir;
using testing::write_file_bytes;

// The block index and integrity table of a written archive, read from slot 0.
struct IndexedBlock {
    StoredPayload payload;
    std::vector<uint32_t> crcs;
};

std::vector<IndexedBlock> read_block_index(const Bytes& archive) {
    const uint64_t index = load_u64le(&archive[88]);
    const uint64_t count = load_u64le(&archive[96]);
    const uint64_t integrity = load_u64le(&archive[104]);
    std::vector<IndexedBlock> blocks;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* e = &archive[index + 24 * i];
        IndexedBlock b;
        b.payload = StoredPayload{load_u64le(e), load_u32le(e + 8), load_u32le(e + 12), e[16]};
        const uint32_t first = load_u32le(e + 20);
        for (uint64_t g = 0; g < integrity_entry_count(b.payload.logical_size); ++g)
            b.crcs.push_back(load_u32le(&archive[integrity + 4 * (first + g)]));
        blocks.push_back(std::move(b));
    }
    return blocks;
}

WriterOptions quick_options() {
    WriterOptions options;
    options.durable = 0;
    return options;
}

struct WrittenCase {
    const char* name;
    bool text;       // compressible content
    bool compress;   // the writer's compress flag
    bool zstandard;  // blocks are expected to be stored as Zstandard frames
};

class WrittenBlocks : public ::testing::TestWithParam<WrittenCase> {};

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

    auto blocks = read_block_index(read_file_bytes(path));
    ASSERT_GE(blocks.size(), 3u);
    auto file = File::open(path, OpenMode::ReadOnly);
    ASSERT_TRUE(file.has_value());
    ZstdDecoder decoder;
    Bytes frame, output, joined;
    size_t zstandard = 0;
    for (const IndexedBlock& block : blocks) {
        zstandard += block.payload.codec == kStoredCodecZstandard ? 1 : 0;
        auto decoded = decode_stored_payload(*file, block.payload, frame, output, decoder, options);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(*decoded, block.payload.logical_size);
        EXPECT_EQ(output.size(), block.payload.logical_size);
        EXPECT_TRUE(matches_crc32c_granules(block.crcs, output));
        joined.insert(joined.end(), output.begin(), output.end());
    }
    EXPECT_EQ(joined, content);
    // The short last block of compressible content may stay RAW.
    if (c.zstandard)
        EXPECT_GE(zstandard, blocks.size() - 1);
    else
        EXPECT_EQ(zstandard, 0u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, WrittenBlocks,
                         ::testing::Values(WrittenCase{"zstd", true, true, true},
                                           WrittenCase{"raw_random", false, true, false},
                                           WrittenCase{"raw_uncompressed", true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A payload file holding `bytes` at offset 64 (after zero bytes).
struct PayloadFile {
    ScratchDir dir;
    File file;
    explicit PayloadFile(const Bytes& bytes) {
        Bytes all(64, 0);
        all.insert(all.end(), bytes.begin(), bytes.end());
        write_file_bytes(dir.file("payload"), all);
        file = std::move(*File::open(dir.file("payload"), OpenMode::ReadOnly));
    }
};

Result<size_t> decode_at_64(const Bytes& stored, uint32_t logical, uint8_t codec,
                            Bytes* output_out = nullptr, const WriterOptions& options = {}) {
    PayloadFile payload(stored);
    ZstdDecoder decoder;
    Bytes frame, output;
    auto result = decode_stored_payload(
        payload.file, StoredPayload{64, static_cast<uint32_t>(stored.size()), logical, codec},
        frame, output, decoder, options);
    if (output_out)
        *output_out = output;
    return result;
}

TEST(StoredBlock, LibraryFrameDecodesExactly) {
    const Bytes content = text_bytes(100000, 3);
    Bytes out;
    auto decoded = decode_at_64(zstd_frame(content), 100000, kStoredCodecZstandard, &out);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(out, content);
}

TEST(StoredBlock, HandMadeFrameWithinTheWindowDecodes) {
    const Bytes content = random_bytes(1000, 4);
    Bytes out;
    auto decoded = decode_at_64(raw_block_frame(content, FrameShape{20, true, false}), 1000,
                                kStoredCodecZstandard, &out);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(out, content);
}

struct RefusalCase {
    const char* name;
    Bytes stored;
    uint32_t logical;
    uint8_t codec;
    WriterErrorKind kind;
    const char* message;
};

std::vector<RefusalCase> refusal_cases() {
    const Bytes content = text_bytes(5000, 7);
    const Bytes frame = zstd_frame(content);
    Bytes trailing = frame;
    trailing.push_back(0);
    Bytes two_frames = zstd_frame(text_bytes(2500, 7));
    const Bytes second = zstd_frame(text_bytes(2500, 8));
    two_frames.insert(two_frames.end(), second.begin(), second.end());
    Bytes truncated(frame.begin(), frame.end() - 1);
    constexpr auto integrity = WriterErrorKind::Integrity;
    const char* not_one =
        "source Zstandard payload is not one complete frame with its declared size";
    const char* window = "source Zstandard frame cannot be decoded within the window limit";
    return {
        {"raw_sizes_differ", Bytes(100, 1), 99, kStoredCodecRaw, integrity,
         "RAW source block has inconsistent sizes"},
        {"unknown_codec", Bytes(100, 1), 100, 2, integrity, "unsupported source block codec"},
        {"not_a_frame", Bytes(100, 1), 100, kStoredCodecZstandard, integrity,
         "invalid Zstandard frame in source archive"},
        {"truncated_frame", truncated, 5000, kStoredCodecZstandard, integrity,
         "invalid Zstandard frame in source archive"},
        {"trailing_bytes", trailing, 5000, kStoredCodecZstandard, integrity, not_one},
        {"two_frames", two_frames, 5000, kStoredCodecZstandard, integrity, not_one},
        {"no_declared_size", raw_block_frame(content, FrameShape{20, false, false}), 5000,
         kStoredCodecZstandard, integrity, not_one},
        {"declared_size_differs", frame, 5001, kStoredCodecZstandard, integrity, not_one},
        {"window_of_2_mib", raw_block_frame(content, FrameShape{21, true, false}), 5000,
         kStoredCodecZstandard, integrity, window},
        {"corrupt_block", corrupt_block_frame(5000), 5000, kStoredCodecZstandard, integrity,
         window},
        {"raw_block_short_of_declared_size",
         raw_block_frame(content, FrameShape{20, true, false}, 4999), 5000, kStoredCodecZstandard,
         integrity, window},
    };
}

class StoredBlockRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(StoredBlockRefusals, GiveTheirKindAndMessage) {
    const RefusalCase& c = GetParam();
    auto decoded = decode_at_64(c.stored, c.logical, c.codec);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, c.kind);
    EXPECT_EQ(decoded.error().message, c.message);
}

INSTANTIATE_TEST_SUITE_P(Payloads, StoredBlockRefusals, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StoredBlock, RawSizeMismatchFailsBeforeReading) {
    // The payload lies past the end of the file: any read would fail with Io.
    PayloadFile payload(Bytes{});
    ZstdDecoder decoder;
    Bytes frame, output;
    auto decoded =
        decode_stored_payload(payload.file, StoredPayload{1 << 20, 10, 11, kStoredCodecRaw}, frame,
                              output, decoder, WriterOptions{});
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message, "RAW source block has inconsistent sizes");
}

TEST(StoredBlock, ShortFileIsAnIoError) {
    PayloadFile payload(Bytes(50, 1));
    ZstdDecoder decoder;
    Bytes frame, output;
    auto decoded = decode_stored_payload(payload.file, StoredPayload{64, 100, 100, kStoredCodecRaw},
                                         frame, output, decoder, WriterOptions{});
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, WriterErrorKind::Io);
    EXPECT_EQ(decoded.error().message, "failed to fill whole buffer");
}

TEST(StoredBlock, CancelledBeforeAnything) {
    WriterOptions options;
    options.cancel->set();
    auto decoded = decode_at_64(Bytes(10, 1), 10, kStoredCodecRaw, nullptr, options);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, WriterErrorKind::Cancelled);
    EXPECT_EQ(decoded.error().message, "archive write cancelled");
}

TEST(StoredBlock, BuffersAreReusedAcrossBlocks) {
    const Bytes big = text_bytes(200000, 1);
    const Bytes small = random_bytes(300, 2);
    Bytes stored = zstd_frame(big);
    const uint64_t small_offset = 64 + stored.size();
    stored.insert(stored.end(), small.begin(), small.end());
    PayloadFile payload(stored);
    ZstdDecoder decoder;
    Bytes frame, output;
    const uint32_t big_stored = static_cast<uint32_t>(stored.size() - small.size());
    ASSERT_TRUE(decode_stored_payload(payload.file, StoredPayload{64, big_stored, 200000, true},
                                      frame, output, decoder, WriterOptions{}));
    EXPECT_EQ(output, big);
    ASSERT_TRUE(decode_stored_payload(payload.file,
                                      StoredPayload{small_offset, 300, 300, kStoredCodecRaw}, frame,
                                      output, decoder, WriterOptions{}));
    EXPECT_EQ(output, small);
    EXPECT_GE(output.capacity(), 200000u);
}

TEST(StoredBlock, GranuleMatching) {
    const Bytes bytes = random_bytes(16385, 9);
    std::vector<uint32_t> crcs;
    crc32c_granules(bytes, crcs);
    ASSERT_EQ(crcs.size(), 2u);
    EXPECT_TRUE(matches_crc32c_granules(crcs, bytes));
    std::vector<uint32_t> flipped = crcs;
    flipped[1] ^= 1;
    EXPECT_FALSE(matches_crc32c_granules(flipped, bytes));
    EXPECT_FALSE(matches_crc32c_granules(std::span(crcs).first(1), bytes));
    std::vector<uint32_t> extra = crcs;
    extra.push_back(0);
    EXPECT_FALSE(matches_crc32c_granules(extra, bytes));
    EXPECT_TRUE(matches_crc32c_granules({}, ByteSpan{}));
}

}  // namespace
}  // namespace ordwick
