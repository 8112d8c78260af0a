// The deterministic LZ4 encoder: parameter refusals, output bytes pinned for small
// inputs, the end-of-block limits, round trips through our decoder and liblz4's,
// and digests of larger outputs that must never change.
#include "restore/lz4_encoder.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <string>
#include <vector>

#include "base/checksum.h"
#include "native/lz4_block.h"

namespace ordwick {
namespace {

Bytes text_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes byte_range(uint8_t first, size_t count) {
    Bytes out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<uint8_t>(first + i);
    return out;
}

Bytes concat(std::initializer_list<ByteSpan> parts) {
    Bytes out;
    for (ByteSpan part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

uint64_t lcg_next(uint64_t& state) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state;
}

// Bytes without structure: nothing to compress.
Bytes random_bytes(size_t size, uint64_t seed) {
    Bytes out(size);
    for (auto& byte : out)
        byte = static_cast<uint8_t>(lcg_next(seed) >> 56);
    return out;
}

// Short random runs mixed with copies from up to 4 KiB back, some overlapping:
// many matches of every length and offset, with the search step growing in between.
Bytes mixed_bytes(size_t size, uint64_t seed) {
    Bytes out;
    while (out.size() < size) {
        uint64_t r = lcg_next(seed) >> 33;
        if (r % 4 == 0 || out.empty()) {
            for (uint64_t i = 0; i < (r >> 2) % 20 + 1; ++i)
                out.push_back(static_cast<uint8_t>(lcg_next(seed) >> 56));
        } else {
            uint64_t length = (r >> 8) % 40 + 4;
            uint64_t distance = (r >> 16) % std::min<uint64_t>(out.size(), 4096) + 1;
            for (uint64_t i = 0; i < length; ++i)
                out.push_back(out[out.size() - distance]);
        }
    }
    out.resize(size);
    return out;
}

Bytes compress(ByteSpan input, uint8_t hash_log) {
    auto out = lz4_compress_deterministic(input, hash_log);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
    return out ? *out : Bytes{};
}

void expect_round_trips(ByteSpan input, ByteSpan block) {
    Bytes ours;
    auto decoded = decode_nca_lz4_block(block, input.size(), ours);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    EXPECT_TRUE(std::equal(ours.begin(), ours.end(), input.begin(), input.end()));

    Bytes peer(input.size());
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                reinterpret_cast<char*>(peer.data()),
                                static_cast<int>(block.size()), static_cast<int>(peer.size()));
    ASSERT_EQ(n, static_cast<int>(input.size()));
    EXPECT_EQ(peer, Bytes(input.begin(), input.end()));
}

struct Sequence {
    size_t literal_start = 0;
    size_t literals = 0;
    size_t offset = 0;  // 0 for the last sequence, which has no match
    size_t match_length = 0;
};

// Splits a block into its sequences, with the input position of each literal run.
std::vector<Sequence> parse_sequences(ByteSpan block) {
    std::vector<Sequence> sequences;
    size_t p = 0;
    size_t position = 0;
    auto length = [&](size_t nibble) {
        size_t n = nibble;
        if (nibble == 15) {
            while (true) {
                uint8_t byte = block[p++];
                n += byte;
                if (byte != 255)
                    break;
            }
        }
        return n;
    };
    while (p < block.size()) {
        uint8_t token = block[p++];
        Sequence s;
        s.literal_start = position;
        s.literals = length(token >> 4);
        p += s.literals;
        position += s.literals;
        if (p < block.size()) {
            s.offset = load_u16le(block.data() + p);
            p += 2;
            s.match_length = length(token & 15) + 4;
            position += s.match_length;
        }
        sequences.push_back(s);
    }
    return sequences;
}

// The block-format limits every output keeps: no match starts in the last 11
// input bytes, none reaches into the last 5, the last sequence is literals only.
void expect_block_limits(ByteSpan input, ByteSpan block) {
    auto sequences = parse_sequences(block);
    ASSERT_FALSE(sequences.empty());
    for (size_t i = 0; i + 1 < sequences.size(); ++i) {
        const Sequence& s = sequences[i];
        size_t match_start = s.literal_start + s.literals;
        EXPECT_LT(match_start, input.size() - 11);
        EXPECT_LE(match_start + s.match_length, input.size() - 5);
        EXPECT_GE(s.offset, 1u);
        EXPECT_LE(s.offset, match_start);
    }
    const Sequence& last = sequences.back();
    EXPECT_EQ(last.offset, 0u);
    EXPECT_EQ(last.literal_start + last.literals, input.size());
    if (input.size() > 12) {
        EXPECT_GE(last.literals, 5u);
    }
}

TEST(Lz4Encoder, RefusesBadParameters) {
    Bytes one(1, 0x61);
    Bytes too_long(kLz4EncoderMaxInput + 1, 0);
    struct Case {
        ByteSpan input;
        uint8_t hash_log;
    };
    for (const Case& c : {Case{ByteSpan{}, 12}, Case{too_long, 12}, Case{one, 11}, Case{one, 17},
                          Case{one, 0}, Case{one, 255}}) {
        auto out = lz4_compress_deterministic(c.input, c.hash_log);
        ASSERT_FALSE(out.has_value()) << c.input.size() << " " << int(c.hash_log);
        EXPECT_EQ(out.error().kind, WriterErrorKind::Integrity);
        EXPECT_EQ(out.error().message, "invalid restoration LZ4 parameters");
    }
}

TEST(Lz4Encoder, AcceptsTheLimits) {
    Bytes longest = mixed_bytes(kLz4EncoderMaxInput, 5);
    for (uint8_t hash_log : {kLz4EncoderMinHashLog, kLz4EncoderMaxHashLog}) {
        Bytes block = compress(longest, hash_log);
        expect_round_trips(longest, block);
        expect_block_limits(longest, block);
    }
    Bytes one(1, 0x61);
    EXPECT_EQ(compress(one, 12), (Bytes{0x10, 0x61}));
}

// Outputs traced by hand through the encoder's steps. Each input is chosen so that
// no hash collision can change the result, so it holds for every hash_log.
TEST(Lz4Encoder, PinnedOutputs) {
    Bytes letters = byte_range(0x41, 12);  // "ABCDEFGHIJKL"
    Bytes spread = byte_range(0x20, 69);
    struct Case {
        const char* name;
        Bytes input;
        Bytes expected;
    };
    std::vector<Case> cases = {
        // At most 12 bytes are literals only.
        {"12 bytes", byte_range(0x61, 12), concat({Bytes{0xC0}, byte_range(0x61, 12)})},
        {"13 distinct", byte_range(0x00, 13), concat({Bytes{0xD0}, byte_range(0x00, 13)})},
        {"14 distinct", byte_range(0x00, 14), concat({Bytes{0xE0}, byte_range(0x00, 14)})},
        {"15 distinct", byte_range(0x00, 15), concat({Bytes{0xF0, 0x00}, byte_range(0x00, 15)})},
        // One literal, offset 1, match up to len - 5, five literals.
        {"13 a", Bytes(13, 0x61), {0x13, 0x61, 0x01, 0x00, 0x50, 0x61, 0x61, 0x61, 0x61, 0x61}},
        {"24 a", Bytes(24, 0x61), {0x1E, 0x61, 0x01, 0x00, 0x50, 0x61, 0x61, 0x61, 0x61, 0x61}},
        {"25 a",
         Bytes(25, 0x61),
         {0x1F, 0x61, 0x01, 0x00, 0x00, 0x50, 0x61, 0x61, 0x61, 0x61, 0x61}},
        {"280 a",
         Bytes(280, 0x61),
         {0x1F, 0x61, 0x01, 0x00, 0xFF, 0x00, 0x50, 0x61, 0x61, 0x61, 0x61, 0x61}},
        {"300 zeros",
         Bytes(300, 0x00),
         {0x1F, 0x00, 0x01, 0x00, 0xFF, 0x14, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"period 4", text_bytes("abcdabcdabcdabcdabcd"),
         concat({Bytes{0x47}, text_bytes("abcd"), Bytes{0x04, 0x00, 0x50}, text_bytes("dabcd")})},
        // The match right after a match is taken without a search: token 0x01.
        {"next match", text_bytes("abcdefghijklmnopabcdefghmnopa12345678"),
         concat({Bytes{0xF4, 0x01}, text_bytes("abcdefghijklmnop"),
                 Bytes{0x10, 0x00, 0x01, 0x0C, 0x00, 0x80}, text_bytes("12345678")})},
        // Position 12 is never hashed; the match found at 22 extends back to 21.
        {"backward", text_bytes("ABCDEFGHABCDEQRSTUVWXEQRSTUVWX0123456789"),
         concat({Bytes{0x81}, text_bytes("ABCDEFGH"), Bytes{0x08, 0x00, 0x85},
                 text_bytes("QRSTUVWX"), Bytes{0x09, 0x00, 0xA0}, text_bytes("0123456789")})},
        // A repeat starting at len - 12 is taken, one starting at len - 11 is not.
        {"match at len-12", concat({letters, letters}),
         concat({Bytes{0xC3}, letters, Bytes{0x0C, 0x00, 0x50}, text_bytes("HIJKL")})},
        {"repeat at len-11", text_bytes("ABCDEFGHIJKLMABCDEFGHIJK"),
         concat({Bytes{0xF0, 0x09}, text_bytes("ABCDEFGHIJKLMABCDEFGHIJK")})},
        // After 64 failed attempts the step is 2 (positions 66, 68, 70...): a
        // 5-byte repeat at 69 is skipped, while a longer one is found at 70 and
        // extended back to 69.
        {"skipped repeat", concat({spread, ByteSpan(spread).first(5), byte_range(0xA0, 20)}),
         concat({Bytes{0xF0, 0x4F}, spread, ByteSpan(spread).first(5), byte_range(0xA0, 20)})},
        {"found after skip", concat({spread, ByteSpan(spread).first(20), byte_range(0xA0, 11)}),
         concat({Bytes{0xFF, 0x36}, spread, Bytes{0x45, 0x00, 0x01, 0xB0}, byte_range(0xA0, 11)})},
    };
    for (const Case& c : cases) {
        for (uint8_t hash_log = kLz4EncoderMinHashLog; hash_log <= kLz4EncoderMaxHashLog;
             ++hash_log) {
            SCOPED_TRACE(std::string(c.name) + " hash_log " + std::to_string(hash_log));
            Bytes block = compress(c.input, hash_log);
            EXPECT_EQ(to_hex(block), to_hex(c.expected));
            expect_round_trips(c.input, block);
        }
    }
}

TEST(Lz4Encoder, LongLiteralRunLengthBytes) {
    // 270 bytes without a repeated 4-byte group: (k, k >> 8) pairs.
    Bytes input;
    for (size_t k = 0; input.size() < 270; ++k) {
        input.push_back(static_cast<uint8_t>(k));
        input.push_back(static_cast<uint8_t>(k >> 8));
    }
    Bytes block = compress(input, 14);
    EXPECT_EQ(to_hex(ByteSpan(block).first(3)), "f0ff00");
    EXPECT_EQ(block.size(), 3 + input.size());
    expect_round_trips(input, block);
}

TEST(Lz4Encoder, PushLength) {
    struct Case {
        size_t n;
        const char* hex;
    };
    for (const Case& c : {Case{0, "00"}, Case{254, "fe"}, Case{255, "ff00"}, Case{509, "fffe"},
                          Case{510, "ffff00"}}) {
        Bytes out;
        lz4_push_length(out, c.n);
        EXPECT_EQ(to_hex(out), c.hex) << c.n;
    }
}

TEST(Lz4Encoder, HashUsesFiveBytes) {
    Bytes input = random_bytes(64, 9);
    for (uint8_t hash_log = kLz4EncoderMinHashLog; hash_log <= kLz4EncoderMaxHashLog; ++hash_log) {
        for (size_t position = 0; position + 8 <= input.size(); ++position) {
            uint64_t v = load_u64le(input.data() + position);
            uint64_t other = ((v << 24) * 889523592379ull) >> (64 - hash_log);
            ASSERT_EQ(lz4_hash5(input, position, hash_log), other);
        }
        // Bytes 5 to 7 after the position leave the hash alone.
        Bytes changed = input;
        changed[5] ^= 0xFF;
        changed[6] ^= 0x55;
        changed[7] ^= 0x0F;
        EXPECT_EQ(lz4_hash5(input, 0, hash_log), lz4_hash5(changed, 0, hash_log));
        EXPECT_LT(lz4_hash5(input, 0, hash_log), 1u << hash_log);
    }
}

TEST(Lz4Encoder, RoundTripsAndKeepsTheBlockLimits) {
    struct Case {
        const char* name;
        Bytes input;
    };
    std::vector<Case> cases = {
        {"random 64 KiB", random_bytes(65536, 3)},
        {"random 13", random_bytes(13, 4)},
        {"mixed 64 KiB", mixed_bytes(65536, 1)},
        {"mixed 65535", mixed_bytes(65535, 2)},
        {"mixed 17", mixed_bytes(17, 3)},
        {"mixed 100", mixed_bytes(100, 4)},
        {"mixed 4099", mixed_bytes(4099, 6)},
        {"zeros 64 KiB", Bytes(65536, 0)},
        {"random then zeros", concat({random_bytes(30000, 8), Bytes(35536, 0)})},
        {"zeros then random", concat({Bytes(30000, 0), random_bytes(35536, 8)})},
    };
    for (const Case& c : cases) {
        for (uint8_t hash_log = kLz4EncoderMinHashLog; hash_log <= kLz4EncoderMaxHashLog;
             ++hash_log) {
            SCOPED_TRACE(std::string(c.name) + " hash_log " + std::to_string(hash_log));
            Bytes block = compress(c.input, hash_log);
            expect_round_trips(c.input, block);
            expect_block_limits(c.input, block);
            EXPECT_LE(block.size(), c.input.size() + c.input.size() / 255 + 16);
        }
    }
}

TEST(Lz4Encoder, IncompressibleInputIsOneLiteralRun) {
    Bytes input = random_bytes(65536, 3);
    Bytes block = compress(input, 12);
    // No 4-byte group repeats: one token, the length 65,521 as 256 bytes of 255
    // and one of 241, then every input byte.
    auto sequences = parse_sequences(block);
    ASSERT_EQ(sequences.size(), 1u);
    EXPECT_EQ(block.size(), 1 + 257 + 65536u);
    EXPECT_EQ(block[257], 241);
    EXPECT_EQ(to_hex(ByteSpan(block).first(2)), "f0ff");
}

// Digests of outputs for larger inputs. The encoder is part of the restoration
// format: any change to its output breaks recipes written before, so these never move.
TEST(Lz4Encoder, OutputsDoNotChange) {
    struct Case {
        const char* name;
        Bytes input;
        uint8_t hash_log;
        size_t size;
        const char* sha256;
    };
    Bytes mixed = mixed_bytes(65536, 1);
    Bytes small = mixed_bytes(1000, 7);
    Bytes zeros(65536, 0);
    std::vector<Case> cases = {
        {"mixed", mixed, 12, 22152,
         "e6a7347cd7f13482b23f9a3125c70a0d900957bd888022cb4de58b4c23e6894f"},
        {"mixed", mixed, 14, 21860,
         "1d0380f4f87803fe61af83a95dbe29f6cf6c1ecb96bbc65a31578ee978a45d57"},
        {"mixed", mixed, 16, 21822,
         "9349901c1a32a627ff1b43a600e06c160907d5cf767024bb9d180a0859e8f33b"},
        {"small", small, 12, 343,
         "1f45b461308d197391a55c968401c643baba0e33cbbb55538cc0f7df96400a41"},
        {"small", small, 16, 340,
         "5a525502290bd612e736895db8bdf77f3d779078eaaa5665bd034a96f41bfd42"},
        {"zeros", zeros, 13, 267,
         "463e3441b25245b90cae6fdc85f209bb13637a493bb270b381d499663413f898"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " hash_log " + std::to_string(c.hash_log));
        Bytes block = compress(c.input, c.hash_log);
        EXPECT_EQ(block.size(), c.size);
        EXPECT_EQ(to_hex(sha256(block)), c.sha256);
    }
}

TEST(Lz4Encoder, DeterministicPerHashLog) {
    Bytes input = mixed_bytes(65536, 1);
    Bytes first = compress(input, 12);
    EXPECT_EQ(compress(input, 12), first);
    // Another call in between leaves nothing behind that changes the next one.
    compress(random_bytes(65536, 11), 12);
    EXPECT_EQ(compress(input, 12), first);
    // A different table size may choose other matches.
    EXPECT_NE(compress(input, 16), first);
}

}  // namespace
}  // namespace ordwick
