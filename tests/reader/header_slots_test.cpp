// The committed header, the Media region and the block index of archives
// written by the real writer, sound and with one forged fault each.
#include "reader/header_slots.h"

#include <gtest/gtest.h>

#include <functional>

#include "reader/archive_records.h"
#include "reader/reader_fixture.h"

namespace ordwick {
namespace {

using namespace reader_testing;
using namespace header_slot_offset;

// Forges single faults in copies of two written archives, a rich one and an empty one, and checks
// how the opening readers answer. A fault is a function over the bytes plus the error kind and
// message it should cause; expect_fault copies the archive, applies the function and hands the
// copy to read_structure, which runs the header, Media and block index readers in turn. A fault
// has to satisfy the checks that come before its own, so edits are resealed where a CRC or SHA-256
// would answer first. Other tests check slot choice, repeated readings, retained stores, limits
// and the shared range readers directly.
struct Fault {
    const char* name;
    std::function<void(Bytes&)> damage;
    WriterErrorKind kind;
    std::string message;
};

// Runs the three readers of the opening path in their order.
Status read_structure(const Bytes& bytes, const WriterOptions& options, WriterMemory& memory) {
    // OW_TRY returns the first error, so a forged archive reports the earliest check it breaks.
    // The header has to come first because the other two readers take their offsets and sizes from
    // it.
    MemoryArchiveSource source(bytes);
    CommittedHeader header = OW_TRY(read_committed_header(source, options));
    OW_TRY(read_media_region(source, header, 0));
    OW_TRY(read_block_index(source, header, options, memory, 0));
    return {};
}

// The damage goes into a private copy, since the sound archives serve other tests too. Kind and
// message are both compared: nearly all faults share the Integrity kind, and the message tells
// which check fired.
void expect_fault(const Bytes& original, const Fault& fault) {
    SCOPED_TRACE(fault.name);
    Bytes bytes = original;
    fault.damage(bytes);
    WriterOptions options = quick_options();
    WriterMemory memory = WriterMemory::for_options(options);
    auto result = read_structure(bytes, options, memory);
    // A failed ASSERT returns from this void helper alone, so the caller's loop goes on to the
    // next fault. It also keeps error() from being read on a result that holds a value.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, fault.message);
    EXPECT_EQ(result.error().kind, fault.kind);
}

// The first gap of zero padding between two tail sections, as an offset.
uint64_t first_tail_gap(const Bytes& a) {
    // A row pairs the end of one section with the start of the next; the end of the block index is
    // computed as 24 bytes per block. If a section ended at 9001 and the next began at 9008, the
    // result would be 9001, the first padding byte.
    const uint64_t ends[][2] = {
        {slot_u64(a, catalog_offset) + slot_u64(a, catalog_size), slot_u64(a, manifest_offset)},
        {slot_u64(a, manifest_offset) + slot_u64(a, manifest_size),
         slot_u64(a, block_index_offset)},
        {slot_u64(a, block_index_offset) + 24 * slot_u64(a, block_count),
         slot_u64(a, integrity_offset)}};
    for (const auto& e : ends) {
        if (e[1] > e[0])
            return e[0];
    }
    // Sections that touch leave no gap. 0 can stand for that because the two header pages fill the
    // first 8192 bytes, so no tail section ends there.
    return 0;
}

// Entries are 24 bytes long. The tests below edit the payload offset at +0 (u64), the stored size
// at +8, the logical size at +12, the codec byte at +16, a reserved byte at +18 and the first
// integrity entry at +20. The pointer goes stale once the vector is resized.
uint8_t* block_entry(Bytes& a, uint64_t i) {
    return a.data() + slot_u64(a, block_index_offset) + 24 * i;
}

// Descriptors of 64 bytes follow a 32-byte region header, so descriptor 1 starts 96 bytes into the
// region. The tests edit the type at +0 (u16), the two sizes that must agree at +4 and +12, and
// the payload offset at +20. The caller keeps i below the record count.
uint8_t* media_descriptor(Bytes& a, uint64_t i) {
    return a.data() + slot_u64(a, media_offset) + 32 + 64 * i;
}

TEST(CommittedHeader, WrittenArchivesOpen) {
    for (const Bytes* bytes : {&rich_archive(), &empty_archive()}) {
        MemoryArchiveSource source(*bytes);
        WriterOptions options = quick_options();
        auto header = read_committed_header(source, options);
        ASSERT_TRUE(header.has_value()) << header.error().message;
        EXPECT_EQ(header->archive_size, bytes->size());
        EXPECT_EQ(header->claimed_end, bytes->size());
        // Slot 0 is the committed one when both slots carry the same generation.
        EXPECT_EQ(header->committed_slot, 0u);
        EXPECT_EQ(header->generation, slot_u64(*bytes, generation));
        WriterMemory memory = WriterMemory::for_options(options);
        // The source index 7 is passed in here and expected back on the records below, so a reader
        // that left the index at 0 would fail.
        auto media = read_media_region(source, *header, 7);
        ASSERT_TRUE(media.has_value()) << media.error().message;
        auto blocks = read_block_index(source, *header, options, memory, 7);
        ASSERT_TRUE(blocks.has_value()) << blocks.error().message;
        EXPECT_EQ(blocks->size(), header->block_count);
        // What stays charged is 96 bytes per block plus twice the stored integrity table. Two
        // blocks with one 4-byte CRC each would give 192 + 16 = 208.
        EXPECT_EQ(memory.current, 96 * header->block_count + 2 * header->integrity_size);
        for (const StoredBlockRecord& block : *blocks) {
            EXPECT_EQ(block.payload.source_index, 7);
            EXPECT_EQ(block.integrity_crcs.size(), integrity_entry_count(block.logical_size));
            EXPECT_EQ(block.payload.length, block.stored_size);
        }
        for (const MediaRecord& record : *media) {
            EXPECT_EQ(record.payload.source_index, 7);
            ByteSpan payload(bytes->data() + record.payload.offset, record.payload.length);
            // Payload offsets count from the start of the archive, so hashing the bytes found
            // there must reproduce the digest of the record.
            EXPECT_EQ(sha256(payload), record.digest);
        }
        // The address tells the two archives apart, which works because rich_archive() returns the
        // same object on each call. The tail starts at the Media region if there is one, otherwise
        // at the Catalog.
        if (bytes == &rich_archive()) {
            EXPECT_FALSE(media->empty());
            EXPECT_FALSE(blocks->empty());
            EXPECT_EQ(header->tail_start(), header->media_offset);
        } else {
            EXPECT_TRUE(media->empty());
            EXPECT_TRUE(blocks->empty());
            EXPECT_EQ(header->tail_start(), header->catalog_offset);
        }
    }
}

// Both slots start out valid at generation 0. Damaging one makes the reader use the other, and
// raising the generation of one makes that slot win, whichever page it is on. A page of zeros
// counts as empty rather than damaged, hence nullopt for it.
TEST(CommittedHeader, SlotSelection) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        uint64_t slot;
        uint64_t generation;
        bool file_length_claimed;
        std::optional<uint32_t> damaged;  // a slot page neither valid nor zero
    };
    const std::vector<Case> cases = {
        {"slot 0 torn", [](Bytes& a) { a[20] ^= 1; }, 1, 0, true, 0},
        {"slot 1 torn", [](Bytes& a) { a[kHeaderPageSize + 20] ^= 1; }, 0, 0, true, 1},
        {"slot 1 zeroed",
         [](Bytes& a) { std::fill_n(a.begin() + kHeaderPageSize, kHeaderPageSize, 0); }, 0, 0, true,
         std::nullopt},
        {"slot 1 newer",
         [](Bytes& a) {
             // Without the new CRC the changed generation would look like a torn slot, and slot 0
             // would be chosen.
             set_slot_u64(a, generation, 1, 1);
             reseal_crc(a, 1);
         },
         1, 1, false, std::nullopt},
        {"slot 0 newer",
         [](Bytes& a) {
             set_slot_u64(a, generation, 5, 0);
             reseal_crc(a, 0);
         },
         0, 5, false, std::nullopt},
        {"page 0 byte 256 set", [](Bytes& a) { a[256] = 1; }, 1, 0, true, 0},
        {"page 1 last byte set", [](Bytes& a) { a[8191] = 1; }, 0, 0, true, 1},
        {"slot 0 format version 4",
         [](Bytes& a) {
             // The CRC matches again after the reseal, so it is the version number that
             // disqualifies the slot. The next two cases do the same with a reserved byte and with
             // the integrity granule.
             store_u16le(a.data() + format_version, 4);
             reseal_crc(a, 0);
         },
         1, 0, true, 0},
        {"slot 0 reserved byte",
         [](Bytes& a) {
             a[240] = 1;
             reseal_crc(a, 0);
         },
         1, 0, true, 0},
        {"slot 0 granule",
         [](Bytes& a) {
             store_u32le(a.data() + integrity_granule, 0x8000);
             reseal_crc(a, 0);
         },
         1, 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = rich_archive();
        bytes.resize(bytes.size() + 32);  // a longer file than either slot claims
        // The qualified name is needed: in its own initializer the new variable already hides the
        // field offset of the same name. The value is read before the change, while slot 0 is
        // still sound.
        const uint64_t archive_size = slot_u64(bytes, header_slot_offset::archive_size);
        c.change(bytes);
        MemoryArchiveSource source(bytes);
        auto header = read_committed_header(source, quick_options());
        ASSERT_TRUE(header.has_value()) << header.error().message;
        EXPECT_EQ(header->committed_slot, c.slot);
        EXPECT_EQ(header->generation, c.generation);
        // With N as the written size, the file is N + 32 bytes here. When only one slot is valid
        // the expected end is N + 32, the whole file; when both are valid at different generations
        // it is N. The 32 extra bytes make the two answers distinguishable.
        EXPECT_EQ(header->claimed_end, c.file_length_claimed ? bytes.size() : archive_size);
        EXPECT_EQ(header->damaged_slot, c.damaged);
    }
}

// What the slot pages show at the first reading may be an edit in progress: a
// page half written, or a slot whose bytes were given back after the pages were
// read. Such a reading is taken once more; what persists is reported.
TEST(CommittedHeader, AReadingThatMeetsAnEditInProgressIsTakenOnceMore) {
    // `first` and `second` edit the archive just before the reading they are named for, so a case
    // can show the reader one state and then another.
    struct Case {
        const char* name;
        std::function<void(Bytes&)> first;   // before the first reading
        std::function<void(Bytes&)> second;  // before the second reading
        int readings;
        std::optional<uint32_t> damaged;
    };
    const Bytes original = rich_archive();
    const std::vector<Case> cases = {
        {"nothing in progress", [](Bytes&) {}, [](Bytes&) {}, 1, std::nullopt},
        {"page 1 read half written", [](Bytes& a) { a[4096 + 40] ^= 0x5a; },
         [](Bytes& a) { a[4096 + 40] ^= 0x5a; }, 2, std::nullopt},
        {"page 1 damaged for good", [](Bytes& a) { a[4096 + 40] ^= 0x5a; }, [](Bytes&) {}, 2, 1},
        {"file shorter than the slots at the first reading",
         [&](Bytes& a) { a.resize(original.size() - 16); }, [&](Bytes& a) { a = original; }, 2,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = original;
        int readings = 0;
        // The hook edits the vector that the source reads. Flipping byte 4136 with 0x5a and
        // flipping it again before the second reading restores it, so no damage is reported; where
        // `second` does nothing, the damage persists and slot 1 is named. The counter is compared
        // before the call, so the first call runs `first` and later ones `second`.
        set_before_slot_pages_hook([&] { (++readings == 1 ? c.first : c.second)(bytes); });
        MemoryArchiveSource source(bytes);
        auto header = read_committed_header(source, quick_options());
        // The hook holds references to locals of this loop. It is cleared before the assertions
        // because a failed ASSERT leaves the test at once and would leave the hook dangling for
        // later tests.
        set_before_slot_pages_hook({});
        ASSERT_TRUE(header.has_value()) << header.error().message;
        EXPECT_EQ(readings, c.readings);
        EXPECT_EQ(header->damaged_slot, c.damaged);
        EXPECT_EQ(header->claimed_end, original.size());
    }
}

// Without blocks the metadata tail may start at any 16-byte boundary from 8192.
TEST(CommittedHeader, TailWithoutBlocksMayStartLater) {
    Bytes bytes = empty_archive();
    const uint64_t tail = slot_u64(bytes, catalog_offset);
    // The Catalog and what follows it move up by 32 bytes, so the Catalog and Manifest offsets are
    // raised by 32 below. The Media and block table offsets are zero in this archive and must stay
    // so.
    bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(tail), 32, 0);
    set_slot_u64(bytes, catalog_offset, tail + 32, 0);
    set_slot_u64(bytes, manifest_offset, slot_u64(bytes, manifest_offset) + 32, 0);
    // This comes after the insertion because archive_size must equal the new end of the tail.
    set_header_u64(bytes, archive_size, bytes.size());
    MemoryArchiveSource source(bytes);
    auto header = read_committed_header(source, quick_options());
    ASSERT_TRUE(header.has_value()) << header.error().message;
    EXPECT_EQ(header->tail_start(), tail + 32);
    // Without blocks the index digest covers no bytes, so it is the SHA-256 of empty input. Only
    // the first 8 of its 32 bytes are compared.
    EXPECT_EQ(slot_u64(bytes, index_digest), load_u64le(sha256(ByteSpan()).data()));
}

// A source whose first 8192-byte read fails, as a retained store that keeps
// the two pages apart does.
TEST(CommittedHeader, PagesReadSeparatelyWhenTheWholeReadFails) {
    const Bytes& bytes = rich_archive();
    testing::ScratchDir dir;
    const std::string path = dir.file("store");
    // Store layout: page 1, then page 0, then the rest of the archive.
    Bytes store;
    store.insert(store.end(), bytes.begin() + 4096, bytes.begin() + 8192);
    store.insert(store.end(), bytes.begin(), bytes.begin() + 4096);
    store.insert(store.end(), bytes.begin() + 8192, bytes.end());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for reading.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(store.data()),
               static_cast<std::streamsize>(store.size()));
    auto file = File::open(path, OpenMode::ReadOnly);
    ASSERT_TRUE(file.has_value());
    const uint64_t rest = bytes.size() - 8192;
    // A range is archive offset, store offset and length: archive page 0 lies at store offset 4096
    // and page 1 at 0. A read of 8192 bytes from the start crosses two ranges that are not in
    // order in the store, so the reader has to fetch the pages one by one.
    RetainedArchiveSource split(*file, {{0, 4096, 4096}, {4096, 0, 4096}, {8192, 8192, rest}},
                                bytes.size());
    auto header = read_committed_header(split, quick_options());
    ASSERT_TRUE(header.has_value()) << header.error().message;
    EXPECT_EQ(header->archive_size, bytes.size());

    // Only page 1 retained: slot 1 is committed.
    RetainedArchiveSource one(*file, {{4096, 0, 4096}, {8192, 8192, rest}}, bytes.size());
    // No range covers page 0 now, yet the archive opens, because one readable and valid slot is
    // enough.
    header = read_committed_header(one, quick_options());
    ASSERT_TRUE(header.has_value()) << header.error().message;
    EXPECT_EQ(header->committed_slot, 1u);

    // Neither page: the error of the whole read.
    RetainedArchiveSource none(*file, {{8192, 8192, rest}}, bytes.size());
    header = read_committed_header(none, quick_options());
    ASSERT_FALSE(header.has_value());
    EXPECT_EQ(header.error().message,
              "retained metadata or resource bytes are absent; regenerate the extraction recipe "
              "before editing");
    // Page 0 is retained for 4000 of its 4096 bytes and page 1 not at all. A partly covered page
    // gives another message than an absent one.
    RetainedArchiveSource short_page(*file, {{0, 4096, 4000}, {8192, 8192, rest}}, bytes.size());
    header = read_committed_header(short_page, quick_options());
    ASSERT_FALSE(header.has_value());
    EXPECT_EQ(header.error().message, "incomplete retained metadata or resource range");
}

TEST(CommittedHeader, Limits) {
    // One byte less than the two 4096-byte header pages, so no archive can fit.
    Bytes small(8191, 0);
    MemoryArchiveSource source(small);
    auto header = read_committed_header(source, quick_options());
    ASSERT_FALSE(header.has_value());
    EXPECT_EQ(header.error().kind, WriterErrorKind::Integrity);
    EXPECT_EQ(header.error().message, "source archive size is outside supported bounds");

    WriterOptions options = quick_options();
    // One byte below the real size. An archive over the configured limit is a ResourceLimit error,
    // while the impossible size above is an Integrity error.
    options.max_archive_size = rich_archive().size() - 1;
    MemoryArchiveSource rich(rich_archive());
    header = read_committed_header(rich, options);
    ASSERT_FALSE(header.has_value());
    EXPECT_EQ(header.error().kind, WriterErrorKind::ResourceLimit);
    EXPECT_EQ(header.error().message, "source archive exceeds configured size limit");

    options = quick_options();
    options.cancel->set();
    header = read_committed_header(rich, options);
    ASSERT_FALSE(header.has_value());
    EXPECT_EQ(header.error().kind, WriterErrorKind::Cancelled);

    // Fresh options are needed again, since the cancel flag set above would end the reading as
    // Cancelled before memory is charged.
    options = quick_options();
    // The rich archive has at least two blocks, and at 96 bytes each they cost 192 before any
    // integrity data, well over 100.
    options.memory_limit = 100;
    WriterMemory memory = WriterMemory::for_options(options);
    auto result = read_structure(rich_archive(), options, memory);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, WriterErrorKind::ResourceLimit);
    EXPECT_EQ(result.error().message,
              "writer memory estimate exceeds configured limit while accounting source block "
              "index and integrity metadata");
}

const WriterErrorKind kIntegrity = WriterErrorKind::Integrity;

// Offsets moved by 16 stay aligned, and UINT64_MAX - 15 is a multiple of 16, so such a case
// reaches the rule it is named for instead of an alignment check. A block has at most 64 integrity
// entries of 4 bytes, so 256 x block_count + 4 is one entry too many. An empty message marks a
// text that quotes sizes and is built in the loop below.
TEST(CommittedHeader, Faults) {
    const std::vector<Fault> faults = {
        {"both slots torn",
         [](Bytes& a) {
             a[20] ^= 1;
             a[kHeaderPageSize + 20] ^= 1;
         },
         kIntegrity, "no valid paged TQ header"},
        {"bad magic in both",
         [](Bytes& a) {
             a[0] = 'X';
             a[kHeaderPageSize] = 'X';
         },
         kIntegrity, "no valid paged TQ header"},
        {"one generation, different bytes",
         [](Bytes& a) {
             // The slots share a generation, so once both CRCs hold there is no rule to prefer one
             // content over the other. The reader refuses instead of taking slot 0.
             a[kHeaderPageSize + catalog_digest] ^= 1;
             reseal_crc(a, 1);
         },
         kIntegrity, "both header slots claim one generation with different bytes"},
        {"older slot claims beyond the file",
         [](Bytes& a) {
             // Slot 1 becomes the newer one and makes a sound claim, but the older slot 0 claims
             // 100 bytes more than the file has. The claims of both valid slots are checked, not
             // just that of the committed one.
             set_slot_u64(a, generation, 1, 1);
             reseal_crc(a, 1);
             set_slot_u64(a, archive_size, a.size() + 100, 0);
             reseal_crc(a, 0);
         },
         kIntegrity, ""},
        {"Catalog too small", [](Bytes& a) { set_header_u64(a, catalog_size, 127); }, kIntegrity,
         "Header Catalog size is outside supported bounds"},
        {"Catalog too large", [](Bytes& a) { set_header_u64(a, catalog_size, 16 * kMiB + 1); },
         kIntegrity, "Header Catalog size is outside supported bounds"},
        {"Manifest too small", [](Bytes& a) { set_header_u64(a, manifest_size, 95); }, kIntegrity,
         "Header Manifest size is outside supported bounds"},
        {"block count", [](Bytes& a) { set_header_u64(a, block_count, uint64_t{1} << 32); },
         kIntegrity, "Header block_count exceeds u32"},
        {"integrity size unaligned",
         [](Bytes& a) { set_header_u64(a, integrity_size, slot_u64(a, integrity_size) + 1); },
         kIntegrity, "Header integrity_size does not fit the block count"},
        {"integrity size above 64 per block",
         [](Bytes& a) { set_header_u64(a, integrity_size, 256 * slot_u64(a, block_count) + 4); },
         kIntegrity, "Header integrity_size does not fit the block count"},
        {"Data offset", [](Bytes& a) { set_header_u64(a, data_offset, 8208); }, kIntegrity,
         "Data region placement or size is invalid"},
        {"Data size zero", [](Bytes& a) { set_header_u64(a, data_size, 0); }, kIntegrity,
         "Data region placement or size is invalid"},
        {"Data range overflow", [](Bytes& a) { set_header_u64(a, data_size, UINT64_MAX - 100); },
         kIntegrity, "Data range overflow"},
        {"tail unaligned",
         [](Bytes& a) { set_header_u64(a, media_offset, slot_u64(a, media_offset) + 1); },
         kIntegrity, "metadata tail starts inside the Data region or unaligned"},
        {"tail inside Data",
         [](Bytes& a) { set_header_u64(a, data_size, slot_u64(a, data_size) + 16); }, kIntegrity,
         "metadata tail starts inside the Data region or unaligned"},
        {"Media too small", [](Bytes& a) { set_header_u64(a, media_size, 16); }, kIntegrity,
         "Media region placement or size is invalid"},
        {"Media range overflow", [](Bytes& a) { set_header_u64(a, media_offset, UINT64_MAX - 15); },
         kIntegrity, "Media range overflow"},
        {"Media region grown", [](Bytes& a) { set_header_u64(a, media_size, uint64_t{1} << 32); },
         kIntegrity, "Catalog is not at its minimum aligned offset"},
        {"Catalog moved",
         [](Bytes& a) { set_header_u64(a, catalog_offset, slot_u64(a, catalog_offset) + 16); },
         kIntegrity, "Catalog is not at its minimum aligned offset"},
        {"Manifest moved",
         [](Bytes& a) { set_header_u64(a, manifest_offset, slot_u64(a, manifest_offset) + 16); },
         kIntegrity, "Manifest is not at its minimum aligned offset"},
        {"block index moved",
         [](Bytes& a) {
             set_header_u64(a, block_index_offset, slot_u64(a, block_index_offset) + 16);
         },
         kIntegrity, "block index is not at its minimum aligned offset"},
        {"integrity table moved",
         [](Bytes& a) { set_header_u64(a, integrity_offset, slot_u64(a, integrity_offset) + 16); },
         kIntegrity, "integrity table is not at its minimum aligned offset"},
        {"padding byte",
         [](Bytes& a) {
             // The reseal keeps the digests from answering first, so the nonzero padding byte
             // itself is what gets reported. This relies on the rich archive having a gap between
             // two tail sections.
             a[first_tail_gap(a)] = 1;
             reseal(a);
         },
         kIntegrity, "nonzero bytes in section padding"},
        {"archive size short",
         [](Bytes& a) { set_header_u64(a, archive_size, slot_u64(a, archive_size) - 4); },
         kIntegrity, "archive_size is not the end of the metadata tail"},
        {"archive size beyond the file",
         [](Bytes& a) { set_header_u64(a, archive_size, a.size() + 16); }, kIntegrity, ""},
        {"Catalog byte", [](Bytes& a) { a[slot_u64(a, catalog_offset) + 130] ^= 1; }, kIntegrity,
         "Catalog SHA-256 mismatch"},
        {"Manifest byte", [](Bytes& a) { a[slot_u64(a, manifest_offset) + 100] ^= 1; }, kIntegrity,
         "Manifest SHA-256 mismatch"},
        {"block index byte", [](Bytes& a) { a[slot_u64(a, block_index_offset) + 1] ^= 1; },
         kIntegrity, "block index and integrity table SHA-256 mismatch"},
        {"integrity table byte", [](Bytes& a) { a[slot_u64(a, integrity_offset)] ^= 1; },
         kIntegrity, "block index and integrity table SHA-256 mismatch"},
        {"digest in both slots",
         [](Bytes& a) {
             // Slot 0 gets a wrong digest under a valid CRC and is then copied over slot 1. If the
             // slots differed, the error about one generation with different bytes would come
             // first.
             a[index_digest] ^= 1;
             reseal_crc(a, 0);
             std::copy_n(a.begin(), kHeaderSlotSize, a.begin() + kHeaderPageSize);
         },
         kIntegrity, "block index and integrity table SHA-256 mismatch"},

        // The Media region (not covered by a header digest).
        {"Media magic", [](Bytes& a) { a[slot_u64(a, media_offset)] = 'X'; }, kIntegrity,
         "invalid Media region header"},
        {"Media reserved", [](Bytes& a) { a[slot_u64(a, media_offset) + 22] = 1; }, kIntegrity,
         "invalid Media region header"},
        {"Media count 0",
         [](Bytes& a) { store_u32le(a.data() + slot_u64(a, media_offset) + 16, 0); }, kIntegrity,
         "Media record count or payload placement is invalid"},
        {"Media count 65536",
         [](Bytes& a) { store_u32le(a.data() + slot_u64(a, media_offset) + 16, 65536); },
         kIntegrity, "Media record count or payload placement is invalid"},
        {"Media payload start",
         [](Bytes& a) {
             // No reseal is needed here, since no header digest covers the Media region. The
             // payload start at +28 is moved by 16, which keeps it aligned but no longer where the
             // descriptors call for it.
             uint8_t* h = a.data() + slot_u64(a, media_offset);
             store_u32le(h + 28, load_u32le(h + 28) + 16);
         },
         kIntegrity, "Media record count or payload placement is invalid"},
        {"Media type 6", [](Bytes& a) { store_u16le(media_descriptor(a, 0), 6); }, kIntegrity,
         "invalid Media descriptor or payload range"},
        {"Media sizes differ",
         [](Bytes& a) {
             // Only the size at +12 grows, so it disagrees with the one at +4.
             uint8_t* d = media_descriptor(a, 0);
             store_u64le(d + 12, load_u64le(d + 12) + 1);
         },
         kIntegrity, "invalid Media descriptor or payload range"},
        {"Media payload moved",
         [](Bytes& a) {
             uint8_t* d = media_descriptor(a, 1);
             store_u64le(d + 20, load_u64le(d + 20) + 16);
         },
         kIntegrity, "invalid Media descriptor or payload range"},
        {"Media payload end overflow",
         [](Bytes& a) { store_u64le(media_descriptor(a, 0) + 4, UINT64_MAX); }, kIntegrity,
         "Media payload end overflow"},
        {"Media descriptor reserved", [](Bytes& a) { media_descriptor(a, 0)[61] = 1; }, kIntegrity,
         "invalid Media descriptor or payload range"},

        // The block index (resealed so that its digest still holds).
        {"block logical size 0",
         [](Bytes& a) {
             // The reseal matters in this group: without it the reader would stop at the SHA-256
             // mismatch, as the "block index byte" case shows, and not reach the descriptor
             // checks.
             store_u32le(block_entry(a, 0) + 12, 0);
             reseal(a);
         },
         kIntegrity, "invalid block descriptor or Data payload range"},
        {"block codec 2",
         [](Bytes& a) {
             block_entry(a, 0)[16] = 2;
             reseal(a);
         },
         kIntegrity, "invalid block descriptor or Data payload range"},
        {"block reserved",
         [](Bytes& a) {
             block_entry(a, 0)[18] = 1;
             reseal(a);
         },
         kIntegrity, "invalid block descriptor or Data payload range"},
        {"block first integrity entry",
         [](Bytes& a) {
             uint8_t* e = block_entry(a, 1);
             store_u32le(e + 20, load_u32le(e + 20) + 1);
             reseal(a);
         },
         kIntegrity, "invalid block descriptor or Data payload range"},
        {"block unaligned",
         [](Bytes& a) {
             // Block offsets are multiples of 16, so adding 8 breaks the alignment.
             uint8_t* e = block_entry(a, 1);
             store_u64le(e, load_u64le(e) + 8);
             reseal(a);
         },
         kIntegrity, "invalid block descriptor or Data payload range"},
        {"block below the previous end",
         [](Bytes& a) {
             // Going back by 16 keeps the alignment but puts the start of block 1 below the end of
             // block 0.
             uint8_t* e = block_entry(a, 1);
             store_u64le(e, load_u64le(e) - 16);
             reseal(a);
         },
         kIntegrity, "invalid block descriptor or Data payload range"},
        {"block past the Data end",
         [](Bytes& a) {
             // A block that starts at the Data end runs past it with its first byte.
             uint8_t* e = block_entry(a, 0);
             store_u64le(e, slot_u64(a, data_offset) + slot_u64(a, data_size));
             reseal(a);
         },
         kIntegrity, "invalid block descriptor or Data payload range"},
        {"block payload end overflow",
         [](Bytes& a) {
             // UINT64_MAX - 15 is 2^64 - 16, which is aligned; adding a stored size of 16 or more
             // wraps past zero. The reader has to detect the wrap instead of comparing the small
             // sum.
             store_u64le(block_entry(a, 0), UINT64_MAX - 15);
             reseal(a);
         },
         kIntegrity, "block payload end overflow"},
        {"integrity table with a spare entry",
         [](Bytes& a) {
             // The integrity table is the last section, so a spare entry means 4 more bytes in the
             // file, in integrity_size and in archive_size. With these in step, only the entry
             // count derived from the blocks is left to disagree.
             a.resize(a.size() + 4, 0);
             set_slot_u64(a, integrity_size, slot_u64(a, integrity_size) + 4, 0);
             set_header_u64(a, archive_size, a.size());
         },
         kIntegrity, "integrity table has trailing or missing entries"},
        {"integrity table one entry short",
         [](Bytes& a) {
             // The opposite case: sizes and file all lose 4 bytes, so the tail still ends at
             // archive_size, but the blocks need one entry more than the table holds.
             set_slot_u64(a, integrity_size, slot_u64(a, integrity_size) - 4, 0);
             set_header_u64(a, archive_size, slot_u64(a, archive_size) - 4);
             a.resize(a.size() - 4);
         },
         kIntegrity, "block integrity entries exceed the integrity table"},
    };
    for (const Fault& fault : faults) {
        if (fault.message.empty()) {
            // The message quotes the sizes of the damaged copy.
            Bytes probe = rich_archive();
            // This trial run only serves to learn the sizes; expect_fault applies the damage again
            // to its own copy, so the function has to give the same result both times.
            fault.damage(probe);
            Fault quoted = fault;
            // The larger claim is the one reported. In the older-slot case slot 0 claims N + 100
            // and slot 1 claims N for a file of N bytes, so the message names N + 100.
            uint64_t claimed =
                std::max(slot_u64(probe, archive_size, 0), slot_u64(probe, archive_size, 1));
            quoted.message = "Header archive_size " + std::to_string(claimed) +
                             " exceeds physical file length " + std::to_string(probe.size());
            expect_fault(rich_archive(), quoted);
            continue;
        }
        expect_fault(rich_archive(), fault);
    }
}

// These need an archive whose block and Media fields are all zero, so that a single nonzero field
// is the contradiction. With no blocks the integrity table may hold 256 x 0 = 0 bytes, so a size
// of 4 is already too large.
TEST(CommittedHeader, FaultsWithoutBlocksOrMedia) {
    const std::vector<Fault> faults = {
        {"Data size without blocks", [](Bytes& a) { set_header_u64(a, data_size, 16); }, kIntegrity,
         "empty block tables must have zero ranges"},
        {"block index offset without blocks",
         [](Bytes& a) { set_header_u64(a, block_index_offset, 8192); }, kIntegrity,
         "empty block tables must have zero ranges"},
        {"integrity size without blocks", [](Bytes& a) { set_header_u64(a, integrity_size, 4); },
         kIntegrity, "Header integrity_size does not fit the block count"},
        {"Media offset without a region", [](Bytes& a) { set_header_u64(a, media_offset, 8192); },
         kIntegrity, "absent Media region has a nonzero offset"},
        {"tail below the header area", [](Bytes& a) { set_header_u64(a, catalog_offset, 4096); },
         kIntegrity, "metadata tail starts inside the Data region or unaligned"},
        {"Catalog range overflow",
         [](Bytes& a) { set_header_u64(a, catalog_offset, UINT64_MAX - 15); }, kIntegrity,
         "Catalog range overflow"},
    };
    for (const Fault& fault : faults)
        expect_fault(empty_archive(), fault);
}

// The last block must end exactly at the Data end.
TEST(BlockIndex, LastBlockEndsTheData) {
    Bytes gap = rich_archive();
    const uint64_t count = slot_u64(gap, block_count);
    // block_entry(gap, count - 1) would wrap to a huge index for a count of zero.
    ASSERT_GE(count, 2u);
    // A Zstandard frame one byte shorter leaves a trailing byte.
    uint8_t* last = block_entry(gap, count - 1);
    const uint8_t codec = last[16];
    WriterOptions options = quick_options();
    WriterMemory memory = WriterMemory::for_options(options);
    if (codec == static_cast<uint8_t>(BlockCodec::Zstandard)) {
        // The stored size at +8 drops by one, so the block ends one byte before the Data end. The
        // reseal lets the check of the final end answer rather than the digest.
        store_u32le(last + 8, load_u32le(last + 8) - 1);
        reseal(gap);
        auto result = read_structure(gap, options, memory);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, "Data region contains trailing or missing block bytes");
    }
}

TEST(SharedReaders, FieldsRangesAndSections) {
    const Bytes bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The last two bytes are 8 and 9, and the low byte comes first, giving 0x0908. Offset 7 is the
    // last one at which a u16 fits in 9 bytes; offset 8 below fails.
    EXPECT_EQ(*read_le_u16(bytes, 7), 0x0908);
    EXPECT_EQ(*read_le_u32(bytes, 0), 0x04030201u);
    EXPECT_EQ(*read_le_u64(bytes, 1), 0x0908070605040302ull);
    EXPECT_EQ(read_le_u16(bytes, 8).error().message, "truncated u16 field");
    EXPECT_EQ(read_le_u32(bytes, 6).error().message, "truncated u32 field");
    EXPECT_EQ(read_le_u64(bytes, 2).error().message, "truncated u64 field");
    // UINT64_MAX - 2 plus 8 wraps to 5, which is below the 9 bytes available. A plain test of the
    // sum against the size would accept it.
    EXPECT_EQ(read_le_u64(bytes, UINT64_MAX - 2).error().kind, WriterErrorKind::Integrity);

    // 40 + 60 reaches the end of the container exactly and is accepted; one byte more is refused,
    // and UINT64_MAX + 2 is caught as an overflow.
    EXPECT_EQ(*section_range(100, 40, 60), 100u);
    EXPECT_EQ(section_range(100, 40, 61).error().message, "section range is outside its container");
    EXPECT_EQ(section_range(100, UINT64_MAX, 2).error().message, "section range overflow");

    Bytes area(10000, 0);
    area[9000] = 3;
    MemoryArchiveSource source(area);
    // The last argument is a length. 9000 bytes from 0 stop just before the nonzero byte at 9000,
    // while 8901 bytes from 100 include it.
    EXPECT_TRUE(check_zero_padding(source, 0, 9000).has_value());
    EXPECT_EQ(check_zero_padding(source, 100, 8901).error().message,
              "nonzero bytes in section padding");
    EXPECT_EQ(read_section_bytes(source, 0, 101, 100, "Manifest").error().message,
              "Manifest exceeds repack memory limit");
    EXPECT_EQ(read_section_bytes(source, 0, 101, 100, "Manifest").error().kind,
              WriterErrorKind::ResourceLimit);
    // Index 10 of a section read from 8990 is byte 9000 of the area.
    auto section = read_section_bytes(source, 8990, 20, 20, "Catalog");
    ASSERT_TRUE(section.has_value());
    EXPECT_EQ((*section)[10], 3);
    // 9990 + 20 runs past the 10000 bytes of the source. The size is within the limit, so the
    // failure comes from the reading itself and has kind Io.
    EXPECT_EQ(read_section_bytes(source, 9990, 20, 20, "Catalog").error().kind,
              WriterErrorKind::Io);

    WriterOptions options = quick_options();
    auto digest = hash_file_range(source, 0, area.size(), options);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest, sha256(area));
    // An empty range is no error and gives the digest of empty input.
    EXPECT_EQ(*hash_file_range(source, 0, 0, options), sha256(ByteSpan()));
    options.cancel->set();
    EXPECT_EQ(hash_file_range(source, 0, 1, options).error().kind, WriterErrorKind::Cancelled);
}

}  // namespace
}  // namespace ordwick
