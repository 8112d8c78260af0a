// Content verification of opened archives: a sound rich archive proves every
// payload; flipped Media and file bytes, unreferenced blocks with bad CRCs and
// repeated files show the passes and their messages.
#include "reader/content_verification.h"

#include <gtest/gtest.h>

#include <functional>

#include "reader/archive_index.h"
#include "reader/reader_fixture.h"

namespace ordwick {
namespace {

using namespace write_testing;
using reader_testing::MemoryArchiveSource;
using reader_testing::quick_options;
using reader_testing::reseal;
using reader_testing::rich_archive;
using reader_testing::written_archive;

// Throws on failure because a gtest ASSERT cannot be used in a function that returns a value; an
// uncaught exception still fails the running test with the message. The source dies on return, so
// the verify helpers build a new one over the same bytes.
ArchiveIndex open_index(const Bytes& archive, const WriterOptions& options = quick_options()) {
    MemoryArchiveSource source(archive);
    WriterMemory memory = WriterMemory::for_options(options);
    auto index = open_archive(source, 0, options, memory);
    if (!index)
        throw std::runtime_error("open failed: " + index.error().message);
    return std::move(*index);
}

// Opens and verifies the same bytes. Damage put into the archive must therefore still let it open:
// otherwise open_index throws and the expected verification error is never reached.
Result<VerifySummary> verify(const Bytes& archive, const WriterOptions& options = quick_options()) {
    MemoryArchiveSource source(archive);
    return verify_archive_contents(source, open_index(archive, options), options);
}

// Takes the index apart from the bytes, so a test can damage a CRC, digest or codec in memory
// while the archive itself stays sound. No header or table has to be resealed for that.
Result<VerifySummary> verify_index(const Bytes& archive, const ArchiveIndex& index,
                                   const WriterOptions& options = quick_options()) {
    MemoryArchiveSource source(archive);
    return verify_archive_contents(source, index, options);
}

uint64_t media_bytes(const ArchiveIndex& index) {
    uint64_t total = 0;
    for (const MediaRecord& m : index.media)
        total += m.size;
    return total;
}

// Adds stored sizes, not logical ones: verified_bytes counts a block as it lies in the archive, so
// a compressed block adds its compressed length.
uint64_t stored_block_bytes(const ArchiveIndex& index) {
    uint64_t total = 0;
    for (const StoredBlockRecord& b : index.blocks)
        total += b.stored_size;
    return total;
}

TEST(VerifyArchiveContents, RichArchiveProvesEveryPayload) {
    const Bytes& archive = rich_archive();
    const ArchiveIndex index = open_index(archive);
    // Kept in a named variable because the progress counters are read through it after the run.
    WriterOptions options = quick_options();
    auto summary = verify_index(archive, index, options);
    ASSERT_TRUE(summary.has_value()) << summary.error().message;

    // Every Media payload and every block's stored bytes, each block once.
    EXPECT_EQ(summary->verified_bytes, media_bytes(index) + stored_block_bytes(index));
    // A file is either hashed or taken over from an equal one, so the two counts, and the two byte
    // totals below, must add up to the whole manifest.
    EXPECT_EQ(summary->files_verified + summary->files_reused, index.manifest.files.size());
    uint64_t file_bytes = 0;
    for (const FileRow& f : index.manifest.files)
        file_bytes += f.logical_size;
    EXPECT_EQ(summary->file_bytes_verified + summary->file_bytes_reused, file_bytes);
    // Only a lower bound: a block that several files refer to may be decoded more than once,
    // though its stored bytes enter verified_bytes a single time.
    EXPECT_GE(summary->blocks_decoded, index.blocks.size());
    // Shows that the fixture really holds Zstandard data; with RAW blocks alone the other
    // expectations could pass without any decompression.
    EXPECT_GT(summary->zstd_bytes_decoded, 0u);
    EXPECT_GT(summary->peak_window, 0u);
    EXPECT_LE(summary->peak_window, 128u);

    // The announced work is done exactly.
    EXPECT_EQ(options.progress->total.load(), verification_work_total(index));
    EXPECT_EQ(options.progress->done.load(), options.progress->total.load());
}

// With nothing to read, verification succeeds and its summary equals a default-constructed one, so
// no counter may start from anything but its default.
TEST(VerifyArchiveContents, ArchiveWithoutBlocksOrMediaGivesZeros) {
    auto summary = verify(reader_testing::empty_archive());
    ASSERT_TRUE(summary.has_value()) << summary.error().message;
    EXPECT_EQ(*summary, VerifySummary{});
}

// The absolute offset of Media record `i`'s payload in `archive`.
uint64_t media_payload_offset(const Bytes& archive, size_t i) {
    return open_index(archive).media.at(i).payload.offset;
}

TEST(VerifyArchiveContents, FlippedMediaByteIsCaught) {
    Bytes archive = rich_archive();
    // The offset is looked up by opening the archive while it is still sound, before the XOR is
    // applied. Flipping a bit changes the byte whatever its value, which storing a constant would
    // not guarantee.
    archive[media_payload_offset(archive, 0) + 5] ^= 0x01;
    auto summary = verify(archive);
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error().kind, WriterErrorKind::Integrity);
    EXPECT_EQ(summary.error().message, "source Media payload SHA-256 mismatch");
}

// The first RAW block of the archive and its id.
std::pair<uint32_t, StoredBlockRecord> first_raw_block(const Bytes& archive) {
    const ArchiveIndex index = open_index(archive);
    for (uint32_t id = 0; id < index.blocks.size(); ++id) {
        // The size limit keeps the callers' flip at payload offset 100 inside the block: that is
        // the 101st byte, so at least 101 are needed. In a RAW block the stored bytes are the
        // logical ones, so the flip is a change to file data.
        if (index.blocks[id].codec == BlockCodec::Raw && index.blocks[id].logical_size > 100)
            return {id, index.blocks[id]};
    }
    // Fails loudly if the fixture no longer has such a block, instead of handing back an id that
    // would aim the damage at unrelated bytes.
    throw std::runtime_error("no RAW block");
}

TEST(VerifyArchiveContents, FlippedFileByteFailsTheBlockCrc) {
    Bytes archive = rich_archive();
    // The flip spoils both the block CRC and the digest of the file using it. The expected message
    // shows that the CRC is the check that reports first.
    archive[first_raw_block(archive).second.payload.offset + 100] ^= 0x80;
    auto summary = verify(archive);
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error().kind, WriterErrorKind::Integrity);
    EXPECT_EQ(summary.error().message, "source block CRC-32C mismatch");
}

TEST(VerifyArchiveContents, FlippedFileByteWithMatchingCrcFailsTheFileDigest) {
    Bytes archive = rich_archive();
    // The record is copied out before the damage, so the offsets used below come from the sound
    // archive.
    const auto [id, block] = first_raw_block(archive);
    archive[block.payload.offset + 100] ^= 0x80;
    // Make the block's first granule CRC agree with the damaged bytes.
    const uint64_t granule_bytes = std::min<uint64_t>(block.logical_size, 16384);
    // Byte 100 lies in the first granule, so a single CRC has to be recomputed. A block of 40000
    // bytes is summed over its first 16384, one of 5000 bytes over all 5000.
    const uint32_t crc = crc32c(ByteSpan(archive.data() + block.payload.offset, granule_bytes));
    // Both table positions are read from the header slot at the very start of the archive, since
    // the slot offsets are used directly as archive offsets.
    const uint64_t index_offset = load_u64le(&archive[header_slot_offset::block_index_offset]);
    const uint64_t integrity = load_u64le(&archive[header_slot_offset::integrity_offset]);
    // Index entries are 24 bytes long, and the number of the block's first CRC sits at byte 20 of
    // its entry. For id 2 it is read at index_offset + 68.
    const uint32_t first = load_u32le(&archive[index_offset + 24 * id + 20]);
    // CRCs are packed as 4-byte values, so CRC number 10 lies 40 bytes into the integrity table.
    store_u32le(&archive[integrity + 4 * first], crc);
    // The integrity table has just been changed, so the archive is resealed before verify opens it
    // again.
    reseal(archive);
    auto summary = verify(archive);
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error().kind, WriterErrorKind::Integrity);
    // The manifest still holds the digest of the original bytes. With the CRC made to agree, the
    // file digest is the one check left to notice the change.
    EXPECT_EQ(summary.error().message, "source logical File SHA-256 mismatch");
}

TEST(VerifyArchiveContents, UnreferencedBlocksAreDecodedAndCheckedOnce) {
    const Bytes& archive = rich_archive();
    ArchiveIndex index = open_index(archive);
    // Only the file rows go; the blocks stay in the index. They must still be checked, and as no
    // file can cause a second decoding, the count below is exact and not a lower bound.
    index.manifest.files.clear();  // no file refers to any block now
    auto summary = verify_index(archive, index);
    ASSERT_TRUE(summary.has_value()) << summary.error().message;
    EXPECT_EQ(summary->blocks_decoded, index.blocks.size());
    EXPECT_EQ(summary->verified_bytes, media_bytes(index) + stored_block_bytes(index));
    EXPECT_EQ(summary->files_verified, 0u);

    // Damages the last block, so the error appears only if the pass over unreferenced blocks runs
    // to the end. The file list is still empty here.
    index.blocks.back().integrity_crcs.front() ^= 1;
    auto bad = verify_index(archive, index);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "source block CRC-32C mismatch");
}

// One snapshot holding two equal files (two File records, one block list).
const Bytes& twin_archive() {
    // Built on the first call and shared by the tests of this process, so a test that wants damage
    // must alter its own copy or its own index.
    static const Bytes bytes = [] {
        const Bytes content = random_bytes(300 * 1024, 31);
        InputTree tree;
        tree.push_back(file_of("a.bin", content));
        tree.push_back(file_of("b.bin", content));
        return written_archive(single_snapshot_input(std::move(tree)));
    }();
    return bytes;
}

TEST(VerifyArchiveContents, RecentEqualFileIsReusedOrHashedWithoutWindow) {
    const Bytes& archive = twin_archive();
    const ArchiveIndex index = open_index(archive);
    ASSERT_EQ(index.manifest.files.size(), 2u);
    // Precondition for everything below: unless the two rows count as the same file, the second
    // could not be reused.
    ASSERT_TRUE(same_native_file(index, index.manifest.files[0], index.manifest.files[1]));
    const uint64_t refs = index.manifest.files[0].reference_count;
    const uint64_t size = index.manifest.files[0].logical_size;

    // With the default window the first file is hashed and remembered, and the second is matched
    // against it without decoding. Hence refs decodings in all, and a window that never holds more
    // than one entry.
    auto windowed = verify(archive);
    ASSERT_TRUE(windowed.has_value()) << windowed.error().message;
    EXPECT_EQ(windowed->files_verified, 1u);
    EXPECT_EQ(windowed->files_reused, 1u);
    EXPECT_EQ(windowed->file_bytes_reused, size);
    EXPECT_EQ(windowed->blocks_decoded, refs);
    EXPECT_EQ(windowed->peak_window, 1u);

    WriterOptions no_window = quick_options();
    // A window of zero entries remembers nothing, so the equal second file is hashed again in
    // full: 2 * 307200 = 614400 file bytes.
    no_window.strict_file_cache = 0;
    auto hashed = verify(archive, no_window);
    ASSERT_TRUE(hashed.has_value()) << hashed.error().message;
    EXPECT_EQ(hashed->files_verified, 2u);
    EXPECT_EQ(hashed->files_reused, 0u);
    EXPECT_EQ(hashed->file_bytes_verified, 2 * size);
    // Each reference is decoded, each block's CRCs counted once.
    EXPECT_EQ(hashed->blocks_decoded, 2 * refs);
    // Decoding blocks twice does not count their stored bytes twice, so this total does not depend
    // on the window.
    EXPECT_EQ(hashed->verified_bytes, windowed->verified_bytes);
    EXPECT_EQ(hashed->peak_window, 0u);
}

TEST(VerifyArchiveContents, FilesDifferingInTheirBlocksAreNotTheSame) {
    const Bytes& archive = twin_archive();
    ArchiveIndex index = open_index(archive);
    // A copy of the row, so each change below leaves the index's own rows intact. It is reset from
    // files[1] before the next case, which keeps each case to one difference.
    FileRow other = index.manifest.files[1];
    other.chunk_size *= 2;
    EXPECT_FALSE(same_native_file(index, index.manifest.files[0], other));
    other = index.manifest.files[1];
    other.digest[0] ^= 1;
    EXPECT_FALSE(same_native_file(index, index.manifest.files[0], other));
    // A second copy of the block list pointing one reference elsewhere.
    other = index.manifest.files[1];
    // Taken before the loop appends, so it names the first new entry. If the list held 5
    // references, the copy would start at 5.
    other.first_reference = static_cast<uint32_t>(index.manifest.block_references.size());
    // Reads the old positions through files[1], because other.first_reference already points at
    // the entries being added.
    for (uint32_t r = 0; r < index.manifest.files[1].reference_count; ++r) {
        index.manifest.block_references.push_back(
            index.manifest.block_references[index.manifest.files[1].first_reference + r]);
    }
    // The lists lie at different positions but hold the same block ids, so the comparison must go
    // by content and not by first_reference.
    EXPECT_TRUE(same_native_file(index, index.manifest.files[0], other));
    // The last entry belongs to the appended list alone, so this changes other and leaves files[0]
    // as it was.
    index.manifest.block_references.back() ^= 1;
    EXPECT_FALSE(same_native_file(index, index.manifest.files[0], other));
}

// Small files around one file of many blocks, so that files are proven side
// by side and the large one in rounds on two threads.
const Bytes& mixed_archive() {
    static const Bytes bytes = [] {
        InputTree tree;
        tree.push_back(file_of("a.bin", random_bytes(40 * 1024, 41)));
        tree.push_back(file_of("big.bin", random_bytes(6 * 1024 * 1024 + 123, 42)));
        // The lengths differ with i, from 71680 to 71685 bytes, so no two of these files are equal
        // and none can be reused in place of being proven.
        for (int i = 0; i < 6; ++i)
            tree.push_back(
                file_of("s" + std::to_string(i) + ".bin", random_bytes(70 * 1024 + i, 50 + i)));
        return written_archive(single_snapshot_input(std::move(tree)));
    }();
    return bytes;
}

// The index of the File row with the most block references.
size_t largest_file(const ArchiveIndex& index) {
    size_t largest = 0;
    // The strict comparison keeps the earliest row on a tie. The near-copy test relies on this:
    // its original and copy have equally many references, and the original must be found. An empty
    // manifest gives 0, which is then no valid row.
    for (size_t i = 0; i < index.manifest.files.size(); ++i)
        if (index.manifest.files[i].reference_count > index.manifest.files[largest].reference_count)
            largest = i;
    return largest;
}

TEST(VerifyArchiveContents, ProvesFilesSideBySideWithTheResultOfAPassInOrder) {
    const Bytes& archive = mixed_archive();
    const ArchiveIndex sound = open_index(archive);
    const size_t big = largest_file(sound);
    const FileRow& big_row = sound.manifest.files[big];
    ASSERT_GE(big_row.reference_count, 20u);
    // The combined damage below spoils file 0 and a block of the large file, so file 0 must be a
    // different file that comes earlier.
    ASSERT_GT(big, 0u);
    const uint32_t middle_block =
        sound.manifest.block_references[big_row.first_reference + big_row.reference_count / 2];

    WriterOptions one = quick_options();
    // One worker gives the reference summary that the sound runs at the other worker counts must
    // equal.
    one.workers = 1;
    auto in_order = verify_index(archive, sound, one);
    ASSERT_TRUE(in_order.has_value()) << in_order.error().message;

    // Each damage with the message a pass in order gives, at every worker count.
    struct Damage {
        const char* name;
        // Changes the index only; the archive bytes stay sound in every case.
        std::function<void(ArchiveIndex&)> apply;
        // Null means that verification must succeed.
        const char* message;
    };
    const std::vector<Damage> damages = {
        {"sound", [](ArchiveIndex&) {}, nullptr},
        {"a block CRC in the middle of the large file",
         [&](ArchiveIndex& index) { index.blocks[middle_block].integrity_crcs.front() ^= 1; },
         "source block CRC-32C mismatch"},
        {"the large file's digest",
         [&](ArchiveIndex& index) { index.manifest.files[big].digest[3] ^= 1; },
         "source logical File SHA-256 mismatch"},
        {"the first file's digest and a later block's CRC",
         [&](ArchiveIndex& index) {
             // Two faults at once. Another thread may meet the bad block CRC first, yet the digest
             // error must be reported, because file 0 comes before the large file in order.
             index.manifest.files[0].digest[0] ^= 1;
             index.blocks[middle_block].integrity_crcs.front() ^= 1;
         },
         "source logical File SHA-256 mismatch"},
    };
    for (const Damage& damage : damages) {
        for (uint8_t workers : {1, 2, 3, 4, 8}) {
            SCOPED_TRACE(std::string(damage.name) + ", workers " + std::to_string(workers));
            // Opened anew for each worker count, since the damage is an XOR: applying it twice to
            // one index would undo it.
            ArchiveIndex index = open_index(archive);
            damage.apply(index);
            WriterOptions options = quick_options();
            options.workers = workers;
            // Threads may interleave differently from run to run, so repeating gives a result that
            // depends on timing more chances to show.
            for (int repeat = 0; repeat < 3; ++repeat) {
                auto summary = verify_index(archive, index, options);
                if (!damage.message) {
                    ASSERT_TRUE(summary.has_value()) << summary.error().message;
                    // Compares the whole summary, so counters such as blocks_decoded and
                    // peak_window must not vary with the number of workers either.
                    EXPECT_EQ(*summary, *in_order);
                    continue;
                }
                ASSERT_FALSE(summary.has_value());
                EXPECT_EQ(summary.error().kind, WriterErrorKind::Integrity);
                EXPECT_EQ(summary.error().message, damage.message);
            }
        }
    }
}

// A compressible file, a few small files, and a copy of the first file with
// one chunk changed: the copy's other references are to the first file's
// blocks, at the same positions.
const Bytes& near_copy_archive() {
    static const Bytes bytes = [] {
        const Bytes original = text_bytes(2 * 1024 * 1024, 61);
        Bytes copy = original;
        const Bytes changed = text_bytes(64 * 1024, 62);
        // Overwrites bytes 327680 to 393215, the sixth 64 KiB piece. The length stays the same, so
        // the pieces after it keep their positions and can still match the original's blocks.
        std::copy(changed.begin(), changed.end(), copy.begin() + 5 * 64 * 1024);
        InputTree tree;
        tree.push_back(file_of("a.bin", original));
        for (int i = 0; i < 3; ++i)
            tree.push_back(
                file_of("s" + std::to_string(i) + ".bin", random_bytes(9000 + i, 70 + i)));
        tree.push_back(file_of("z.bin", copy));
        return written_archive(single_snapshot_input(std::move(tree)));
    }();
    return bytes;
}

TEST(VerifyArchiveContents, SharedDecodingsGiveTheResultOfAPassInOrder) {
    const Bytes& archive = near_copy_archive();
    const ArchiveIndex sound = open_index(archive);
    const size_t original = largest_file(sound);
    // Stays 0 if no other file has as many references as the original; the ASSERT_GT below then
    // fails, as 0 is greater than no index.
    size_t copy = 0;
    for (size_t i = 0; i < sound.manifest.files.size(); ++i)
        if (i != original && sound.manifest.files[i].reference_count ==
                                 sound.manifest.files[original].reference_count)
            copy = i;
    // The copy must come later in the manifest, because the cases below expect a fault in the
    // original to be reported before one in the copy.
    ASSERT_GT(copy, original);
    const FileRow& a = sound.manifest.files[original];
    const FileRow& b = sound.manifest.files[copy];
    ASSERT_GE(a.reference_count, 20u);
    const auto& refs = sound.manifest.block_references;
    const uint32_t shared_block = refs[a.first_reference + a.reference_count / 2];
    ASSERT_EQ(refs[b.first_reference + a.reference_count / 2], shared_block);
    // Reference 5 covers the overwritten piece, so here the copy has a block of its own, while the
    // middle reference above is common to both files.
    const uint32_t own_block = refs[b.first_reference + 5];
    ASSERT_NE(refs[a.first_reference + 5], own_block);
    ASSERT_EQ(sound.blocks[shared_block].codec, BlockCodec::Zstandard);

    WriterOptions one = quick_options();
    one.workers = 1;
    auto in_order = verify_index(archive, sound, one);
    ASSERT_TRUE(in_order.has_value()) << in_order.error().message;
    // Every reference of the copy but its changed one shares a decoding of
    // the first file's blocks.
    EXPECT_EQ(in_order->decodings_shared, b.reference_count - 1);
    // Sharing decodings is not reuse of a file: the copy has other content, so it is still hashed
    // and checked against its own digest.
    EXPECT_EQ(in_order->files_reused, 0u);

    // Damage, given to the index, and the message a pass in order gives.
    struct Damage {
        const char* name;
        std::function<void(ArchiveIndex&)> apply;
        const char* message;
    };
    // The inner lambda captures block by value, since the parameter is gone once the outer call
    // returns. It changes the last CRC of the block, so in a block of several granules the earlier
    // ones still match.
    auto crc = [](uint32_t block) {
        return [block](ArchiveIndex& index) { index.blocks[block].integrity_crcs.back() ^= 1; };
    };
    auto codec = [](uint32_t block) {
        return [block](ArchiveIndex& index) { index.blocks[block].codec = BlockCodec{7}; };
    };
    // Clears the files before applying the given damage, so the fault can only be found by the
    // pass over unreferenced blocks.
    auto unreferenced = [](std::function<void(ArchiveIndex&)> then) {
        return [then](ArchiveIndex& index) {
            index.manifest.files.clear();
            then(index);
        };
    };
    const char* crc_message = "source block CRC-32C mismatch";
    const char* digest_message = "source logical File SHA-256 mismatch";
    const char* codec_message = "unsupported source block codec";
    const std::vector<Damage> damages = {
        {"sound", [](ArchiveIndex&) {}, nullptr},
        {"a shared block's CRC", crc(shared_block), crc_message},
        {"a shared block's codec", codec(shared_block), codec_message},
        {"the copy's own block's CRC", crc(own_block), crc_message},
        {"the copy's digest",
         [&](ArchiveIndex& index) { index.manifest.files[copy].digest[9] ^= 1; }, digest_message},
        {"the first file's digest and the copy's own block",
         [&](ArchiveIndex& index) {
             // The original's digest fails before the copy is reached in order, so the copy's bad
             // codec must not be the error reported, even if a worker meets it sooner.
             index.manifest.files[original].digest[0] ^= 1;
             index.blocks[own_block].codec = BlockCodec{7};
         },
         digest_message},
        {"a shared block's codec and the first file's digest",
         [&](ArchiveIndex& index) {
             // Here the order turns round: the bad block is needed to hash the original at all, so
             // its codec error comes before the digest could be compared.
             index.manifest.files[original].digest[0] ^= 1;
             index.blocks[shared_block].codec = BlockCodec{7};
         },
         codec_message},
        {"unreferenced blocks, sound", unreferenced([](ArchiveIndex&) {}), nullptr},
        {"unreferenced blocks, a codec before a CRC", unreferenced([&](ArchiveIndex& index) {
             // Without files the blocks count in id order, so the fault in block 3 wins over the
             // one in the shared block. The next case swaps the two kinds of fault to show that
             // position decides, not kind.
             codec(3)(index);
             crc(shared_block)(index);
         }),
         codec_message},
        {"unreferenced blocks, a CRC before a codec", unreferenced([&](ArchiveIndex& index) {
             crc(3)(index);
             codec(shared_block)(index);
         }),
         crc_message},
    };
    // The two unreferenced cases with two faults need block 3 to come before the shared block.
    ASSERT_GT(shared_block, 3u);
    // Under smaller budgets a round holds fewer references, so that the files
    // take many rounds and fewer references share.
    const uint64_t default_limit = quick_options().memory_limit;
    for (const Damage& damage : damages) {
        // One damaged index serves all budgets, worker counts and repeats; verification takes it
        // by const reference, so the damage is applied once.
        ArchiveIndex index = open_index(archive);
        damage.apply(index);
        for (const uint64_t limit : {default_limit, uint64_t{16} << 20, uint64_t{1} << 20}) {
            // Reset for each budget: a smaller one lets fewer references share a decoding, so
            // summaries are comparable between worker counts but not between budgets.
            std::optional<VerifySummary> first_summary;
            for (uint8_t workers : {1, 2, 4, 8}) {
                SCOPED_TRACE(std::string(damage.name) + ", budget " + std::to_string(limit) +
                             ", workers " + std::to_string(workers));
                WriterOptions options = quick_options();
                options.workers = workers;
                options.memory_limit = limit;
                for (int repeat = 0; repeat < 2; ++repeat) {
                    auto summary = verify_index(archive, index, options);
                    if (!damage.message) {
                        ASSERT_TRUE(summary.has_value()) << summary.error().message;
                        if (!first_summary)
                            first_summary = *summary;
                        EXPECT_EQ(*summary, *first_summary);
                        // The announced work must come out exactly even when decodings are shared
                        // or the files are split into many rounds.
                        EXPECT_EQ(options.progress->done.load(), options.progress->total.load());
                        continue;
                    }
                    ASSERT_FALSE(summary.has_value());
                    EXPECT_EQ(summary.error().kind, WriterErrorKind::Integrity);
                    EXPECT_EQ(summary.error().message, damage.message);
                }
            }
        }
    }
}

TEST(VerifyArchiveContents, CancelledVerificationStops) {
    const Bytes& archive = rich_archive();
    const ArchiveIndex index = open_index(archive);
    WriterOptions options = quick_options();
    // Set after the index is opened and before verification starts, so the run has to notice a
    // request that is already there.
    options.cancel->set();
    auto summary = verify_index(archive, index, options);
    ASSERT_FALSE(summary.has_value());
    // A kind of its own, so a caller can tell a stopped run from a damaged archive, which gives
    // Integrity.
    EXPECT_EQ(summary.error().kind, WriterErrorKind::Cancelled);
    EXPECT_EQ(summary.error().message, "archive write cancelled");
}

}  // namespace
}  // namespace ordwick
