// Tests of NCA compression tables: the decompressed view they build and the
// refusal of every malformed header, node, entry and budget.
#include "restore/compression_table.h"

#include <gtest/gtest.h>

#include <functional>

#include "fixture/bktr_builder.h"
#include "fixture/console_builder.h"
#include "writer_error_print.h"

namespace ordwick {
namespace {

using fixture::CompressionSpec;

constexpr uint64_t kWindowStart = 0x30;  // the section inside the NCA bytes
constexpr uint64_t kDataOffset = 0x20;   // the data level inside the section
constexpr uint64_t kBudget = 64 * kMiB;

// A data level holding stored bytes, an LZ4 block and the table after them.
struct Compressed {
    // Each spec gives the offset in the decompressed view, the offset in the payload, the codec
    // and the stored size. A change here or to end_offset reaches the parser only after
    // rebuild_table has run.
    std::vector<CompressionSpec> entries;
    uint64_t end_offset = 0;
    Bytes payload;  // the data level up to the table
    Bytes expected;
    Bytes table;
    // The cases edit this header by position: magic at 16, version at 20, entry count at 24, a
    // reserved byte at 39.
    NcaCompressionInfo info{};
    Bytes nca;
    uint64_t data_size = 0;

    Compressed() {
        Bytes stored = fixture::pattern_bytes(100, 1);
        Bytes decoded = fixture::pattern_bytes(300, 2);
        Bytes lz4 = fixture::lz4_literal_block(decoded);
        payload = stored;
        // Twelve zero bytes follow the 100 stored ones so that the LZ4 block starts at 112; the
        // "LZ4 unaligned" case moves it to 104 and is refused.
        payload.resize(112, 0);
        payload.insert(payload.end(), lz4.begin(), lz4.end());
        payload.resize((payload.size() + 15) / 16 * 16, 0);
        // The three runs use codecs 0, 1 and 3: stored bytes for 0 to 100, zeros for 100 to 150,
        // and LZ4 for 150 to 450. A run has no length field; it ends where the next entry starts,
        // the last one at end_offset, so the block has to decode to 300 bytes.
        entries = {{0, 0, 0, 0},
                   {100, 0x7FFF'FFFF'0000, 1, 0},
                   {150, 112, 3, static_cast<uint32_t>(lz4.size())}};
        end_offset = 450;
        expected = stored;
        expected.resize(150, 0);
        expected.insert(expected.end(), decoded.begin(), decoded.end());
        rebuild_table();
    }
    // Header, table and data_size are derived together here. Tests that want them to disagree edit
    // the bytes afterwards and must not call this again, since it would overwrite their change.
    void rebuild_table() {
        table = fixture::build_compression_table(entries, end_offset);
        info = fixture::compression_info(payload.size(), table.size(),
                                         static_cast<uint32_t>(entries.size()));
        data_size = payload.size() + table.size();
    }
    // Node 0 of the table is the root, so bucket 0 starts at 16384; each node has a 16-byte head
    // and entries of 24 bytes. Entry 2 of bucket 0 is thus at 16384 + 16 + 48 = 16448. In an
    // entry, the physical offset is at 8, the codec at 16 and the stored size at 20.
    uint8_t* entry(size_t bucket, size_t k) {
        return table.data() + (bucket + 1) * 16384 + 16 + 24 * k;
    }

    // The source reads from the nca member through a span, so this object must outlive the
    // returned view, and a further parse rewrites the bytes under an earlier view. The budget goes
    // in and out: a successful parse leaves it reduced by its charge.
    Result<CompressedView> parse(uint64_t& budget, CancelToken cancel = new_cancel_token()) {
        // The 80 bytes ahead of the payload are 0xAB filler: 48 before the section and 32 before
        // its data level. A reader that dropped either offset would return filler and not the
        // pattern.
        nca.assign(kWindowStart + kDataOffset, 0xAB);
        nca.insert(nca.end(), payload.begin(), payload.end());
        nca.insert(nca.end(), table.begin(), table.end());
        auto window = std::make_unique<BktrSectionReader>(
            BktrSectionReader::window(std::make_unique<MemorySeekableSource>(ByteSpan(nca)),
                                      kWindowStart, nca.size() - kWindowStart));
        return parse_compression_table(std::move(window), kDataOffset, data_size, info, cancel,
                                       budget);
    }
    // Takes the budget by value, so a caller's constant stays as it is. If the parse succeeds, the
    // test is marked failed and an empty error is returned, which avoids asking a successful
    // result for its error.
    WriterError error(uint64_t budget = kBudget) {
        auto got = parse(budget);
        EXPECT_FALSE(got);
        return got ? WriterError{} : got.error();
    }
};

Bytes read_all(SeekableSource& reader) {
    Bytes out;
    Bytes buffer(64);
    // A read of zero bytes marks the end. With 64 bytes asked for at a time, a read starting at 64
    // reaches across the run boundary at 100, so joins between runs are covered as well.
    while (true) {
        auto n = reader.read(buffer);
        EXPECT_TRUE(n) << n.error().text;
        if (!n || *n == 0)
            return out;
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

TEST(ParseCompressionTable, BuildsTheDecompressedView) {
    Compressed c;
    uint64_t budget = kBudget;
    auto view = c.parse(budget);
    ASSERT_TRUE(view) << view.error().message;
    EXPECT_EQ(view->decompressed_size, 450u);
    EXPECT_EQ(read_all(*view->reader), c.expected);
    // Parsing three entries costs 144 + 196608 = 196752 bytes, and that stays deducted while the
    // caller holds the view.
    EXPECT_EQ(budget, kBudget - (3 * 48 + 196608));
    EXPECT_TRUE(compression_info_is_empty(NcaCompressionInfo{}));
    EXPECT_FALSE(compression_info_is_empty(c.info));
}

TEST(ParseCompressionTable, SecondBucketAfter682Entries) {
    Compressed c;
    c.entries.clear();
    // Each entry is a run of zeros one byte long. A bucket holds (16384 - 16) / 24 = 682 entries,
    // so number 683 has to open a second one.
    for (uint64_t i = 0; i < 683; ++i)
        c.entries.push_back({i, 0, 1, 0});
    c.end_offset = 683;
    c.rebuild_table();
    // One root and two buckets make three nodes; the counts at byte 4 of the buckets are 682 and
    // 1.
    ASSERT_EQ(c.table.size(), 3u * 16384);
    EXPECT_EQ(load_u32le(c.table.data() + 16384 + 4), 682u);
    EXPECT_EQ(load_u32le(c.table.data() + 2 * 16384 + 4), 1u);
    uint64_t budget = kBudget;
    auto view = c.parse(budget);
    ASSERT_TRUE(view) << view.error().message;
    EXPECT_EQ(read_all(*view->reader), Bytes(683, 0));
}

TEST(ParseCompressionTable, RefusesEachFault) {
    struct Case {
        const char* name;
        std::function<void(Compressed&)> change;
        WriterError error;
    };
    const WriterError header = invalid_input_error("unsupported NCA compression table header");
    const WriterError root = integrity_error("invalid NCA compression root");
    const WriterError leaf = integrity_error("invalid NCA compression leaf");
    const WriterError order = integrity_error("invalid NCA compression entry ordering");
    const WriterError payload = integrity_error("NCA compressed block exceeds payload");
    const WriterError lz4 = integrity_error("invalid NCA LZ4 block bounds");
    // Each change breaks one rule and leaves the checks ahead of it satisfied, so the expected
    // error also fixes which check answers. For "stored beyond table" the run is 100 bytes long
    // and starts at payload size - 99, which ends one byte too far. For "table too small" a count
    // of 683 needs three nodes where the table has two.
    const Case cases[] = {
        {"magic", [](Compressed& c) { c.info[16] = 'b'; }, header},
        {"version", [](Compressed& c) { store_u32le(c.info.data() + 20, 2); }, header},
        {"reserved", [](Compressed& c) { c.info[39] = 1; }, header},
        {"no entries", [](Compressed& c) { store_u32le(c.info.data() + 24, 0); },
         invalid_input_error("unsupported NCA compression tree depth")},
        {"table beyond data", [](Compressed& c) { c.data_size -= 1; },
         integrity_error("NCA compression table exceeds integrity data")},
        {"table too small", [](Compressed& c) { store_u32le(c.info.data() + 24, 683); },
         integrity_error("NCA compression table exceeds integrity data")},
        {"root tag", [](Compressed& c) { store_u32le(c.table.data(), 1); }, root},
        {"root end", [](Compressed& c) { store_u64le(c.table.data() + 8, 0); }, root},
        {"root buckets", [](Compressed& c) { store_u32le(c.table.data() + 4, 2); }, root},
        {"bucket index", [](Compressed& c) { store_u32le(c.table.data() + 16384, 1); }, leaf},
        {"bucket count", [](Compressed& c) { store_u32le(c.table.data() + 16384 + 4, 2); }, leaf},
        {"bucket end", [](Compressed& c) { store_u64le(c.table.data() + 16384 + 8, 449); }, leaf},
        {"codec 2", [](Compressed& c) { c.entry(0, 1)[16] = 2; },
         invalid_input_error("unsupported NCA compression codec")},
        {"codec 4", [](Compressed& c) { c.entry(0, 2)[16] = 4; },
         invalid_input_error("unsupported NCA compression codec")},
        {"first entry off the bucket start", [](Compressed& c) { store_u64le(c.entry(0, 0), 1); },
         order},
        {"equal offsets", [](Compressed& c) { store_u64le(c.entry(0, 2), 100); }, order},
        {"entry at the end", [](Compressed& c) { store_u64le(c.entry(0, 2), 450); }, order},
        {"offset zero",
         [](Compressed& c) {
             // The first entry and the bucket start recorded in the root move to 10 together.
             // Changing the entry alone would be refused as an ordering fault, as the case "first
             // entry off the bucket start" shows.
             store_u64le(c.entry(0, 0), 10);
             store_u64le(c.table.data() + 16, 10);
         },
         integrity_error("NCA compression does not cover offset zero")},
        {"stored beyond table",
         [](Compressed& c) { store_u64le(c.entry(0, 0) + 8, c.payload.size() - 99); }, payload},
        {"negative physical", [](Compressed& c) { store_u64le(c.entry(0, 2) + 8, 1ull << 63); },
         payload},
        {"LZ4 beyond table",
         [](Compressed& c) {
             store_u32le(c.entry(0, 2) + 20, static_cast<uint32_t>(c.payload.size()));
         },
         payload},
        {"LZ4 unaligned", [](Compressed& c) { store_u64le(c.entry(0, 2) + 8, 104); }, lz4},
        {"LZ4 empty", [](Compressed& c) { store_u32le(c.entry(0, 2) + 20, 0); }, lz4},
        {"LZ4 too long",
         [](Compressed& c) {
             // Root and bucket must state the same end, or the leaf check answers first. Both are
             // set to 65687, which makes the last run 65537 bytes, one above the limit.
             store_u64le(c.table.data() + 8, 150 + 65537);
             store_u64le(c.table.data() + 16384 + 8, 150 + 65537);
         },
         lz4},
    };
    for (const auto& c : cases) {
        Compressed table;
        uint64_t budget = kBudget;
        // The untouched table has to parse first, so the later refusal can only come from the
        // change. The next parse copies the edited table and payload into nca afresh.
        ASSERT_TRUE(table.parse(budget)) << c.name;
        c.change(table);
        EXPECT_EQ(table.error(), c.error) << c.name;
    }
    Compressed deep;
    // A root node has room for (16384 - 16) / 8 = 2046 buckets of 682 entries, or 1395372 entries;
    // one more would need another level. The larger budget keeps a memory refusal from taking the
    // place of the depth error.
    store_u32le(deep.info.data() + 24, 2046 * 682 + 1);
    EXPECT_EQ(deep.error(256 * kMiB),
              invalid_input_error("unsupported NCA compression tree depth"));
    // An LZ4 run of exactly 65,536 bytes is within bounds.
    Compressed edge;
    store_u64le(edge.table.data() + 8, 150 + 65536);
    store_u64le(edge.table.data() + 16384 + 8, 150 + 65536);
    uint64_t budget = kBudget;
    // Only the parse is checked: the block still decodes to 300 bytes, so this view is not read.
    EXPECT_TRUE(edge.parse(budget));
}

TEST(ParseCompressionTable, BudgetAndCancellation) {
    Compressed c;
    const uint64_t charge = 3 * 48 + 196608;
    // The parse needs twice its charge to be available but deducts it once. With 393504 bytes it
    // succeeds and leaves 196752; with 393502 it is refused.
    EXPECT_EQ(c.error(2 * charge - 2),
              resource_limit_error("NCA compression index exceeds memory budget"));
    uint64_t exact = 2 * charge;
    ASSERT_TRUE(c.parse(exact));
    EXPECT_EQ(exact, charge);

    CancelToken cancel = new_cancel_token();
    set_cancelled(cancel);
    uint64_t budget = kBudget;
    auto got = c.parse(budget, cancel);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), cancelled_error("NCA compression read cancelled"));
    // A cancelled parse gives back an untouched budget.
    EXPECT_EQ(budget, kBudget);
}

}  // namespace
}  // namespace ordwick
