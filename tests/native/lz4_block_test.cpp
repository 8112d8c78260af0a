// The NCA LZ4 decoder against blocks compressed by liblz4, its refusals of
// truncated and malformed blocks, and the compressed section reader.
#include <gtest/gtest.h>
#include <lz4.h>
#include <lz4hc.h>

#include "native/lz4_block.h"
#include "native/nca_compression.h"
#include "native_test_util.h"

namespace ordwick {
namespace {

using namespace fixture;

Bytes lz4_compress(ByteSpan data, int level = 0) {
    Bytes out(LZ4_compressBound(static_cast<int>(data.size())));
    const char* src = reinterpret_cast<const char*>(data.data());
    char* dst = reinterpret_cast<char*>(out.data());
    int n = level == 0 ? LZ4_compress_default(src, dst, static_cast<int>(data.size()),
                                              static_cast<int>(out.size()))
                       : LZ4_compress_HC(src, dst, static_cast<int>(data.size()),
                                         static_cast<int>(out.size()), level);
    out.resize(n > 0 ? n : 0);
    return out;
}

// Text-like bytes: words from a small vocabulary, so that matches are frequent
// but no run of literals or match is longer than 64 KiB.
Bytes wordy_bytes(size_t size, uint32_t seed) {
    static const char* words[] = {"alpha ", "beta ",  "gamma ", "delta\n", "epsilon ", "zeta ",
                                  "eta ",   "theta ", "iota ",  "kappa ",  "lambda\t", "mu "};
    Bytes noise = pattern_bytes(size, seed);
    Bytes out;
    for (size_t i = 0; out.size() < size; ++i) {
        const char* w = words[noise[i % size] % 12];
        out.insert(out.end(), w, w + std::strlen(w));
        if (noise[i % size] > 250)
            out.push_back(noise[(i * 7) % size]);
    }
    out.resize(size);
    return out;
}

TEST(NcaLz4, DecodesBlocksCompressedByLiblz4) {
    struct Case {
        const char* name;
        Bytes data;
    };
    std::vector<Case> cases = {
        {"one byte", Bytes{42}},
        {"incompressible 64 KiB", pattern_bytes(65536, 1)},
        {"incompressible 1000", pattern_bytes(1000, 2)},
        {"text 64 KiB", wordy_bytes(65536, 3)},
        {"text 256 KiB", wordy_bytes(256 * 1024, 4)},
        {"zeros 60000", Bytes(60000, 0)},
        {"short period",
         [] {
             Bytes b(40000);
             for (size_t i = 0; i < b.size(); ++i)
                 b[i] = static_cast<uint8_t>(i % 3);
             return b;
         }()},
        {"mixed",
         [] {
             Bytes b = wordy_bytes(20000, 5);
             Bytes r = pattern_bytes(30000, 6);
             b.insert(b.end(), r.begin(), r.end());
             b.insert(b.end(), 10000, 0x11);
             return b;
         }()},
    };
    Bytes out;
    for (const Case& c : cases) {
        for (int level : {0, 9}) {
            SCOPED_TRACE(std::string(c.name) + (level ? " (HC)" : ""));
            Bytes block = lz4_compress(c.data, level);
            ASSERT_FALSE(block.empty());
            auto decoded = decode_nca_lz4_block(block, c.data.size(), out);
            ASSERT_TRUE(decoded) << decoded.error().text;
            EXPECT_EQ(c.data, out);
        }
    }
}

TEST(NcaLz4, LongRunsBeyondTheBoundAreRefused) {
    // liblz4 writes 1 MiB of zeros as one match far longer than 65,536 bytes.
    Bytes zeros(1 << 20, 0);
    Bytes out;
    auto r = decode_nca_lz4_block(lz4_compress(zeros), zeros.size(), out);
    ASSERT_FALSE(r);
    EXPECT_EQ("NCA LZ4 expansion exceeds block", r.error().text);
}

TEST(NcaLz4, TruncatedBlocksAreRefused) {
    Bytes data = wordy_bytes(3000, 7);
    Bytes block = lz4_compress(data);
    Bytes out;
    // Every cut of the block fails cleanly (never a read past the input or a
    // write past the declared size).
    for (size_t cut = 0; cut < block.size(); ++cut) {
        Bytes head(block.begin(), block.begin() + cut);
        head.shrink_to_fit();
        auto r = decode_nca_lz4_block(head, data.size(), out);
        ASSERT_FALSE(r) << cut;
        EXPECT_TRUE(r.error().text == "invalid NCA LZ4 block" ||
                    r.error().text == "truncated NCA LZ4 length")
            << r.error().text;
        EXPECT_LE(out.size(), data.size());
    }
    // The declared size one byte short or long.
    EXPECT_FALSE(decode_nca_lz4_block(block, data.size() - 1, out));
    EXPECT_FALSE(decode_nca_lz4_block(block, data.size() + 1, out));
}

TEST(NcaLz4, MalformedBlocksAreRefusedWithoutOverrun) {
    Bytes data = wordy_bytes(2000, 8);
    Bytes block = lz4_compress(data);
    Bytes out;
    // Every single-byte change either decodes to exactly the declared size or
    // fails; the sanitizer build shows that no access leaves the buffers.
    for (size_t i = 0; i < block.size(); ++i) {
        for (uint8_t x : {uint8_t{0xFF}, uint8_t{0x80}, uint8_t{0x0F}}) {
            Bytes broken = block;
            broken[i] ^= x;
            broken.shrink_to_fit();
            auto r = decode_nca_lz4_block(broken, data.size(), out);
            if (r) {
                EXPECT_EQ(data.size(), out.size());
            }
        }
    }
}

TEST(NcaLz4, SequencesAtTheEdges) {
    Bytes out;
    // A block ending right after its literals is valid; one byte more is not.
    EXPECT_TRUE(decode_nca_lz4_block(Bytes{0x30, 'a', 'b', 'c'}, 3, out));
    EXPECT_EQ((Bytes{'a', 'b', 'c'}), out);
    EXPECT_EQ("invalid NCA LZ4 block",
              decode_nca_lz4_block(Bytes{0x30, 'a', 'b', 'c', 0x01}, 3, out).error().text);
    // A match offset equal to the bytes produced so far is valid; one more is not.
    EXPECT_TRUE(decode_nca_lz4_block(Bytes{0x30, 'a', 'b', 'c', 3, 0, 0x00}, 7, out));
    EXPECT_EQ((Bytes{'a', 'b', 'c', 'a', 'b', 'c', 'a'}), out);
    EXPECT_FALSE(decode_nca_lz4_block(Bytes{0x30, 'a', 'b', 'c', 4, 0, 0x00}, 7, out));
    EXPECT_FALSE(decode_nca_lz4_block(Bytes{0x30, 'a', 'b', 'c', 0, 0, 0x00}, 7, out));
    // An overlapping match repeats the last byte; the output one byte short fails.
    EXPECT_TRUE(decode_nca_lz4_block(Bytes{0x15, 'z', 1, 0, 0x10, 'y'}, 11, out));
    EXPECT_EQ((Bytes{'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'y'}), out);
    EXPECT_FALSE(decode_nca_lz4_block(Bytes{0x15, 'z', 1, 0, 0x10, 'y'}, 12, out));
    // A match that would pass the declared size.
    EXPECT_FALSE(decode_nca_lz4_block(Bytes{0x15, 'z', 1, 0, 0x10, 'y'}, 10, out));
    // Literal length 65,536 exactly is accepted; 65,537 is not.
    Bytes longest{0xF0};
    longest.insert(longest.end(), 256, 0xFF);
    longest.push_back(65536 - 15 - 255 * 256);
    Bytes literals = pattern_bytes(65536, 9);
    Bytes ok = longest;
    ok.insert(ok.end(), literals.begin(), literals.end());
    EXPECT_TRUE(decode_nca_lz4_block(ok, 65536, out));
    ok[257] += 1;
    ok.push_back(0);
    EXPECT_EQ("NCA LZ4 expansion exceeds block", decode_nca_lz4_block(ok, 70000, out).error().text);
    // The empty block decodes to nothing.
    EXPECT_TRUE(decode_nca_lz4_block(Bytes{}, 0, out));
    EXPECT_TRUE(out.empty());
}

TEST(NcaLz4, LengthExtension) {
    size_t cursor = 0;
    EXPECT_EQ(14u, nca_lz4_length(Bytes{}, cursor, 14).value());
    Bytes bytes{255, 255, 3, 9};
    cursor = 0;
    EXPECT_EQ(15u + 255 + 255 + 3, nca_lz4_length(bytes, cursor, 15).value());
    EXPECT_EQ(3u, cursor);
}

// A physical section of three runs (stored, zeros, LZ4) and a fourth LZ4 run,
// with a counting source to show how often LZ4 runs are read.
class CountingSource final : public SeekableSource {
  public:
    explicit CountingSource(Bytes data) : inner_(std::move(data)) {}
    IoResult<size_t> read(MutableByteSpan buffer) override { return inner_.read(buffer); }
    IoResult<uint64_t> seek(SeekFrom target) override {
        ++seeks;
        return inner_.seek(target);
    }
    int seeks = 0;

  private:
    MemorySeekableSource inner_;
};

struct Section {
    Bytes virtual_bytes;
    Bytes physical;
    std::vector<CompressionEntry> entries;
};

Section make_section(uint64_t base) {
    Bytes stored = pattern_bytes(0x300, 1);
    Bytes run2 = wordy_bytes(0x2000, 2);
    Bytes run3 = wordy_bytes(0x1000, 3);
    Bytes lz2 = lz4_compress(run2), lz3 = lz4_compress(run3);
    Section s;
    s.physical.assign(base, 0xEE);
    auto put = [&](const Bytes& b) {
        uint64_t at = s.physical.size() - base;
        s.physical.insert(s.physical.end(), b.begin(), b.end());
        return at;
    };
    uint64_t p0 = put(stored), p2 = put(lz2), p3 = put(lz3);
    s.entries = {{0, p0, 0, kCompressionStored},
                 {0x300, 0, 0, kCompressionZeros},
                 {0x500, p2, static_cast<uint32_t>(lz2.size()), kCompressionLz4},
                 {0x2500, p3, static_cast<uint32_t>(lz3.size()), kCompressionLz4}};
    s.virtual_bytes = stored;
    s.virtual_bytes.resize(0x500, 0);
    s.virtual_bytes.insert(s.virtual_bytes.end(), run2.begin(), run2.end());
    s.virtual_bytes.insert(s.virtual_bytes.end(), run3.begin(), run3.end());
    return s;
}

TEST(CompressedSection, ReadsTheVirtualBytesRunByRun) {
    Section s = make_section(0x40);
    CompressedSectionReader reader(std::make_unique<MemorySeekableSource>(s.physical), s.entries,
                                   new_cancel_token(), 0x40, s.virtual_bytes.size());
    Bytes all;
    uint8_t buffer[0x700];
    while (true) {
        auto n = reader.read(buffer);
        ASSERT_TRUE(n) << n.error().text;
        if (*n == 0)
            break;
        all.insert(all.end(), buffer, buffer + *n);
    }
    EXPECT_EQ(s.virtual_bytes, all);
}

TEST(CompressedSection, ReadsStopAtRunBoundaries) {
    Section s = make_section(0);
    auto source = std::make_unique<CountingSource>(s.physical);
    CountingSource* counter = source.get();
    CompressedSectionReader reader(std::move(source), s.entries, new_cancel_token(), 0,
                                   s.virtual_bytes.size());
    uint8_t buffer[64];
    ASSERT_TRUE(reader.seek(SeekFrom::start(0x500 - 10)));
    EXPECT_EQ(10u, reader.read(buffer).value());  // 10 bytes before the LZ4 run
    EXPECT_EQ(0, std::memcmp(buffer, s.virtual_bytes.data() + 0x4F6, 10));

    // Two reads inside one LZ4 run decode it once; the next run decodes again.
    int before = counter->seeks;
    EXPECT_EQ(64u, reader.read(buffer).value());
    EXPECT_EQ(64u, reader.read(buffer).value());
    EXPECT_EQ(0, std::memcmp(buffer, s.virtual_bytes.data() + 0x540, 64));
    EXPECT_EQ(before + 1, counter->seeks);
    ASSERT_TRUE(reader.seek(SeekFrom::start(0x2500)));
    EXPECT_EQ(64u, reader.read(buffer).value());
    EXPECT_EQ(before + 2, counter->seeks);
    ASSERT_TRUE(reader.seek(SeekFrom::current(-0x2000)));
    EXPECT_EQ(64u, reader.read(buffer).value());
    EXPECT_EQ(0, std::memcmp(buffer, s.virtual_bytes.data() + 0x540, 64));
    EXPECT_EQ(before + 3, counter->seeks);

    // At the end: 0 bytes; seeking to the end is allowed, one past it is not.
    EXPECT_EQ(s.virtual_bytes.size(), reader.seek(SeekFrom::end(0)).value());
    EXPECT_EQ(0u, reader.read(buffer).value());
    EXPECT_FALSE(reader.seek(SeekFrom::end(1)));
    EXPECT_FALSE(reader.seek(SeekFrom::current(-static_cast<int64_t>(s.virtual_bytes.size()) - 1)));
    EXPECT_EQ(s.virtual_bytes.size(), reader.position());
}

TEST(CompressedSection, FailuresKeepThePosition) {
    Section s = make_section(0);
    // The LZ4 run's stored bytes are cut: reading it fails and leaves the
    // position; a zero run still reads afterwards.
    Bytes cut(s.physical.begin(), s.physical.end() - 1);
    std::vector<CompressionEntry> entries = s.entries;
    entries[3].physical_size += 1;
    CompressedSectionReader reader(std::make_unique<MemorySeekableSource>(cut), entries,
                                   new_cancel_token(), 0, s.virtual_bytes.size());
    uint8_t buffer[16];
    ASSERT_TRUE(reader.seek(SeekFrom::start(0x2500)));
    EXPECT_FALSE(reader.read(buffer));
    EXPECT_EQ(0x2500u, reader.position());
    ASSERT_TRUE(reader.seek(SeekFrom::start(0x300)));
    EXPECT_EQ(16u, reader.read(buffer).value());
    EXPECT_EQ(Bytes(16, 0), Bytes(buffer, buffer + 16));

    // A stored run whose bytes lie past the source: the source's error.
    std::vector<CompressionEntry> far = s.entries;
    far[0].physical_offset = 1 << 20;
    CompressedSectionReader past(std::make_unique<MemorySeekableSource>(s.physical), far,
                                 new_cancel_token(), 0, s.virtual_bytes.size());
    auto r = past.read(buffer);
    ASSERT_FALSE(r);
    EXPECT_EQ(IoError::unexpected_eof().text, r.error().text);
    EXPECT_EQ(0u, past.position());
}

}  // namespace
}  // namespace ordwick
