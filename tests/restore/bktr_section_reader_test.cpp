// Tests of the section readers: plain windows, BKTR runs from patch and base,
// seeking, and locating the stored bytes of a virtual offset.
#include "restore/bktr_section_reader.h"

#include <gtest/gtest.h>

#include "writer_error_print.h"

#include <string>
#include <vector>

namespace ordwick {
namespace {

// Steps of 7 modulo 256 repeat after 256 bytes, so a read from a slightly wrong offset gives
// different bytes. The add value tells two buffers apart at the same offset.
Bytes numbered(size_t size, uint8_t add) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(i * 7 + add);
    return out;
}

// The source views the vector without copying it, so the vector must outlive the reader built on
// it.
std::unique_ptr<SeekableSource> memory(const Bytes& bytes) {
    return std::make_unique<MemorySeekableSource>(ByteSpan(bytes));
}

// A read that succeeds gives an empty string, which then fails the comparison with the expected
// text.
std::string read_error(BktrSectionReader& reader, size_t length) {
    Bytes buffer(length);
    auto got = reader.read(buffer);
    return got ? std::string() : got.error().text;
}

// Patch section at 0x100 of the patch file, base section at 0x40 of the base
// file; 40 virtual bytes in runs [0,10) patch@0, [10,25) base@5, [25,40) patch@30.
struct Fixture {
    Bytes patch = numbered(0x200, 1);
    Bytes base = numbered(0x100, 100);
    std::vector<RelocationEntry> runs = {{0, 0, true}, {10, 5, false}, {25, 30, true}};

    // The sources view this fixture's vectors, so it must outlive the reader. 7 is the base's file
    // index, which the location tests expect back.
    BktrSectionReader reader(bool with_base = true) const {
        std::optional<BktrBase> b;
        if (with_base)
            b = BktrBase{memory(base), 7, 0x40};
        return BktrSectionReader(memory(patch), 0x100, std::move(b), runs, 40);
    }
    // The virtual bytes the runs describe.
    Bytes expected() const {
        // Put together by hand from the two buffers, without the reader: 10 + 15 + 15 = 40 bytes.
        Bytes out;
        auto take = [&](const Bytes& from, uint64_t at, uint64_t n) {
            out.insert(out.end(), from.begin() + at, from.begin() + at + n);
        };
        take(patch, 0x100 + 0, 10);
        take(base, 0x40 + 5, 15);
        take(patch, 0x100 + 30, 15);
        return out;
    }
};

TEST(BktrSectionReader, EmptyWindowReadsNothingAndSeeksOnlyToZero) {
    Bytes none;
    auto reader = BktrSectionReader::window(memory(none), 0, 0);
    Bytes buffer(8);
    EXPECT_EQ(reader.read(buffer).value(), 0u);
    EXPECT_EQ(reader.seek(SeekFrom::start(0)).value(), 0u);
    auto beyond = reader.seek(SeekFrom::start(1));
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().text, "section seek out of bounds");
}

TEST(BktrSectionReader, PlainWindowReadsItsSliceAndEndsAtItsSize) {
    Bytes file = numbered(100, 3);
    auto reader = BktrSectionReader::window(memory(file), 20, 30);
    Bytes buffer(64);
    // The file has 50 more bytes behind the window; the read must stop at the window's 30, not at
    // the end of the file or buffer.
    ASSERT_EQ(reader.read(buffer).value(), 30u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 30, file.begin() + 20));
    EXPECT_EQ(reader.read(buffer).value(), 0u);
    EXPECT_EQ(reader.read(MutableByteSpan()).value(), 0u);
}

TEST(BktrSectionReader, BorrowedWindowLeavesTheReaderToItsOwner) {
    Bytes file = numbered(64, 9);
    MemorySeekableSource inner{ByteSpan(file)};
    {
        // Built on a reference instead of a unique_ptr, so the end of this scope must leave inner
        // usable.
        BktrSectionReader reader(inner, 8, 8);
        Bytes buffer(8);
        ASSERT_EQ(reader.read(buffer).value(), 8u);
        EXPECT_EQ(buffer[0], file[8]);
    }
    Bytes again(4);
    // The window shares the position of inner and has moved it, so it is set again before reading.
    ASSERT_TRUE(inner.seek(SeekFrom::start(0)));
    EXPECT_EQ(inner.read(again).value(), 4u);
}

TEST(BktrSectionReader, ReadsStopAtRunBoundariesAndAssembleTheVirtualSection) {
    Fixture f;
    auto reader = f.reader();
    ASSERT_TRUE(reader.seek(SeekFrom::start(7)));
    Bytes buffer(64);
    // 3 bytes before the end of the first run.
    ASSERT_EQ(reader.read(buffer).value(), 3u);
    EXPECT_EQ(buffer[0], f.patch[0x100 + 7]);
    // The next read goes on in the base at 0x45 and stops after the 15 bytes of that run, although
    // the buffer has room for the last run too.
    ASSERT_EQ(reader.read(buffer).value(), 15u);
    EXPECT_EQ(buffer[0], f.base[0x40 + 5]);

    ASSERT_TRUE(reader.seek(SeekFrom::start(0)));
    Bytes all;
    while (true) {
        size_t n = reader.read(buffer).value();
        if (n == 0)
            break;
        all.insert(all.end(), buffer.begin(), buffer.begin() + n);
    }
    EXPECT_EQ(all, f.expected());
}

TEST(BktrSectionReader, PatchOnlyRunsNeedNoBaseUntilABaseRunIsRead) {
    Fixture f;
    // The missing base is no error at construction, as patch runs can be read without it. The
    // failed read stays at 10, and seeking past the base run to 25 makes the reader usable again.
    auto reader = f.reader(false);
    Bytes buffer(10);
    EXPECT_EQ(reader.read(buffer).value(), 10u);
    EXPECT_EQ(read_error(reader, 4), "BKTR base is absent");
    EXPECT_EQ(reader.position(), 10u);
    ASSERT_TRUE(reader.seek(SeekFrom::start(25)));
    EXPECT_EQ(reader.read(buffer).value(), 10u);
}

TEST(BktrSectionReader, ShortInnerReaderIsATruncation) {
    Bytes file = numbered(16, 0);
    // The window claims 16 bytes from offset 8, but the file ends after 8 of them. The read fails
    // instead of returning 8, and the position does not move.
    auto reader = BktrSectionReader::window(memory(file), 8, 16);
    EXPECT_EQ(read_error(reader, 16), "failed to fill whole buffer");
    EXPECT_EQ(reader.position(), 0u);
}

TEST(BktrSectionReader, SeekOriginsAndBounds) {
    Fixture f;
    auto reader = f.reader();
    struct Case {
        SeekFrom target;
        std::optional<uint64_t> result;
    };
    // The section is 40 bytes long and 40 itself is a legal target. An empty result means the seek
    // must be refused; INT64_MAX checks that a huge step is not wrapped around into range.
    const Case cases[] = {
        {SeekFrom::start(40), 40},
        {SeekFrom::start(41), std::nullopt},
        {SeekFrom::end(0), 40},
        {SeekFrom::end(-40), 0},
        {SeekFrom::end(-41), std::nullopt},
        {SeekFrom::end(1), std::nullopt},
        {SeekFrom::current(5), 5},
        {SeekFrom::current(-6), std::nullopt},
        {SeekFrom::current(INT64_MAX), std::nullopt},
    };
    for (const auto& c : cases) {
        // Relative targets count from here, and a refused seek is recognised by the position still
        // being 0.
        ASSERT_TRUE(reader.seek(SeekFrom::start(0)));
        auto got = reader.seek(c.target);
        if (c.result) {
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(*got, *c.result);
            EXPECT_EQ(reader.position(), *c.result);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text, "section seek out of bounds");
            EXPECT_EQ(reader.position(), 0u);
        }
    }
    ASSERT_TRUE(reader.seek(SeekFrom::end(0)));
    Bytes buffer(4);
    EXPECT_EQ(reader.read(buffer).value(), 0u);
}

TEST(FindBktrBase, LocatesPatchAndBaseBytes) {
    Fixture f;
    auto reader = f.reader();
    // A location is the offset in the stored file, the index of that file, and the virtual offset
    // where the run ends. The argument 3 is the patch's file index.
    EXPECT_EQ(find_bktr_base(reader, 3, 0).value(), (BktrLocation{0x100, 3, 10}));
    EXPECT_EQ(find_bktr_base(reader, 3, 10).value(), (BktrLocation{0x40 + 5, 7, 25}));
    // Two bytes into the base run: 0x40 + 5 + 2, while the end stays 25.
    EXPECT_EQ(find_bktr_base(reader, 3, 12).value(), (BktrLocation{0x40 + 7, 7, 25}));
    EXPECT_EQ(find_bktr_base(reader, 3, 25).value(), (BktrLocation{0x100 + 30, 3, 40}));
    EXPECT_EQ(find_bktr_base(reader, 3, 39).value(), (BktrLocation{0x100 + 44, 3, 40}));
}

TEST(FindBktrBase, PlainWindowAndMissingBase) {
    Bytes file = numbered(64, 0);
    auto plain = BktrSectionReader::window(memory(file), 16, 32);
    // Without runs the window acts as one: 16 + 31 = 47, ending at its size 32.
    EXPECT_EQ(find_bktr_base(plain, 9, 31).value(), (BktrLocation{47, 9, 32}));

    Fixture f;
    auto reader = f.reader(false);
    // Offset 9 is the last byte of the patch run and needs no base; offset 10 is the first that
    // does.
    EXPECT_TRUE(find_bktr_base(reader, 3, 9));
    auto missing = find_bktr_base(reader, 3, 10);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), integrity_error("missing BKTR base"));
}

TEST(FindBktrBase, OffsetOverflowIsAResourceLimit) {
    Bytes file;
    // The start plus 4 would wrap past 64 bits, although offset 4 is inside the window's 8 bytes.
    // The file is empty, as locating reads no data.
    auto plain = BktrSectionReader::window(memory(file), UINT64_MAX - 1, 8);
    auto got = find_bktr_base(plain, 0, 4);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), resource_limit_error("BKTR location overflow"));
}

}  // namespace
}  // namespace ordwick
