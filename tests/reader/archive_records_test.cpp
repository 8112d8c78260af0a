// The Media region and block index readers on tables laid out by hand: the
// boundaries of every size, placement and count rule.
#include "reader/archive_records.h"

#include <gtest/gtest.h>

#include "reader/reader_fixture.h"

namespace ordwick {
namespace {
using namespace reader_testing;
}  // namespace
}  // namespace ordwick

namespace ordwick {
namespace {

// A block index laid out by hand: blocks (offset, stored, logical, codec) in
// a Data region of `data_size` bytes at 8192, the tables after it.
struct SyntheticBlocks {
    struct Entry {
        // Counted from the start of the file and not of the Data region, so the first valid offset
        // is 8192.
        uint64_t offset;
        uint32_t stored;
        uint32_t logical;
        uint8_t codec;
    };
    Bytes bytes;
    CommittedHeader header;

    // Places the Data region, block index and integrity table one after another. A single 16-byte
    // block gives data up to 8208, the index there and the integrity table at 8232. Payload bytes
    // stay zero, because these cases concern the descriptors and not the block contents.
    SyntheticBlocks(const std::vector<Entry>& entries, uint64_t data_size, int spare_crcs = 0) {
        header.data_offset = 8192;
        header.data_size = data_size;
        header.block_count = entries.size();
        // Rounds the end of the data up to 16 bytes: a data_size of 26 becomes 32, which puts the
        // index at 8224.
        header.block_index_offset = 8192 + (data_size + 15) / 16 * 16;
        header.integrity_offset = header.block_index_offset + 24 * entries.size();
        Bytes index, table;
        uint32_t first = 0;
        for (const Entry& e : entries) {
            Bytes entry(24, 0);
            store_u64le(entry.data(), e.offset);
            store_u32le(entry.data() + 8, e.stored);
            store_u32le(entry.data() + 12, e.logical);
            entry[16] = e.codec;
            // Position of the block's first checksum in the shared integrity table, the sum of the
            // granule counts of the blocks before it.
            store_u32le(entry.data() + 20, first);
            index.insert(index.end(), entry.begin(), entry.end());
            const uint32_t granules = static_cast<uint32_t>(integrity_entry_count(e.logical));
            for (uint32_t g = 0; g < granules; ++g) {
                Bytes crc(4);
                // Each checksum is simply its own position in the table, so a test can tell
                // whether every block received the right slice.
                store_u32le(crc.data(), first + g);
                table.insert(table.end(), crc.begin(), crc.end());
            }
            first += granules;
        }
        // Surplus entries belong to no block, yet they count in integrity_size, which is what the
        // reader has to notice.
        table.resize(table.size() + 4 * spare_crcs, 0);
        header.integrity_size = table.size();
        bytes.resize(header.block_index_offset, 0);
        bytes.insert(bytes.end(), index.begin(), index.end());
        bytes.insert(bytes.end(), table.begin(), table.end());
    }

    Result<std::vector<StoredBlockRecord>> read() const {
        MemoryArchiveSource source(bytes);
        WriterOptions options = quick_options();
        WriterMemory memory = WriterMemory::for_options(options);
        return read_block_index(source, header, options, memory, 0);
    }
};

TEST(BlockIndex, EntryRules) {
    constexpr uint8_t raw = 0, zstd = 1;
    const std::string invalid = "invalid block descriptor or Data payload range";
    struct Case {
        const char* name;
        std::vector<SyntheticBlocks::Entry> entries;
        uint64_t data_size;
        int spare;
        std::string message;  // empty: accepted
    };
    // Stored size may exceed logical size by 65536 for Zstandard, so 1 logical byte allows 65537
    // stored. A block's end is rounded up to 16 before the next may start: 8192 + 10 gives 8208,
    // so 8202 is too low while 8240 merely leaves a gap. The last block must end exactly with the
    // region: 8208 + 15 is 8223, one short of 8224.
    const std::vector<Case> cases = {
        {"1 MiB RAW block", {{8192, 0x100000, 0x100000, raw}}, 0x100000, 0, ""},
        {"block above 1 MiB", {{8192, 0x100001, 0x100001, raw}}, 0x100001, 0, invalid},
        {"two granules", {{8192, 16385, 16385, raw}}, 16385, 0, ""},
        {"Zstandard at the slack", {{8192, 65537, 1, zstd}}, 65537, 0, ""},
        {"Zstandard past the slack", {{8192, 65538, 1, zstd}}, 65538, 0, invalid},
        {"Zstandard empty", {{8192, 0, 100, zstd}, {8192, 16, 16, raw}}, 16, 0, invalid},
        {"gap between blocks", {{8192, 10, 10, raw}, {8240, 16, 16, raw}}, 64, 0, ""},
        {"gap before the first block", {{8208, 16, 16, raw}}, 32, 0, ""},
        {"below the previous aligned end",
         {{8192, 10, 10, raw}, {8202, 16, 16, raw}},
         26,
         0,
         invalid},
        {"first below the Data offset", {{8176, 16, 16, raw}}, 16, 0, invalid},
        {"ends a byte short",
         {{8192, 10, 10, raw}, {8208, 15, 15, raw}},
         32,
         0,
         "Data region contains trailing or missing block bytes"},
        {"one spare integrity entry",
         {{8192, 16, 16, raw}},
         16,
         1,
         "integrity table has trailing or missing entries"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticBlocks blocks(c.entries, c.data_size, c.spare);
        auto result = blocks.read();
        if (c.message.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            ASSERT_EQ(result->size(), c.entries.size());
            // Not reset between blocks, so the values must run on from one block's slice to the
            // next.
            uint32_t crc = 0;
            for (const StoredBlockRecord& record : *result) {
                for (uint32_t value : record.integrity_crcs)
                    EXPECT_EQ(value, crc++);
            }
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, WriterErrorKind::Integrity);
            EXPECT_EQ(result.error().message, c.message);
        }
    }
    SyntheticBlocks big({{8192, 0x100000, 0x100000, raw}}, 0x100000);
    // The largest block needs 1 MiB / 16 KiB = 64 checksums.
    EXPECT_EQ(big.read()->at(0).integrity_crcs.size(), 64u);
}

}  // namespace
}  // namespace ordwick

namespace ordwick {
namespace {

// A Media region laid out by hand at offset 0 of a buffer: payload sizes in
// order, each at the next 16-byte boundary, and `tail` spare bytes after them.
struct SyntheticMedia {
    Bytes bytes;
    CommittedHeader header;

    // Builds header, descriptors and payloads in one zeroed buffer. Sizes 10 and 20 put the first
    // payload at 160 to 170 and the second at 176 to 196, with zeros in the gap between them.
    SyntheticMedia(const std::vector<uint64_t>& sizes, uint64_t tail = 0) {
        const uint64_t count = sizes.size();
        // The 32-byte header and 64 bytes per descriptor, rounded up to 16: one record gives 96,
        // two give 160.
        const uint64_t start = (32 + 64 * count + 15) / 16 * 16;
        uint64_t cursor = start;
        std::vector<uint64_t> offsets;
        for (uint64_t size : sizes) {
            cursor = (cursor + 15) / 16 * 16;
            offsets.push_back(cursor);
            cursor += size;
        }
        const uint64_t region = cursor + tail;
        bytes.assign(region, 0);
        uint8_t* h = bytes.data();
        std::copy_n("TQMD", 4, h);
        store_u16le(h + 4, 1);
        store_u16le(h + 6, 32);
        // The region's length is stored here and in the committed header below, so a test that
        // changes it must change both.
        store_u64le(h + 8, region);
        store_u32le(h + 16, static_cast<uint32_t>(count));
        store_u16le(h + 20, 64);
        store_u32le(h + 24, 32);
        store_u32le(h + 28, static_cast<uint32_t>(start));
        for (uint64_t i = 0; i < count; ++i) {
            uint8_t* d = h + 32 + 64 * i;
            store_u16le(d, 5);
            store_u64le(d + 4, sizes[i]);
            store_u64le(d + 12, sizes[i]);
            store_u64le(d + 20, offsets[i]);
        }
        header.media_offset = 0;
        header.media_size = region;
    }

    Result<std::vector<MediaRecord>> read() const {
        MemoryArchiveSource source(bytes);
        return read_media_region(source, header, 0);
    }
};

TEST(MediaRegion, PayloadRules) {
    // The largest payload accepted is 64 MiB; the next case adds one byte and is refused.
    SyntheticMedia largest({64 * kMiB});
    auto records = largest.read();
    ASSERT_TRUE(records.has_value()) << records.error().message;
    EXPECT_EQ(records->at(0).size, 64 * kMiB);
    EXPECT_EQ(records->at(0).payload.offset, 96u);

    SyntheticMedia too_large({64 * kMiB + 1});
    EXPECT_EQ(too_large.read().error().message, "invalid Media descriptor or payload range");

    SyntheticMedia trailing({10, 20}, 16);
    EXPECT_EQ(trailing.read().error().message,
              "Media region has trailing or missing payload bytes");

    SyntheticMedia gap({10, 20});
    ASSERT_TRUE(gap.read().has_value());
    // The region is 196 bytes long, so this is byte 175, the last one before the second payload at
    // 176.
    gap.bytes[gap.bytes.size() - 21] = 1;  // in the zero gap after the first payload
    auto padded = gap.read();
    ASSERT_FALSE(padded.has_value());
    EXPECT_EQ(padded.error().message, "nonzero bytes in section padding");

    SyntheticMedia past({10, 20});
    // Shrinks the region to 195 in both places, so the two lengths still agree and the failure
    // comes from the second payload, which ends at 196.
    past.header.media_size -= 1;
    store_u64le(past.bytes.data() + 8, past.header.media_size);
    EXPECT_EQ(past.read().error().message, "invalid Media descriptor or payload range");
}

}  // namespace
}  // namespace ordwick
