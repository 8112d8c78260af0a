// Tests of IVFC hash-tree checks: header and workspace bounds, verification of
// trees of two and three levels, and the exact error of each fault.
#include "restore/ivfc_verify.h"

#include <gtest/gtest.h>

#include "writer_error_print.h"

#include <functional>

#include "fixture/console_builder.h"
#include "restore/ivfc_verified_reader.h"
#include "restore/romfs_walk.h"

namespace ordwick {
namespace {

using fixture::build_ivfc_section;
using fixture::HashedSection;

// The reader's source gets a span over hashed.body, so hashed must stay declared before reader:
// members are initialised in declaration order, and the span has to cover the body this object
// keeps.
struct Section {
    HashedSection hashed;
    BktrSectionReader reader;

    // Takes the section by value, so a test can damage its own copy first; the initialiser of
    // reader uses the member hashed, because h has been moved from by then.
    explicit Section(HashedSection h)
        : hashed(std::move(h)),
          reader(BktrSectionReader::window(
              std::make_unique<MemorySeekableSource>(ByteSpan(hashed.body)), 0,
              hashed.body.size())) {}
};

Status verify(const HashedSection& hashed,
              const WriterOptions& options = default_writer_options()) {
    // Copies the section on each call, so a test can change the body or header and verify again
    // without an earlier reader position carrying over.
    Section s(hashed);
    return verify_ivfc_levels(s.hashed.hash_data, s.reader, options);
}

// Success gives an empty string, so a comparison with an expected message fails readably when a
// damaged tree is accepted, and error() is not called on a success.
std::string message(const Status& status) {
    return status ? std::string() : status.error().message;
}

// Descriptors are 24 bytes each, starting at header offset 16: offset, size, then the block size
// as a power of two. For i = 1 the writes go to 40, 48 and 56, and power 12 means 4096-byte
// blocks. No checks are made, so tests can store impossible values.
void set_level(NcaHashData& h, uint32_t i, uint64_t offset, uint64_t size, uint32_t power) {
    store_u64le(h.data() + 16 + 24 * i, offset);
    store_u64le(h.data() + 24 + 24 * i, size);
    store_u32le(h.data() + 32 + 24 * i, power);
}

TEST(CheckRomfsHeader, GivesTheDataLevelOrRefuses) {
    HashedSection s = build_ivfc_section(fixture::pattern_bytes(5000, 1), 12, 3);
    auto level = check_romfs_header(s.hash_data, s.body.size());
    ASSERT_TRUE(level);
    EXPECT_EQ(level->offset, s.data_offset);
    EXPECT_EQ(level->size, 5000u);

    // The data level ends at data_offset + 5000, so this section size cuts off exactly its last
    // byte.
    EXPECT_EQ(check_romfs_header(s.hash_data, s.data_offset + 4999).error(),
              integrity_error("RomFS exceeds virtual section"));
    NcaHashData h = s.hash_data;
    h[0] = 'X';
    EXPECT_EQ(check_romfs_header(h, s.body.size()).error().kind, WriterErrorKind::InvalidInput);
    // The level count sits at header offset 12. Both values lie one outside the 2 to 7 layers that
    // AcceptsWellFormedTrees builds.
    for (uint32_t count : {1u, 8u}) {
        h = s.hash_data;
        store_u32le(h.data() + 12, count);
        EXPECT_EQ(check_romfs_header(h, s.body.size()).error(),
                  integrity_error("invalid IVFC level count"));
    }
    h = s.hash_data;
    // Offset plus size wraps around to 1, which a plain sum would find inside the section; the
    // refusal shows that the bounds check allows for overflow.
    set_level(h, 1, UINT64_MAX, 2, 12);
    EXPECT_EQ(check_romfs_header(h, UINT64_MAX).error(),
              integrity_error("RomFS exceeds virtual section"));
}

TEST(CheckIvfcWorkspace, BoundsTheLargestBlockAgainstHalfTheBudget) {
    HashedSection s = build_ivfc_section(fixture::pattern_bytes(100, 1), 14, 2);
    // One 16384-byte block plus 32768 gives 49152. A budget of 98304 has exactly that as its half,
    // while 98302 halves to 49151, one byte short.
    const uint64_t need = (uint64_t{1} << 14) + 32768;
    EXPECT_TRUE(check_ivfc_workspace(s.hash_data, 2 * need));
    EXPECT_EQ(check_ivfc_workspace(s.hash_data, 2 * need - 2).error(),
              resource_limit_error("IVFC workspace exceeds remaining memory budget"));
    NcaHashData h = s.hash_data;
    // Offset 32 is the block power of level 0. An unlimited budget does not make a power of 25
    // acceptable.
    store_u32le(h.data() + 32, 25);
    EXPECT_FALSE(check_ivfc_workspace(h, UINT64_MAX));
    store_u32le(h.data() + 12, 0xFFFFFFFF);  // a level count that runs past the descriptors
    EXPECT_FALSE(check_ivfc_workspace(h, UINT64_MAX));
}

TEST(VerifyIvfcLevels, AcceptsWellFormedTrees) {
    for (uint32_t layers : {2u, 3u, 4u, 7u}) {
        // With two layers the master hash covers the data directly, so the data must fit one
        // 512-byte block: 300 bytes do. The deeper trees get 700 bytes, which take two blocks.
        HashedSection s =
            build_ivfc_section(fixture::pattern_bytes(layers == 2 ? 300 : 700, layers), 9, layers);
        EXPECT_TRUE(verify(s)) << layers << ": " << message(verify(s));
    }
    // A final data block shorter than the block size is hashed zero-padded.
    HashedSection odd = build_ivfc_section(fixture::pattern_bytes(3 * 4096 + 17, 5), 12, 3);
    EXPECT_TRUE(verify(odd)) << message(verify(odd));
}

TEST(VerifyIvfcLevels, TwoLevelsNeedASingleDataBlock) {
    HashedSection s = build_ivfc_section(fixture::pattern_bytes(512, 1), 9, 2);
    EXPECT_TRUE(verify(s));
    // Let the data level claim two blocks.
    set_level(s.hash_data, 0, s.data_offset, 1024, 9);
    // The body grows with the claimed size so that the level still lies inside the section. What
    // remains wrong is that two blocks need two digests, 64 bytes, from the master table.
    s.body.resize(s.data_offset + 1024, 0);
    EXPECT_EQ(message(verify(s)), "IVFC master table too small");
}

TEST(VerifyIvfcLevels, MismatchNamesLevelAndBlock) {
    HashedSection s = build_ivfc_section(fixture::pattern_bytes(5 * 512, 2), 9, 3);
    // Byte 1031 of the data falls in block 2, which spans 1024 to 1535. Levels count from 0 below
    // the master, so in this three-layer tree the data is level 1.
    s.body[s.data_offset + 2 * 512 + 7] ^= 1;
    EXPECT_EQ(message(verify(s)), "IVFC level 1 block 2 hash mismatch");

    HashedSection master = build_ivfc_section(fixture::pattern_bytes(600, 2), 9, 3);
    // The master hash is what level 0 is checked against, so a fault in it is reported as a
    // mismatch of level 0, block 0.
    fixture::apply_hash_fault(master, fixture::HashFault::FlipMaster, true);
    EXPECT_EQ(message(verify(master)), "IVFC level 0 block 0 hash mismatch");
}

TEST(VerifyIvfcLevels, OnlyUsedDigestsOfALargerParentAreRead) {
    HashedSection s = build_ivfc_section(fixture::pattern_bytes(3 * 512, 3), 9, 3);
    // Level 0 holds 3 digests (96 bytes); let it claim three 512-byte blocks,
    // the last two of which overlap the data level. Only block 0 is verified.
    const uint64_t level0 = load_u64le(s.hash_data.data() + 16);
    ASSERT_EQ(load_u64le(s.hash_data.data() + 24), 96u);
    set_level(s.hash_data, 0, level0, 1536, 9);
    EXPECT_TRUE(verify(s)) << message(verify(s));
    // The stored bytes of a verified block count in full, up to its size.
    s.body[level0 + 200] = 1;
    // Byte 200 lies past the 96 bytes of digests but inside the 512-byte block, so it changes the
    // block's hash although no digest is stored there.
    EXPECT_EQ(message(verify(s)), "IVFC level 0 block 0 hash mismatch");
}

TEST(VerifyIvfcLevels, StructuralRefusals) {
    const HashedSection base = build_ivfc_section(fixture::pattern_bytes(3 * 512, 3), 9, 3);
    const uint64_t l0 = load_u64le(base.hash_data.data() + 16);
    // Each case edits a copy of the header in one place and names the whole expected error, which
    // also pins down which check answers first.
    struct Case {
        const char* name;
        std::function<void(NcaHashData&)> change;
        WriterError error;
    };
    // Header offset 8 holds the master hash size and offset 32 + 24 the block power of level 1. A
    // level 0 of 64 bytes holds two digests where the three data blocks need 96 bytes.
    const Case cases[] = {
        {"master size 0", [](NcaHashData& h) { store_u32le(h.data() + 8, 0); },
         invalid_input_error("unsupported IVFC master hash size")},
        {"master size 33", [](NcaHashData& h) { store_u32le(h.data() + 8, 33); },
         invalid_input_error("unsupported IVFC master hash size")},
        {"master size 16", [](NcaHashData& h) { store_u32le(h.data() + 8, 16); },
         integrity_error("IVFC master table too small")},
        {"child power", [](NcaHashData& h) { store_u32le(h.data() + 32 + 24, 8); },
         integrity_error("invalid IVFC child block size")},
        {"parent too small", [&](NcaHashData& h) { set_level(h, 0, l0, 64, 9); },
         integrity_error("IVFC parent table too small")},
        {"level 0 power", [](NcaHashData& h) { store_u32le(h.data() + 32, 25); },
         integrity_error("invalid IVFC level bounds")},
        {"level beyond section", [&](NcaHashData& h) { set_level(h, 0, l0 + 0x100000, 96, 9); },
         integrity_error("invalid IVFC level bounds")},
        {"level count", [](NcaHashData& h) { store_u32le(h.data() + 12, 9); },
         integrity_error("invalid IVFC level count")},
    };
    for (const auto& c : cases) {
        // Starts again from the intact tree, so one case's change cannot cause the next case's
        // error.
        HashedSection s = base;
        c.change(s.hash_data);
        auto got = verify(s);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
    }
}

TEST(VerifyIvfcLevels, BudgetCancellationAndShortReads) {
    HashedSection s = build_ivfc_section(fixture::pattern_bytes(4096, 4), 14, 2);
    WriterOptions small = default_writer_options();
    // An eighth of this limit is 16383, one byte less than the tree's 16384-byte block.
    small.memory_limit = 8 * 16384 - 8;
    EXPECT_EQ(verify(s, small).error(), resource_limit_error("IVFC block exceeds memory budget"));

    WriterOptions cancelled = default_writer_options();
    // Set before the call and on an intact tree, so verification would succeed if it did not look
    // at the flag.
    set_cancelled(cancelled.cancel);
    EXPECT_EQ(verify(s, cancelled).error(), cancelled_error("archive write cancelled"));

    Section cut(s);
    // The window still claims the full body size, so the level bounds hold, but its source ends 10
    // bytes into the data level. The fault therefore shows up as a failed read, of kind Io, and
    // not as an integrity error.
    BktrSectionReader short_reader = BktrSectionReader::window(
        std::make_unique<MemorySeekableSource>(ByteSpan(cut.hashed.body).first(s.data_offset + 10)),
        0, s.body.size());
    auto got = verify_ivfc_levels(s.hash_data, short_reader, default_writer_options());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, WriterErrorKind::Io);
    EXPECT_EQ(got.error().message, "failed to fill whole buffer");
}

TEST(VerifyIvfcLevels, VerifiedRomfsSectionIsWalkedAndReadThroughTheSectionReader) {
    const std::vector<fixture::RomfsFile> files = {
        {"data/bgm.bin", fixture::pattern_bytes(9000, 7)},
        {"main.dat", fixture::pattern_bytes(300, 8)}};
    Section s(build_ivfc_section(fixture::build_romfs(files), 12, 3));
    auto level = check_romfs_header(s.hashed.hash_data, s.reader.size());
    ASSERT_TRUE(level);
    ASSERT_TRUE(check_ivfc_workspace(s.hashed.hash_data, 64 * kMiB));
    ASSERT_TRUE(verify_ivfc_levels(s.hashed.hash_data, s.reader, default_writer_options()));
    auto entries = walk_romfs(s.reader, s.reader.size(), level->offset, level->size, 64 * kMiB);
    ASSERT_TRUE(entries) << entries.error().message;
    // Two files give three entries, so the walk lists more than the files themselves.
    ASSERT_EQ(entries->size(), 3u);
    const RomfsEntry& bgm = (*entries)[2];
    EXPECT_EQ(bgm.path, "data/bgm.bin");
    // The entry's offset counts from the start of the section, not of the RomFS, so it goes to the
    // section reader without adding level->offset.
    ASSERT_TRUE(s.reader.seek(SeekFrom::start(bgm.offset)));
    Bytes got(bgm.size);
    ASSERT_TRUE(read_exact(s.reader, got));
    EXPECT_EQ(got, files[0].data);
}

// Gives each caller a reader with its own source and position, as reading ahead on several threads
// requires. The source is built on a span of body, so body must outlive the reader.
std::unique_ptr<BktrSectionReader> window_of(const Bytes& body) {
    return std::make_unique<BktrSectionReader>(BktrSectionReader::window(
        std::make_unique<MemorySeekableSource>(ByteSpan(body)), 0, body.size()));
}

// The verified reader hands out the section's bytes in any order of reads,
// checking each data block as it loads it, by itself or by its threads ahead;
// a damaged block fails the reads that need it and the final check, and
// leaves the other blocks readable.
TEST(IvfcVerifiedReader, ServesCheckedBytesInAnyOrderAndRefusesADamagedBlock) {
    // Makes 4708 bytes: nine full 512-byte blocks and a tenth of 100 bytes.
    const Bytes data = fixture::pattern_bytes(9 * 512 + 100, 4);
    // Pairs of read-ahead depth and thread count, from no reading ahead at all to more blocks
    // ahead than threads.
    const std::pair<size_t, size_t> settings[] = {{0, 0}, {1, 1}, {3, 1}, {3, 3}, {8, 2}};
    for (auto [depth, threads] : settings) {
        SCOPED_TRACE(std::to_string(depth) + " ahead on " + std::to_string(threads));
        HashedSection s = build_ivfc_section(data, 9, 3);
        s.body[s.data_offset + 4 * 512 + 9] ^= 1;
        const WriterOptions options = default_writer_options();
        BktrSectionReader plain = BktrSectionReader::window(
            std::make_unique<MemorySeekableSource>(ByteSpan(s.body)), 0, s.body.size());
        // Succeeds despite the damaged data block, because this step checks the hash levels above
        // the data and leaves the data blocks to the reader.
        auto plan = verify_ivfc_hash_levels(s.hash_data, plain, options);
        ASSERT_TRUE(plan) << plan.error().message;
        IvfcVerifiedReader reader(window_of(s.body), s.hash_data, *plan, options);
        std::vector<std::unique_ptr<BktrSectionReader>> ahead;
        for (size_t t = 0; t < threads; ++t)
            ahead.push_back(window_of(s.body));
        // The number of readers handed over sets the number of threads. Reading ahead may meet
        // block 4 early, yet the reads below that do not need it must still succeed.
        reader.read_ahead(std::move(ahead), depth);
        // Blocks 5.., then 0..3, then across the damaged block 4.
        for (auto [from, length] : {std::pair<uint64_t, size_t>{5 * 512 + 3, 2000},
                                    {0, 4 * 512},
                                    {2 * 512, 1000},
                                    {8 * 512, 612}}) {
            ASSERT_TRUE(reader.seek(SeekFrom::start(s.data_offset + from)));
            Bytes got(length);
            ASSERT_TRUE(read_exact(reader, got)) << from;
            EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + from)) << from;
        }
        // The 1024 bytes from here cover block 3, which is intact, and block 4, which is not; one
        // bad block is enough to refuse the whole read.
        ASSERT_TRUE(reader.seek(SeekFrom::start(s.data_offset + 3 * 512)));
        Bytes across(1024);
        auto refused = read_exact(reader, across);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text, "IVFC level 1 block 4 hash mismatch");
        // The final check still reports the damage after a read has already failed on it.
        EXPECT_EQ(message(reader.verify_rest()), "IVFC level 1 block 4 hash mismatch");
    }
}

}  // namespace
}  // namespace ordwick
