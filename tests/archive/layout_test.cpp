// Header slot, block index entry and integrity table records of the archive file.
#include "archive/layout.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ordwick {
namespace {

// Each field gets a value of its own, so two swapped fields can't cancel out in the offset test.
// The digests count up from 0, 0x40 and 0x80, which keeps their byte ranges apart: 0 to 31, 64 to
// 95 and 128 to 159.
HeaderSlotFields sample_fields() {
    HeaderSlotFields f;
    f.archive_size = 0x1111;
    f.catalog_offset = 0x2222;
    f.catalog_size = 0x3333;
    f.media_offset = 0x4444;
    f.media_size = 0x5555;
    f.data_offset = 8192;
    f.data_size = 0x6666;
    f.manifest_offset = 0x7777;
    f.manifest_size = 0x8888;
    f.block_index_offset = 0x9999;
    f.block_count = 0xAAAA;
    f.integrity_offset = 0xBBBB;
    f.integrity_size = 0xCCCC;
    for (size_t i = 0; i < 32; ++i) {
        f.catalog_digest[i] = static_cast<uint8_t>(i);
        f.manifest_digest[i] = static_cast<uint8_t>(0x40 + i);
        f.index_digest[i] = static_cast<uint8_t>(0x80 + i);
    }
    f.generation = 7;
    return f;
}

TEST(HeaderSlot, PlacesEveryFieldAtItsOffset) {
    HeaderSlotBytes slot = serialize_header_slot(sample_fields());
    const uint8_t* p = slot.data();
    EXPECT_EQ(0, std::memcmp(p, "TQAR", 4));
    EXPECT_EQ(load_u16le(p + 4), 0);
    EXPECT_EQ(load_u16le(p + 6), 2);
    EXPECT_EQ(load_u32le(p + 8), 256u);
    EXPECT_EQ(load_u16le(p + 12), 1);
    EXPECT_EQ(load_u16le(p + 14), 0);
    // The thirteen 64-bit fields are packed without gaps: the last one sits at 16 + 8 * 12 = 112
    // and ends at 120, where the first digest begins. The order here is the order on disk, so a
    // new field in between would shift everything after it.
    const uint64_t expected[13] = {0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 8192,  0x6666,
                                   0x7777, 0x8888, 0x9999, 0xAAAA, 0xBBBB, 0xCCCC};
    for (size_t i = 0; i < 13; ++i)
        EXPECT_EQ(load_u64le(p + 16 + 8 * i), expected[i]) << i;
    for (size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(p[120 + i], i);
        EXPECT_EQ(p[152 + i], 0x40 + i);
        EXPECT_EQ(p[184 + i], 0x80 + i);
    }
    EXPECT_EQ(load_u64le(p + 216), 7u);
    EXPECT_EQ(load_u32le(p + 224), 0x4000u);
    for (size_t i = 228; i < 252; ++i)
        EXPECT_EQ(p[i], 0) << i;
    // The checksum fills the last four bytes of the 256-byte slot and is computed over the 252
    // bytes before it, so it must be stored after all other fields.
    EXPECT_EQ(load_u32le(p + 252), crc32c(ByteSpan(p, 252)));
}

// The sample leaves source_resources unset, so the same fields yield version 2 first and version 3
// once the flag is set.
TEST(HeaderSlot, FormatVersionThreeOnlyWithSourceResources) {
    HeaderSlotFields f = sample_fields();
    EXPECT_EQ(load_u16le(serialize_header_slot(f).data() + 6), 2);
    f.source_resources = true;
    EXPECT_EQ(load_u16le(serialize_header_slot(f).data() + 6), 3);
}

TEST(HeaderSlot, CrcCoversBytesBeforeItAndNothingElse) {
    HeaderSlotBytes slot = serialize_header_slot(sample_fields());
    uint32_t crc = load_u32le(slot.data() + 252);
    for (size_t i = 0; i < 252; ++i) {
        // A new copy each round keeps the difference to a single flipped bit, which a CRC is
        // certain to detect.
        HeaderSlotBytes changed = slot;
        changed[i] ^= 0x01;
        EXPECT_NE(crc32c(ByteSpan(changed.data(), 252)), crc) << i;
    }
}

// With no blocks and no table, nothing at all enters the hash, not even a count or a length.
TEST(HeaderSlot, EmptyArchiveDigestIsThatOfEmptyInput) {
    EXPECT_EQ(compute_index_digest({}, {}), sha256({}));
}

TEST(BlockIndexEntry, ReordersTheRecordFields) {
    // The codec comes last in the record but is stored at byte 16, ahead of first_integrity_entry
    // at 20. No byte value repeats across the numbers, so a misplaced or byte-swapped field shows
    // up.
    BlockRecord r{0x0102030405060708ull, 0x11223344u, 0x55667788u, 0x99AABBCCu,
                  BlockCodec::Zstandard};
    BlockIndexEntryBytes e = serialize_block_index_entry(r);
    EXPECT_EQ(load_u64le(e.data()), r.payload_offset);
    EXPECT_EQ(load_u32le(e.data() + 8), r.stored_size);
    EXPECT_EQ(load_u32le(e.data() + 12), r.logical_size);
    EXPECT_EQ(e[16], 1);
    EXPECT_EQ(e[17] | e[18] | e[19], 0);
    EXPECT_EQ(load_u32le(e.data() + 20), r.first_integrity_entry);
}

TEST(Integrity, EntryCountPerGranule) {
    // The count is the size divided by 16384, rounded up: 16384 bytes need one entry, 16385 need
    // two, and 1048576 / 16384 = 64.
    struct Case {
        uint64_t size, entries;
    } cases[] = {{1, 1}, {16383, 1}, {16384, 1}, {16385, 2}, {32768, 2}, {1048576, 64}};
    for (const Case& c : cases)
        EXPECT_EQ(integrity_entry_count(c.size), c.entries) << c.size;
}

TEST(Integrity, IndexDigestCoversEntriesThenTable) {
    // The records fit together: 20000 bytes take two integrity entries, so the second block starts
    // at entry 2, and 8192 + 100 = 8292 rounds up to 8304.
    std::vector<BlockRecord> blocks = {{8192, 20000, 100, 0, BlockCodec::Zstandard},
                                       {8304, 5, 5, 2, BlockCodec::Raw}};
    std::vector<uint32_t> table = {0xDEADBEEF, 0x01020304, 0xA5A5A5A5};
    Bytes expected;
    for (const auto& b : blocks) {
        auto e = serialize_block_index_entry(b);
        expected.insert(expected.end(), e.begin(), e.end());
    }
    append_integrity_bytes(table, expected);
    EXPECT_EQ(expected.size(), 2 * 24 + 3 * 4u);
    EXPECT_EQ(load_u32le(expected.data() + 48), 0xDEADBEEFu);
    EXPECT_EQ(compute_index_digest(blocks, table), sha256(expected));

    // A table larger than one internal piece digests the same as in one go.
    std::vector<uint32_t> big(10000);
    // The multiplier is odd, so no two of the 10000 values are equal and a piece that is dropped,
    // repeated or reordered changes the digest.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint32_t>(i * 2654435761u);
    Bytes big_bytes;
    append_integrity_bytes(big, big_bytes);
    EXPECT_EQ(compute_index_digest({}, big), sha256(big_bytes));
}

TEST(Serializer, StoresAreBoundsChecked) {
    Bytes buffer(8, 0);
    put_le_u32(buffer, 4, 0x01020304);
    EXPECT_EQ(buffer[4], 0x04);
    EXPECT_EQ(buffer[7], 0x01);
    EXPECT_THROW(put_le_u64(buffer, 1, 0), std::out_of_range);
    EXPECT_THROW(put_le_u16(buffer, 7, 0), std::out_of_range);
    // SIZE_MAX + 2 wraps to 1, so a check that simply adds offset and width would let this store
    // through.
    EXPECT_THROW(put_le_u16(buffer, SIZE_MAX, 0), std::out_of_range);
}

TEST(Serializer, AlignUp) {
    EXPECT_EQ(align_up(8192, 16).value(), 8192u);
    EXPECT_EQ(align_up(8197, 16).value(), 8208u);
    EXPECT_EQ(align_up(0, 16).value(), 0u);
    // The next multiple of 16 above this value is 2^64, which doesn't fit, so the result is an
    // error instead of a wrapped 0.
    auto overflow = align_up(UINT64_MAX - 3, 16);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error(),
              (WriterError{WriterErrorKind::ResourceLimit, "section offset overflow"}));
}

}  // namespace
}  // namespace ordwick
