// Randomized damage of a written archive through open_archive and content
// verification: with fixed seeds, every forged archive is refused with a clear
// error or opens consistently, and no read leaves its buffer or section.
#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "reader/archive_index.h"
#include "reader/archive_queries.h"
#include "reader/content_verification.h"
#include "reader/reader_fixture.h"

namespace ordwick {
namespace {

using namespace reader_testing;
using namespace header_slot_offset;

constexpr uint64_t kInterestingValues[] = {0,
                                           1,
                                           2,
                                           7,
                                           8,
                                           15,
                                           16,
                                           17,
                                           0x7F,
                                           0x80,
                                           0xFF,
                                           0x100,
                                           0xFFFF,
                                           0x10000,
                                           0x100000,
                                           0x7FFFFFFF,
                                           0x80000000,
                                           0xFFFFFFFE,
                                           0xFFFFFFFF,
                                           0x100000000,
                                           0x7FFFFFFFFFFFFFFF,
                                           0xFFFFFFFFFFFFFFF0,
                                           0xFFFFFFFFFFFFFFFF};

// Opens the bytes; when they open, also walks every snapshot listing and
// verifies the content, so that decoded records are used as well.
Result<VerifySummary> open_and_use(const Bytes& bytes, const WriterOptions& options) {
    MemoryArchiveSource source(bytes);
    WriterMemory memory = WriterMemory::for_options(options);
    const ArchiveIndex index = OW_TRY(open_archive(source, 0, options, memory));
    for (const SnapshotRow& row : index.snapshots)
        OW_TRY(snapshot_listing(index, row.root_directory, memory));
    return verify_archive_contents(source, index, options);
}

void expect_clear_refusal(const Result<VerifySummary>& result) {
    if (result)
        return;
    EXPECT_FALSE(result.error().message.empty());
    const WriterErrorKind kind = result.error().kind;
    EXPECT_TRUE(kind == WriterErrorKind::Integrity || kind == WriterErrorKind::ResourceLimit ||
                kind == WriterErrorKind::Io)
        << result.error().message;
}

// Overwrites a little-endian field of `width` bytes at `at` (clipped to the buffer).
void put_field(Bytes& bytes, uint64_t at, unsigned width, uint64_t value) {
    for (unsigned i = 0; i < width && at + i < bytes.size(); ++i)
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void mutate(Bytes& bytes, uint64_t from, uint64_t to, std::mt19937_64& random) {
    const uint64_t at = from + random() % (to - from);
    switch (random() % 4) {
        case 0:
            bytes[at] ^= static_cast<uint8_t>(1u << (random() % 8));
            break;
        case 1:
            bytes[at] = static_cast<uint8_t>(random());
            break;
        default: {
            static constexpr unsigned kWidths[] = {2, 4, 8};
            const unsigned width = kWidths[random() % 3];
            const uint64_t aligned = at / width * width;
            uint64_t value = kInterestingValues[random() % std::size(kInterestingValues)];
            if (random() % 3 == 0) {
                // Near the field's current value: off by one either way.
                uint64_t current = 0;
                for (unsigned i = 0; i < width && aligned + i < bytes.size(); ++i)
                    current |= uint64_t{bytes[aligned + i]} << (8 * i);
                value = current + (random() % 2 ? 1 : -1);
            }
            put_field(bytes, std::max(aligned, from), width, value);
            break;
        }
    }
}

// The byte ranges of the metadata tables (Media header and descriptors,
// Catalog, Manifest, block index, integrity table); the Media payloads are
// left out, since damage there only shows when they are verified.
std::vector<std::pair<uint64_t, uint64_t>> table_ranges(const Bytes& a) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    auto add = [&](uint64_t offset, uint64_t size) {
        if (size != 0)
            ranges.emplace_back(offset, offset + size);
    };
    const uint64_t media = slot_u64(a, media_offset);
    if (slot_u64(a, media_size) != 0)
        add(media, 32 + 64 * uint64_t{load_u32le(a.data() + media + 16)});
    add(slot_u64(a, catalog_offset), slot_u64(a, catalog_size));
    add(slot_u64(a, manifest_offset), slot_u64(a, manifest_size));
    add(slot_u64(a, block_index_offset), slot_u64(a, block_count) * kBlockIndexEntrySize);
    add(slot_u64(a, integrity_offset), slot_u64(a, integrity_size));
    return ranges;
}

// Damage of the metadata tables, resealed so that the digests hold and every
// decoder behind them sees the damage.
TEST(OpenArchiveMutation, ResealedTableDamage) {
    const Bytes& original = rich_archive();
    const auto ranges = table_ranges(original);
    ASSERT_EQ(ranges.size(), 5u);
    const WriterOptions options = quick_options();
    for (uint64_t seed = 1; seed <= 500; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937_64 random(seed);
        Bytes bytes = original;
        const unsigned edits = 1 + static_cast<unsigned>(random() % 3);
        for (unsigned i = 0; i < edits; ++i) {
            const auto& [from, to] = ranges[random() % ranges.size()];
            mutate(bytes, from, to, random);
        }
        reseal(bytes);
        expect_clear_refusal(open_and_use(bytes, options));
    }
}

// Damage of the header slots (resealed CRC or not) and of the section sizes
// and offsets they name; truncated files.
TEST(OpenArchiveMutation, HeaderDamageAndTruncation) {
    const Bytes& original = rich_archive();
    const WriterOptions options = quick_options();
    for (uint64_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937_64 random(seed);
        Bytes bytes = original;
        mutate(bytes, 0, kHeaderSlotSize, random);
        if (random() % 4 != 0)
            reseal_crc(bytes, 0);
        if (random() % 2 == 0)
            std::copy_n(bytes.begin(), kHeaderSlotSize, bytes.begin() + kHeaderPageSize);
        expect_clear_refusal(open_and_use(bytes, options));
    }
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937_64 random(seed);
        Bytes bytes = original;
        bytes.resize(random() % original.size());
        expect_clear_refusal(open_and_use(bytes, options));
    }
}

// A changed byte inside any block payload opens (payloads are not read when
// opening) but never verifies.
TEST(OpenArchiveMutation, PayloadDamageFailsVerification) {
    const Bytes& original = rich_archive();
    const WriterOptions options = quick_options();
    MemoryArchiveSource source(original);
    WriterMemory memory = WriterMemory::for_options(options);
    auto index = open_archive(source, 0, options, memory);
    ASSERT_TRUE(index.has_value()) << index.error().message;
    ASSERT_FALSE(index->blocks.empty());
    std::mt19937_64 random(7);
    for (int round = 0; round < 60; ++round) {
        const StoredBlockRecord& block = index->blocks[random() % index->blocks.size()];
        Bytes bytes = original;
        bytes[block.payload.offset + random() % block.payload.length] ^=
            static_cast<uint8_t>(1u << (random() % 8));
        auto result = open_and_use(bytes, options);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, WriterErrorKind::Integrity) << result.error().message;
    }
}

}  // namespace
}  // namespace ordwick
