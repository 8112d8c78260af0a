// The streaming LZ4 decoder of NSO segments: exact output, the final-sequence
// rules, back references across the 64 KiB ring, and every refusal.
#include "import/nso_lz4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/checksum.h"
#include "fixture/console_builder.h"
#include "restore/lz4_encoder.h"

namespace ordwick {
namespace {

// Builds an LZ4 block sequence by sequence, with the output it decodes to.
struct Lz4Stream {
    Bytes stream;
    Bytes output;

    // Each 255 tells the decoder that another length byte follows, and a smaller byte ends the
    // run, so a multiple of 255 still needs a closing 0. For n = 285 this writes 255, 30; for n =
    // 255 it writes 255, 0.
    static void length(Bytes& out, uint64_t n) {
        while (n >= 255) {
            out.push_back(255);
            n -= 255;
        }
        out.push_back(static_cast<uint8_t>(n));
    }
    // One sequence: literals, then (when `match` >= 4) a match of that length;
    // only the block's last sequence has no match.
    Lz4Stream& sequence(ByteSpan literals, uint16_t offset = 0, uint64_t match = 0) {
        // `match` must be 0 or at least 4, because the token stores match - 4 and cannot express
        // less. With a match, `offset` must lie between 1 and the output size after these
        // literals, since the copy below indexes that far back.
        uint64_t lit = literals.size();
        uint64_t code = match >= 4 ? match - 4 : 0;
        // The high four bits hold the literal count and the low four match - 4; 15 in either means
        // length bytes follow. 20 literals with a match of 40 give 0xFF, then 5 before the
        // literals and 21 after the offset.
        stream.push_back(static_cast<uint8_t>((std::min<uint64_t>(lit, 15) << 4) |
                                              (match ? std::min<uint64_t>(code, 15) : 0)));
        if (lit >= 15)
            length(stream, lit - 15);
        stream.insert(stream.end(), literals.begin(), literals.end());
        output.insert(output.end(), literals.begin(), literals.end());
        if (match == 0)
            return *this;
        stream.push_back(static_cast<uint8_t>(offset));
        stream.push_back(static_cast<uint8_t>(offset >> 8));
        if (code >= 15)
            length(stream, code - 15);
        // Copied byte by byte because a match longer than its offset reads bytes it has just
        // written; offset 1 repeats the last byte.
        for (uint64_t i = 0; i < match; ++i)
            output.push_back(output[output.size() - offset]);
        return *this;
    }
    Lz4Stream& literals(size_t n, uint32_t seed) {
        return sequence(fixture::pattern_bytes(n, seed));
    }
};

// The decoder returns a digest of its output, not the bytes, so tests compare it with sha256 of
// the model output. A null token is replaced by a fresh, uncancelled one.
Result<Digest> decode(const Bytes& stream, uint64_t expected, CancelToken cancel = nullptr) {
    MemorySource source(stream);
    SegmentReader reader(source, stream.size());
    return lz4_decompress_block(reader, expected, cancel ? cancel : new_cancel_token());
}

TEST(NsoLz4, DecodesLiteralsAndMatches) {
    Lz4Stream s;
    Bytes head = fixture::pattern_bytes(20, 7);
    s.sequence(head, 3, 40).sequence(fixture::pattern_bytes(2, 8), 1, 300).literals(12, 9);
    auto digest = decode(s.stream, s.output.size());
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(*digest, sha256(s.output));
}

// A block with no match may end in fewer than five literals; the rules on the final sequence come
// into play once a match precedes it.
TEST(NsoLz4, ThreeLiteralsMakeAThreeByteSegment) {
    Bytes abc = {'a', 'b', 'c'};
    auto digest = decode(fixture::lz4_literal_block(abc), 3);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, sha256(abc));
}

TEST(NsoLz4, BackReferencesReachAcrossTheRing) {
    // Over 64 KiB of output, a match from 65,535 bytes back, a long run that
    // repeats one byte, and a long literal run that wraps the ring.
    Lz4Stream s;
    // 65,535 is the largest offset two bytes can hold, and the 70,003 literals before it make it
    // valid. The 100,000-byte match overlaps itself, and the last run of 2 x 65,536 + 1 bytes goes
    // round the ring twice.
    s.sequence(fixture::pattern_bytes(70'003, 1), 65'535, 100'000)
        .sequence(fixture::pattern_bytes(1, 3), 1, 70'000)
        .literals(131'073, 4);
    auto digest = decode(s.stream, s.output.size());
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(*digest, sha256(s.output));
}

TEST(NsoLz4, AcceptsTheDeterministicEncodersBlocks) {
    Bytes data;
    for (int i = 0; i < 4000; ++i) {
        std::string line = "symbol_" + std::to_string(i % 97) + " = " + std::to_string(i) + ";\n";
        data.insert(data.end(), line.begin(), line.end());
    }
    // The generated lines come to 70,470 bytes, so this cuts the text and adds no zero padding.
    data.resize(65'536);
    auto block = lz4_compress_deterministic(data, 16);
    ASSERT_TRUE(block);
    ASSERT_LT(block->size(), data.size() / 2);  // it did find matches
    auto digest = decode(*block, data.size());
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(*digest, sha256(data));
}

struct Refusal {
    const char* name;
    Bytes stream;
    uint64_t expected;
    WriterErrorKind kind;
    std::string message;
};

TEST(NsoLz4, RefusesMalformedBlocks) {
    const std::string eof = "failed to fill whole buffer";
    std::vector<Refusal> cases;
    {
        Lz4Stream s;  // 4 final literals in a 100-byte segment
        // 10 + 86 + 4 = 100, so the length is right and the short literal tail alone causes the
        // refusal.
        s.sequence(fixture::pattern_bytes(10, 1), 1, 86).literals(4, 2);
        cases.push_back({"four final literals", s.stream, 100, WriterErrorKind::InvalidInput,
                         "invalid final LZ4 sequence"});
    }
    {
        Lz4Stream s;  // the last match starts 10 bytes before the end
        // 90 + 5 + 5 = 100, and five final literals are enough, which leaves the position of the
        // last match as the reason.
        s.sequence(fixture::pattern_bytes(90, 1), 1, 5).literals(5, 2);
        cases.push_back({"late last match", s.stream, 100, WriterErrorKind::InvalidInput,
                         "invalid final LZ4 sequence"});
    }
    {
        Lz4Stream s;
        // Layout of the 20 bytes: token at 0, literals at 1 to 10, offset at 11 and 12, one match
        // length byte at 13, second token at 14, five literals at 15 to 19. It decodes to 10 + 20
        // + 5 = 35 bytes. The edits and cuts below rely on these positions.
        s.sequence(fixture::pattern_bytes(10, 1), 1, 20).literals(5, 2);
        Bytes zero_offset = s.stream;
        zero_offset[11] = 0;  // the match offset's low byte
        cases.push_back({"offset 0", zero_offset, 35, WriterErrorKind::InvalidInput,
                         "invalid LZ4 back reference"});
        Bytes far_offset = s.stream;
        far_offset[11] = 11;  // one more than the output so far
        cases.push_back({"offset past the output", far_offset, 35, WriterErrorKind::InvalidInput,
                         "invalid LZ4 back reference"});
        cases.push_back({"expected longer than the block", s.stream, 36,
                         WriterErrorKind::InvalidInput, "NSO decoded segment length mismatch"});
        // The match would end at byte 30 of a 25-byte segment.
        cases.push_back({"match runs past the segment", s.stream, 25, WriterErrorKind::InvalidInput,
                         "LZ4 expansion exceeds NSO segment"});
        Bytes cut_in_match = Bytes(s.stream.begin(), s.stream.begin() + 14);
        cases.push_back({"ends after a match", cut_in_match, 35, WriterErrorKind::Io, eof});
        Bytes cut_in_offset = Bytes(s.stream.begin(), s.stream.begin() + 12);
        cases.push_back({"ends inside an offset", cut_in_offset, 35, WriterErrorKind::Io, eof});
    }
    // 14 literals fit in the token without length bytes, so an oversized run meets the expansion
    // check. The 300-byte run below needs length bytes and is refused with the length message
    // instead.
    Bytes fourteen = fixture::lz4_literal_block(fixture::pattern_bytes(14, 3));
    cases.push_back({"literals past the segment", fourteen, 10, WriterErrorKind::InvalidInput,
                     "LZ4 expansion exceeds NSO segment"});
    cases.push_back({"literals cut short", Bytes(fourteen.begin(), fourteen.end() - 1), 14,
                     WriterErrorKind::Io, eof});
    Bytes long_run = fixture::lz4_literal_block(fixture::pattern_bytes(300, 4));
    cases.push_back({"literal length over the segment", long_run, 299,
                     WriterErrorKind::InvalidInput, "LZ4 length exceeds segment budget"});
    // The token promises 15 literals plus length bytes, and 0xFF promises one more. The sum so
    // far, 270, is within 1000, so the end of input is what fails.
    cases.push_back({"length bytes missing", Bytes{0xF0, 0xFF}, 1000, WriterErrorKind::Io, eof});

    for (const Refusal& c : cases) {
        auto result = decode(c.stream, c.expected);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, c.kind) << c.name;
        EXPECT_EQ(result.error().message, c.message) << c.name;
    }
}

TEST(NsoLz4, StopsWhenCancelled) {
    CancelToken cancel = new_cancel_token();
    // Set before decoding starts, on a valid block, so cancellation is the sole reason to fail.
    set_cancelled(cancel);
    auto result = decode(fixture::lz4_literal_block(fixture::pattern_bytes(8, 1)), 8, cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), cancelled_error("import cancelled"));
}

TEST(NsoLz4, ReaderNeverPassesItsLimit) {
    // The stored segment is the first 6 bytes; what follows belongs to something else.
    Bytes bytes = fixture::lz4_literal_block(Bytes{'x', 'y', 'z', 'w', 'v'});
    // Read as a token, this byte would announce one more literal; success shows that the reader
    // stopped at 6.
    bytes.push_back(0x10);
    MemorySource source(bytes);
    SegmentReader reader(source, 6);
    auto digest = lz4_decompress_block(reader, 5, new_cancel_token());
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, sha256(Bytes{'x', 'y', 'z', 'w', 'v'}));

    // A source that ends before the limit is a read failure, not the block's end.
    MemorySource short_source(fixture::lz4_literal_block(Bytes{'a', 'b', 'c'}));
    // The block takes 4 bytes, a token and three literals, while the limit promises 10.
    SegmentReader short_reader(short_source, 10);
    auto cut = lz4_decompress_block(short_reader, 3, new_cancel_token());
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, WriterErrorKind::Io);
}

}  // namespace
}  // namespace ordwick
