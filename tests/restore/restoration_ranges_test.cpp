// Restoration ranges: the LEB128 delta lists, the sweep that makes ranges
// disjoint, the piece plan of a window, and the recording of a compressed
// RomFS whose pieces must give back the stored bytes.
#include "restore/restoration_ranges.h"

#include <gtest/gtest.h>

#include "fixture/console_builder.h"
#include "restore/compressed_ranges.h"
#include "restore/lz4_encoder.h"
#include "writer_error_print.h"

namespace ordwick {
namespace {

RestorationRange plain(uint64_t start, uint64_t length, uint64_t file_offset,
                       std::string path = "f") {
    return plain_range(std::move(path), 7, start, length, file_offset);
}

TEST(RestorationRanges, DeltaTriplesAreLeb128) {
    Lz4LiteralList list;
    // The return value is the number of bytes added. 300 is 2 * 128 + 44, so it is stored low
    // group first as 0x2C with the continuation bit, 0xAC, and then 0x02; the two zeros take a
    // byte each, which gives 4.
    EXPECT_EQ(push_range_delta(list, 0, 0, 300), 4u);
    EXPECT_EQ(list.deltas, (Bytes{0x00, 0x00, 0xAC, 0x02}));
    EXPECT_EQ(push_range_delta(list, 400, 1000, 5), 5u);
    EXPECT_EQ(list.deltas, (Bytes{0x00, 0x00, 0xAC, 0x02, 0x90, 0x03, 0xE8, 0x07, 0x05}));
    size_t cursor = 0;
    std::vector<uint32_t> values;
    while (cursor < list.deltas.size())
        values.push_back(read_leb128(list.deltas, cursor));
    EXPECT_EQ(values, (std::vector<uint32_t>{0, 0, 300, 400, 1000, 5}));
}

TEST(RestorationRanges, FindRangeEndCountsRangesEndingAtOrBefore) {
    const std::vector<RestorationRange> ranges = {plain(0, 10, 0), plain(10, 10, 0)};
    EXPECT_EQ(find_range_end(ranges, 0), 0u);
    // Range ends are exclusive: the first range covers 0 to 9, so position 10 already lies past
    // it, while 19 is still inside the second.
    EXPECT_EQ(find_range_end(ranges, 10), 1u);
    EXPECT_EQ(find_range_end(ranges, 19), 1u);
    EXPECT_EQ(find_range_end(ranges, 20), 2u);
}

TEST(RestorationRanges, SweepKeepsTheFurthestReachingRange) {
    std::vector<RestorationRange> ranges = {plain(50, 250, 1000), plain(10, 10, 0),
                                            plain(0, 100, 0)};
    // The input is out of order on purpose. The range at 10 lies wholly within 0 to 100 and
    // disappears. The one from 50 to 300 loses its first 50 bytes, so it starts at 100 with length
    // 200, and its file offset moves along from 1000 to 1050.
    normalise_restoration_ranges(ranges);
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], plain(0, 100, 0));
    EXPECT_EQ(ranges[1], plain(100, 200, 1050));

    // A digest range trimmed 40 bytes into its first digest.
    RestorationRange digests = plain(8, 96, 4096);
    digests.hash_block_size = 512;
    std::vector<RestorationRange> mixed = {digests, plain(0, 48, 0)};
    // The plain range ends at 48, which cuts 48 - 8 = 40 bytes off the digests. That is one whole
    // digest of 32 bytes plus 8: the file offset advances by one hashed block of 512, not by 40,
    // and the remaining 8 become the skip. The length falls from 96 to 56.
    normalise_restoration_ranges(mixed);
    ASSERT_EQ(mixed.size(), 2u);
    EXPECT_EQ(mixed[1].start, 48u);
    EXPECT_EQ(mixed[1].length, 56u);
    EXPECT_EQ(mixed[1].hash_skip, 8);
    EXPECT_EQ(mixed[1].file_offset, 4096u + 512u);

    // Disjoint ranges with a gap stay as they are.
    std::vector<RestorationRange> gap = {plain(100, 10, 0), plain(0, 10, 0)};
    normalise_restoration_ranges(gap);
    EXPECT_EQ(gap, (std::vector<RestorationRange>{plain(0, 10, 0), plain(100, 10, 0)}));
}

TEST(RestorationRanges, PiecePlanCoversTheWindowOnce) {
    const std::vector<RestorationRange> none;
    auto untouched = decode_restoration_ranges(none, 100, 50);
    ASSERT_EQ(untouched.size(), 1u);
    EXPECT_EQ(untouched[0].kind, RangePiece::Kind::Literal);
    EXPECT_EQ(untouched[0].offset, 0u);
    EXPECT_EQ(untouched[0].length, 50u);

    RestorationRange digests = plain(40, 64, 0, "h");
    digests.hash_block_size = 1024;
    const std::vector<RestorationRange> ranges = {plain(10, 20, 500), digests};
    // The plan is literal 0 to 10, file 10 to 30, literal 30 to 40, digests 40 to 104 and literal
    // 104 to 120. A literal's offset counts from the start of the window, whereas the other kinds
    // give an offset in the file.
    auto pieces = decode_restoration_ranges(ranges, 0, 120);
    ASSERT_EQ(pieces.size(), 5u);
    EXPECT_EQ(pieces[0].kind, RangePiece::Kind::Literal);
    EXPECT_EQ(pieces[0].length, 10u);
    EXPECT_EQ(pieces[1].kind, RangePiece::Kind::FileRange);
    EXPECT_EQ(pieces[1].offset, 500u);
    EXPECT_EQ(pieces[2].kind, RangePiece::Kind::Literal);
    EXPECT_EQ(pieces[2].offset, 30u);
    EXPECT_EQ(pieces[3].kind, RangePiece::Kind::DerivedHash);
    EXPECT_EQ(pieces[3].length, 64u);
    EXPECT_EQ(pieces[4].kind, RangePiece::Kind::Literal);
    EXPECT_EQ(pieces[4].offset, 104u);
    // A window starting 40 bytes into the digests: one block further, skip 8.
    auto inside = decode_restoration_ranges(ranges, 80, 10);
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(inside[0].offset, 1024u);
    EXPECT_EQ(inside[0].skip, 8);
    uint64_t total = 0;
    for (const RangePiece& p : pieces)
        total += p.length;
    EXPECT_EQ(total, 120u);
}

TEST(RestorationRanges, WindowInsideLiteralRunsStartsWithTheGap) {
    RestorationRange runs = plain(1000, 300, 50, "l");
    auto list = std::make_shared<Lz4LiteralList>();
    list->base = 1000;
    push_range_delta(*list, 0, 0, 10);
    // This run covers 1100 to 1120 of the section and comes from file offset 50 + 120 = 170. The
    // window from 1050 to 1130 therefore holds a gap of 50 bytes, the run of 20 and a gap of 10.
    // The gaps inside the range have no source in the file and must come out as literals.
    push_range_delta(*list, 100, 120, 20);
    runs.lz4_literals = list;
    auto pieces = decode_restoration_ranges({runs}, 1050, 80);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].kind, RangePiece::Kind::Literal);
    EXPECT_EQ(pieces[0].length, 50u);
    EXPECT_EQ(pieces[1].kind, RangePiece::Kind::FileRange);
    EXPECT_EQ(pieces[1].offset, 50u + 120u);
    EXPECT_EQ(pieces[1].length, 20u);
    EXPECT_EQ(pieces[2].kind, RangePiece::Kind::Literal);
    EXPECT_EQ(pieces[2].offset, 70u);
    EXPECT_EQ(pieces[2].length, 10u);
}

// A compressed RomFS image in memory: a stored entry, a block the encoder
// reproduces, a literal-only block it does not, and zeros.
struct CompressedImage {
    static constexpr uint64_t kDataOffset = 0x40;
    // The three parts match the entries below: 1,000 bytes for the stored one, 4,000 repetitive
    // bytes for the encoder and 3,000 for the literal-only block.
    Bytes file = [] {
        Bytes out = fixture::pattern_bytes(1000, 3);
        Bytes repeated;
        for (int i = 0; i < 40; ++i)
            repeated.insert(repeated.end(), out.begin(), out.begin() + 100);
        // The repeats are gathered in a vector of their own first, because inserting a vector's
        // own range into itself is undefined.
        out.insert(out.end(), repeated.begin(), repeated.end());  // 5,000 bytes
        Bytes tail;  // compressible, but stored as literals only
        for (int i = 0; i < 30; ++i)
            tail.insert(tail.end(), out.begin() + 200, out.begin() + 300);
        out.insert(out.end(), tail.begin(), tail.end());  // 8,000 bytes
        return out;
    }();
    Bytes section;  // what the plain section reader presents
    std::vector<CompressionEntry> entries;
    Bytes reproduced;
    Bytes literal;

    CompressedImage() {
        const ByteSpan f(file);
        // The hash log of 13 used here is the one the recording has to find again; the test checks
        // it in the context's hash_logs.
        reproduced = lz4_compress_deterministic(f.subspan(1000, 4000), 13).value();
        literal = fixture::lz4_literal_block(f.subspan(5000, 3000));
        section.assign(kDataOffset, 0xEE);
        // Returns where the bytes begin, counted from kDataOffset as the entries need it, and then
        // pads the section to 16 bytes. The stored entry ends at 64 + 1000 = 1064, padded to 1072,
        // so the next one gets offset 1072 - 64 = 1008.
        auto append = [&](ByteSpan bytes) {
            const uint64_t at = section.size() - kDataOffset;
            section.insert(section.end(), bytes.begin(), bytes.end());
            section.resize((section.size() + 15) / 16 * 16, 0);
            return at;
        };
        entries.push_back({0, append(f.subspan(0, 1000)), 0, kCompressionStored});
        entries.push_back(
            {1000, append(reproduced), static_cast<uint32_t>(reproduced.size()), kCompressionLz4});
        entries.push_back(
            {5000, append(literal), static_cast<uint32_t>(literal.size()), kCompressionLz4});
        // Zeros take no bytes in the section. The entry runs from the end of the file at 8000 to
        // the end given to record_compressed_section, 8192.
        entries.push_back({8000, 0, 0, kCompressionZeros});
    }
};

// The bytes of [start, start + length) of the section rebuilt from the pieces.
Bytes rebuild(const std::vector<RestorationRange>& ranges, const Bytes& section, const Bytes& file,
              uint64_t start, uint64_t length) {
    Bytes out;
    for (const RangePiece& p : decode_restoration_ranges(ranges, start, length)) {
        switch (p.kind) {
            case RangePiece::Kind::Literal:
                // Literals are copied from the section under test itself, so only the other kinds
                // prove anything about the recorded ranges.
                out.insert(out.end(), section.begin() + static_cast<ptrdiff_t>(start + p.offset),
                           section.begin() + static_cast<ptrdiff_t>(start + p.offset + p.length));
                break;
            case RangePiece::Kind::FileRange:
                out.insert(out.end(), file.begin() + static_cast<ptrdiff_t>(p.offset),
                           file.begin() + static_cast<ptrdiff_t>(p.offset + p.length));
                break;
            case RangePiece::Kind::DerivedLz4: {
                Bytes encoded = lz4_compress_deterministic(
                                    ByteSpan(file).subspan(p.offset, p.source_length), p.hash_log)
                                    .value();
                // The piece is a slice of the encoding, so the encoder has to reproduce the
                // recorded length before the offsets into it mean anything.
                EXPECT_EQ(encoded.size(), p.encoded_length);
                out.insert(out.end(), encoded.begin() + p.encoded_offset,
                           encoded.begin() + p.encoded_offset + static_cast<ptrdiff_t>(p.length));
                break;
            }
            case RangePiece::Kind::DerivedHash:
                // Such a piece would add nothing to the output and leave it short, so it is
                // reported here by name.
                ADD_FAILURE() << "no digests in this image";
        }
    }
    return out;
}

TEST(CompressedRanges, RecordedPiecesGiveBackTheStoredBytes) {
    CompressedImage image;
    BktrSectionReader section(std::make_unique<MemorySeekableSource>(ByteSpan(image.section)), 0,
                              std::nullopt, {}, image.section.size());
    std::vector<RestorationRange> out;
    const RecordedFiles recorded;
    const WriterOptions options;
    CompressedRangeContext context;
    context.files = {RomfsEntry{RomfsEntry::Kind::File, "data.bin", 0, image.file.size()}};
    context.options = &options;
    context.out = &out;
    context.nca_index = 7;
    context.recorded = &recorded;
    context.limit = 64 * kMiB;
    ASSERT_TRUE(record_compressed_section(context, section, CompressedImage::kDataOffset,
                                          image.entries, 8192));
    size_t pieces = 0, literal_lists = 0;
    for (RestorationRange& r : out) {
        EXPECT_EQ(r.path, "romfs/data.bin");
        pieces += r.lz4_piece != nullptr;
        literal_lists += r.lz4_literals != nullptr;
    }
    // These counts are needed beside the comparison below: with nothing recorded, the whole
    // section would be rebuilt from literals and still match. The repetitive block must become a
    // re-encoded piece and the literal-only block a list of runs.
    EXPECT_EQ(pieces, 1u);
    EXPECT_EQ(literal_lists, 1u);
    EXPECT_EQ(context.hash_logs, (std::vector<uint8_t>{13}));
    // The sweep comes before the rebuild, since the piece plan works on ordered, disjoint ranges.
    normalise_restoration_ranges(out);
    const Bytes rebuilt = rebuild(out, image.section, image.file, 0, image.section.size());
    EXPECT_EQ(rebuilt, image.section);

    // Every block held in a file that is already recorded is passed over.
    const RecordedFiles all = {7};
    std::vector<RestorationRange> skipped;
    CompressedRangeContext again = context;
    again.out = &skipped;
    again.recorded = &all;
    ASSERT_TRUE(record_compressed_section(again, section, CompressedImage::kDataOffset,
                                          image.entries, 8192));
    EXPECT_TRUE(skipped.empty());

    // A tiny budget is refused.
    std::vector<RestorationRange> tight;
    CompressedRangeContext small = context;
    small.out = &tight;
    small.limit = 10;
    // The copied context may carry the memory counted by the first run. Starting again from 0
    // makes the limit of 10 bytes the sole cause of the refusal.
    small.memory = 0;
    auto refused = record_compressed_section(small, section, CompressedImage::kDataOffset,
                                             image.entries, 8192);
    EXPECT_EQ(refused.error(),
              resource_limit_error("compressed restoration ranges exceed memory budget"));
}

}  // namespace
}  // namespace ordwick
