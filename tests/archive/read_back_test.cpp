// Read-back verification against a small archive laid out by hand, with one
// fault injected per case.
#include "archive/read_back.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "archive/scratch_dir.h"
#include "base/temp_file.h"

namespace ordwick {
namespace {

using testing::ScratchDir;

// Rounds up to the next multiple of 16 and leaves multiples alone: 8197 + 15 is 8212, and clearing
// the low four bits gives 8208. Values above 2^64 - 16 would wrap to 0.
uint64_t align16(uint64_t v) {
    return (v + 15) & ~uint64_t{15};
}

// A complete archive image with RAW blocks, optional Media, a Catalog and a
// Manifest of arbitrary bytes, laid out as the writer lays it out.
struct HandArchive {
    Bytes image;
    // The planned header slot, kept apart from the image so that damage to the image cannot change
    // what it is compared with.
    HeaderSlotBytes slot{};
    // Runs parallel to payload_crcs: entry i of both describes block i.
    std::vector<BlockRecord> blocks;
    std::vector<uint32_t> payload_crcs;
    std::vector<StagedMedia> media;
    Bytes media_payloads_all;

    // Builds the image front to back: block payloads, Media, Catalog, Manifest, block index,
    // integrity table. The header comes last, because it holds the offsets, sizes and digests of
    // everything else.
    static HandArchive make(const std::vector<uint32_t>& block_sizes,
                            const std::vector<Bytes>& media_payloads) {
        HandArchive a;
        // Reserves the header area with zeros so that the offsets of later sections are right
        // before the slots can be filled in.
        a.image.assign(kHeaderAreaSize, 0);
        std::vector<uint32_t> integrity;
        uint64_t cursor = kHeaderAreaSize;
        for (size_t i = 0; i < block_sizes.size(); ++i) {
            Bytes payload(block_sizes[i]);
            for (size_t k = 0; k < payload.size(); ++k)
                payload[k] = static_cast<uint8_t>(k * 7 + i);
            BlockRecord r;
            r.payload_offset = align16(cursor);
            r.logical_size = r.stored_size = block_sizes[i];
            // Must be taken before this block's granule checksums are appended. With 16384-byte
            // granules, blocks of 300, 700 and 16385 bytes start at entries 0, 1 and 2, and the
            // last one takes two entries.
            r.first_integrity_entry = static_cast<uint32_t>(integrity.size());
            crc32c_granules(payload, integrity);
            // Growing the image to the aligned offset fills the gap after the previous payload
            // with zeros.
            a.image.resize(r.payload_offset, 0);
            a.image.insert(a.image.end(), payload.begin(), payload.end());
            a.payload_crcs.push_back(crc32c(payload));
            a.blocks.push_back(r);
            cursor = a.image.size();
        }
        HeaderSlotFields f;
        if (!a.blocks.empty()) {
            f.data_offset = kHeaderAreaSize;
            // Runs to the last payload's final byte, so gaps between payloads count but padding
            // after the last one does not.
            f.data_size = cursor - kHeaderAreaSize;
        }
        // Appends a section at the next 16-byte boundary and reports where it went. The size
        // leaves out the padding, and cursor moves on, so the order of the calls is the order in
        // the file.
        auto place = [&](const Bytes& section, uint64_t& offset, uint64_t& size) {
            offset = align16(cursor);
            size = section.size();
            a.image.resize(offset, 0);
            a.image.insert(a.image.end(), section.begin(), section.end());
            cursor = a.image.size();
        };
        if (!media_payloads.empty()) {
            for (const Bytes& p : media_payloads) {
                a.media.push_back(StagedMedia{sha256(p), p.size(), 0, 0, 5});
            }
            // Has to run before the payloads are laid out, because the loop below takes
            // region_offset from the same media records.
            MediaLayout layout = build_media_header(a.media).value();
            Bytes region = layout.header_and_descriptors;
            for (size_t i = 0; i < media_payloads.size(); ++i) {
                // Offsets count from the start of the Media region and must rise, since resizing
                // to a smaller one would cut off bytes already placed.
                region.resize(a.media[i].region_offset, 0);
                region.insert(region.end(), media_payloads[i].begin(), media_payloads[i].end());
            }
            place(region, f.media_offset, f.media_size);
        }
        // Filler is enough here: these sections are checked by their hashes and not parsed.
        Bytes catalog(333, 0xC1), manifest(101, 0x3F);
        place(catalog, f.catalog_offset, f.catalog_size);
        place(manifest, f.manifest_offset, f.manifest_size);
        f.catalog_digest = sha256(catalog);
        f.manifest_digest = sha256(manifest);
        // Taken over the records and checksums themselves, so padding between the two sections in
        // the file plays no part in it.
        f.index_digest = compute_index_digest(a.blocks, integrity);
        if (!a.blocks.empty()) {
            Bytes index;
            for (const BlockRecord& r : a.blocks) {
                auto e = serialize_block_index_entry(r);
                index.insert(index.end(), e.begin(), e.end());
            }
            Bytes table;
            append_integrity_bytes(integrity, table);
            // The header records the number of blocks and not the index's byte size, so this value
            // is dropped after the call.
            uint64_t index_size = 0;
            place(index, f.block_index_offset, index_size);
            f.block_count = a.blocks.size();
            place(table, f.integrity_offset, f.integrity_size);
        }
        f.archive_size = cursor;
        a.slot = serialize_header_slot(f);
        // Both slots get identical bytes, and a difference in either one is a fault.
        std::copy(a.slot.begin(), a.slot.end(), a.image.begin());
        std::copy(a.slot.begin(), a.slot.end(), a.image.begin() + kHeaderSlot1Offset);
        return a;
    }
    // Reads a little-endian value from the planned slot, which lets the tests find a section even
    // in an image they have damaged.
    uint64_t field(size_t offset) const { return load_u64le(slot.data() + offset); }
};

struct Verified {
    Status status;
    uint64_t progress_done;
};

// Checks image against the plan held in a; the two differ when a fault is injected. crcs is used
// only when own_crcs is false, since an empty span alone could not tell "not given" from a list
// meant to be empty.
Verified verify_image(const HandArchive& a, const Bytes& image, bool verify, uint64_t share = 1000,
                      bool cancel = false, std::span<const uint32_t> crcs = {},
                      bool own_crcs = true) {
    // Declared before the file, so it is destroyed after it.
    ScratchDir dir;
    testing::write_file_bytes(dir.file("a.tq"), image);
    File file = File::open(dir.file("a.tq"), OpenMode::ReadOnly).value();
    WriterOptions options;
    options.verify = verify ? 1 : 0;
    if (cancel)
        options.cancel->set();
    Status status = verify_written_archive(
        file, a.slot, a.media, a.blocks,
        own_crcs ? std::span<const uint32_t>(a.payload_crcs) : crcs, options, share);
    // The progress is returned on failure as well as on success.
    return {status, options.progress->done.load()};
}

TEST(ReadBack, IntactArchivesPass) {
    for (bool verify : {false, true}) {
        HandArchive full =
            HandArchive::make({300, 700, 16385}, {Bytes(10, 1), Bytes(20, 2), Bytes(30, 3)});
        auto result = verify_image(full, full.image, verify);
        EXPECT_TRUE(result.status.has_value()) << result.status.error().message;
        // Progress is credited only for verifying payloads, so without verify the counter stays at
        // zero even though the other checks ran.
        EXPECT_EQ(result.progress_done, verify ? 1000u : 0u);

        HandArchive bare = HandArchive::make({}, {});
        auto empty = verify_image(bare, bare.image, verify);
        EXPECT_TRUE(empty.status.has_value()) << empty.status.error().message;
        // With nothing stored the whole share is reported at once.
        EXPECT_EQ(empty.progress_done, verify ? 1000u : 0u);
    }
}

TEST(ReadBack, ProgressFollowsTheStoredBytes) {
    HandArchive a = HandArchive::make({300, 700}, {});
    EXPECT_EQ(verify_image(a, a.image, true, 1000).progress_done, 1000u);
    // The total must be exact although the share does not divide evenly: 7 × 300 / 1000 and 7 ×
    // 700 / 1000 round down to 2 and 4, and adding those would end at 6.
    EXPECT_EQ(verify_image(a, a.image, true, 7).progress_done, 7u);
    // A share large enough that share × read needs more than 64 bits.
    EXPECT_EQ(verify_image(a, a.image, true, UINT64_MAX).progress_done, UINT64_MAX);
}

TEST(ReadBack, EachFaultIsFound) {
    namespace at = header_slot_offset;
    HandArchive a = HandArchive::make({300, 700, 40000}, {Bytes(10, 1), Bytes(20, 2)});
    const uint64_t media_offset = a.field(at::media_offset);
    struct Case {
        const char* name;
        // Changes a copy of the image. The offsets come from the undamaged archive, which has to
        // outlive these functions because they capture it by reference.
        std::function<void(Bytes&)> damage;
        bool verify;
        const char* message;  // nullptr: still passes
    };
    // Most structural faults run with verify off, to show that those checks do not depend on it.
    // The payload faults appear twice: found with verify, passed over without it.
    const Case cases[] = {
        {"slot 0 byte", [](Bytes& b) { b[17] ^= 1; }, false,
         "output header slot differs from the serialization plan"},
        {"slot 1 byte", [](Bytes& b) { b[kHeaderSlot1Offset + 200] ^= 1; }, false,
         "output header slot differs from the serialization plan"},
        {"longer file", [](Bytes& b) { b.push_back(0); }, false,
         "output physical size differs from the serialization plan"},
        {"Catalog byte", [&](Bytes& b) { b[a.field(at::catalog_offset) + 5] ^= 1; }, false,
         "output section hash mismatch"},
        {"Manifest byte", [&](Bytes& b) { b[a.field(at::manifest_offset) + 100] ^= 1; }, false,
         "output section hash mismatch"},
        {"block index byte", [&](Bytes& b) { b[a.field(at::block_index_offset) + 30] ^= 1; }, false,
         "output index hash mismatch"},
        {"integrity byte", [&](Bytes& b) { b[a.field(at::integrity_offset) + 3] ^= 1; }, false,
         "output index hash mismatch"},
        {"payload byte, verify", [&](Bytes& b) { b[a.blocks[2].payload_offset + 39999] ^= 1; },
         true, "output block payload differs from what was written"},
        {"payload byte, no verify", [&](Bytes& b) { b[a.blocks[2].payload_offset + 39999] ^= 1; },
         false, nullptr},
        {"Media header", [&](Bytes& b) { b[media_offset + 8] ^= 1; }, false,
         "output Media header mismatch"},
        {"Media descriptor", [&](Bytes& b) { b[media_offset + 32 + 64 + 20] ^= 1; }, false,
         "output Media descriptor mismatch"},
        {"Media payload, verify",
         [&](Bytes& b) { b[media_offset + a.media[1].region_offset] ^= 1; }, true,
         "output Media payload hash mismatch"},
        {"Media payload, no verify",
         [&](Bytes& b) { b[media_offset + a.media[1].region_offset] ^= 1; }, false, nullptr},
    };
    for (const Case& c : cases) {
        // A new copy for each case keeps the faults from adding up.
        Bytes image = a.image;
        c.damage(image);
        auto result = verify_image(a, image, c.verify);
        if (!c.message) {
            EXPECT_TRUE(result.status.has_value()) << c.name;
            continue;
        }
        // Stops the test here, because reading the error of a successful result would be undefined
        // behaviour.
        ASSERT_FALSE(result.status.has_value()) << c.name;
        EXPECT_EQ(result.status.error().kind, WriterErrorKind::Integrity) << c.name;
        EXPECT_EQ(result.status.error().message, c.message) << c.name;
    }
}

TEST(ReadBack, PayloadsOverManyRunsAreCheckedInParallel) {
    // About 11 MiB of payloads: several runs for every reading thread.
    std::vector<uint32_t> sizes;
    // The sizes mix whole granules (262144 is 16 of them) with uneven lengths that leave gaps:
    // block 1 has 150002 bytes, 2 past a multiple of 16, so 14 bytes of padding follow.
    for (uint32_t i = 0; i < 60; ++i)
        sizes.push_back(i % 3 == 0 ? 262144 : 150001 + i);
    HandArchive a = HandArchive::make(sizes, {});
    // Whatever order the runs finish in, their parts must add up to exactly the share.
    EXPECT_EQ(verify_image(a, a.image, true, 1'000'000).progress_done, 1'000'000u);
    // The first, a middle and the last block, damaged in their final byte, so that neither the
    // ends of the list nor the tail of a payload can be skipped unnoticed.
    for (size_t block : {size_t{0}, size_t{31}, size_t{59}}) {
        Bytes image = a.image;
        image[a.blocks[block].payload_offset + sizes[block] - 1] ^= 0x40;
        auto result = verify_image(a, image, true);
        ASSERT_FALSE(result.status.has_value()) << block;
        EXPECT_EQ(result.status.error().message,
                  "output block payload differs from what was written");
    }
    auto cancelled = verify_image(a, a.image, true, 1000, true);
    ASSERT_FALSE(cancelled.status.has_value());
    EXPECT_EQ(cancelled.status.error().kind, WriterErrorKind::Cancelled);
}

TEST(ReadBack, IncompleteCrcListTruncatedFileAndCancellation) {
    HandArchive a = HandArchive::make({300, 700}, {});
    // One checksum for two blocks. The intact payloads must not pass when there is nothing to
    // compare the second one with.
    std::vector<uint32_t> short_list = {a.payload_crcs[0]};
    auto incomplete = verify_image(a, a.image, true, 0, false, short_list, false);
    ASSERT_FALSE(incomplete.status.has_value());
    EXPECT_EQ(incomplete.status.error().message, "output block readback is incomplete");
    // Without verify the payload list is not consulted.
    EXPECT_TRUE(verify_image(a, a.image, false, 0, false, short_list, false).status.has_value());

    // A file that ends too soon comes back as a failed read, unlike one with an extra byte, which
    // is an integrity error about its size.
    Bytes cut(a.image.begin(), a.image.begin() + 4200);
    auto truncated = verify_image(a, cut, false);
    ASSERT_FALSE(truncated.status.has_value());
    EXPECT_EQ(truncated.status.error().kind, WriterErrorKind::Io);

    // The token is already set when the check starts, so even an intact archive does not pass.
    auto cancelled = verify_image(a, a.image, true, 1000, true);
    ASSERT_FALSE(cancelled.status.has_value());
    EXPECT_EQ(cancelled.status.error().kind, WriterErrorKind::Cancelled);
    EXPECT_EQ(cancelled.status.error().message, "archive write cancelled");
}

}  // namespace
}  // namespace ordwick
