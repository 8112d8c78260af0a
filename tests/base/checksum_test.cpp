// CRC-32C against published check values and across its three paths; SHA-256
// against the FIPS 180-4 examples and its incremental form.
#include "base/checksum.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace ordwick {
namespace {

// Fixed check values anchor the results first; the faster and incremental routes are then compared
// with a simpler one over seeded data, at sizes around their block boundaries. The table CRC is
// the reference for the dispatching and hardware versions, and the plain granule routine for the
// fast one. Input strings are viewed rather than copied, so each must outlive the span made from
// it.
ByteSpan as_bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The standard fixes the output of mt19937, so a failing size can be reproduced on any platform
// from its seed.
Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

TEST(Crc32c, PublishedCheckValues) {
    // "123456789", and the iSCSI test patterns of RFC 3720 B.4.
    EXPECT_EQ(crc32c(as_bytes("123456789")), 0xE3069283u);
    EXPECT_EQ(crc32c({}), 0u);
    Bytes zeros(32, 0x00), ones(32, 0xFF), ascending(32), descending(32);
    for (int i = 0; i < 32; ++i) {
        ascending[i] = static_cast<uint8_t>(i);
        descending[i] = static_cast<uint8_t>(31 - i);
    }
    EXPECT_EQ(crc32c(zeros), 0x8A9136AAu);
    EXPECT_EQ(crc32c(ones), 0x62A8AB43u);
    EXPECT_EQ(crc32c(ascending), 0x46DD794Eu);
    EXPECT_EQ(crc32c(descending), 0x113FDB5Cu);
}

TEST(Crc32c, PathsAgreeOnAwkwardSizes) {
    Bytes data = random_bytes(300000, 7);
    for (size_t size :
         {0u, 1u, 7u, 8u, 9u, 63u, 16383u, 16384u, 16385u, 131071u, 131072u, 131073u, 300000u}) {
        // The start offset leaves 299997 bytes, so the largest size is clamped to stay inside the
        // buffer.
        ByteSpan piece(data.data() + 3,
                       std::min<size_t>(size, data.size() - 3));  // unaligned start
        uint32_t table = crc32c_table(0, piece);
        EXPECT_EQ(crc32c(piece), table) << size;
        // The hardware routine may be called only where the processor supports it; the dispatching
        // version is compared everywhere.
        if (crc32c_hardware_available()) {
            EXPECT_EQ(crc32c_hardware(0, piece), table) << size;
        }
    }
}

TEST(Crc32c, ExtendEqualsWhole) {
    Bytes data = random_bytes(5000, 3);
    ByteSpan all(data);
    // The first CRC is a finished value, not raw state, and extending it by the remaining 3766
    // bytes must equal one pass over all 5000.
    EXPECT_EQ(crc32c_extend(crc32c(all.first(1234)), all.subspan(1234)), crc32c(all));
}

TEST(Crc32c, GranuleVectors) {
    Bytes data = random_bytes(8 * kCrcGranule * 2 + 5000, 11);
    for (size_t size : {0u, 1u, 16384u, 16385u, 131071u, 131072u, 131073u, 2u * 131072u + 5000u}) {
        ByteSpan piece(data.data(), size);
        std::vector<uint32_t> fast, plain;
        crc32c_granules(piece, fast);
        crc32c_granules_plain(piece, plain);
        EXPECT_EQ(fast, plain) << size;
        // Rounds up, so a partial granule gets its own value: 0 bytes give 0 values, 16384 give 1
        // and 16385 give 2.
        EXPECT_EQ(fast.size(), (size + kCrcGranule - 1) / kCrcGranule) << size;
        // The vector is the concatenation of the vectors of 16 KiB-aligned pieces.
        std::vector<uint32_t> pieces;
        // Each call appends to `pieces`, and each piece must start on a granule boundary for the
        // values to line up. For 131073 bytes, four pieces of two granules and one of a single
        // byte give 9 values.
        for (size_t off = 0; off < size; off += 2 * kCrcGranule) {
            crc32c_granules(piece.subspan(off, std::min(2 * kCrcGranule, size - off)), pieces);
        }
        EXPECT_EQ(pieces, fast) << size;
    }
    std::vector<uint32_t> two;
    crc32c_granules(ByteSpan(data.data(), 16385), two);
    ASSERT_EQ(two.size(), 2u);
    // Each granule's CRC starts afresh instead of continuing the one before, so the second value
    // depends on the last byte alone.
    EXPECT_EQ(two[1], crc32c(ByteSpan(data.data() + 16384, 1)));
}

TEST(Sha256, FipsExamplesAndIncremental) {
    EXPECT_EQ(to_hex(sha256(as_bytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(to_hex(sha256({})),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // At 56 bytes the message leaves no room for the padding byte and 8-byte length in one 64-byte
    // block, which forces a second block.
    std::string two_block = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(to_hex(sha256(as_bytes(two_block))),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    Sha256 million;
    // A thousand updates of 1000 bytes make the million; 1000 is no multiple of 64, so partial
    // blocks carry over between calls.
    Bytes as(1000, 'a');
    for (int i = 0; i < 1000; ++i)
        million.update(as);
    EXPECT_EQ(to_hex(million.finish()),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

    Bytes data = random_bytes(100000, 5);
    Sha256 pieces;
    // Splits 100000 bytes into 128 pieces of 777 and a last one of 544, which the min keeps in
    // range.
    for (size_t off = 0; off < data.size(); off += 777) {
        pieces.update(ByteSpan(data).subspan(off, std::min<size_t>(777, data.size() - off)));
    }
    EXPECT_EQ(pieces.finish(), sha256(data));
}

TEST(HashingSink, KeepsHashesAndCounts) {
    HashingSink sink;
    EXPECT_EQ(sink.write(as_bytes("ab")), 2u);
    EXPECT_EQ(sink.write(as_bytes("c")), 1u);
    EXPECT_EQ(sink.count(), 3u);
    EXPECT_EQ(sink.bytes(), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(sink.finish(), sha256(as_bytes("abc")));
}

}  // namespace
}  // namespace ordwick
