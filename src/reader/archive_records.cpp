// Reading and checking the Media region and the block index with its
// integrity table into MediaRecord and StoredBlockRecord lists.
#include "reader/archive_records.h"

#include <algorithm>

#include "archive/media_region.h"

namespace ordwick {

namespace {

constexpr std::array<uint8_t, 4> kMediaMagic = {'T', 'Q', 'M', 'D'};
// skip
constexpr uint16_t kMediaVersion = 1;
constexpr uint16_t kMaxMediaType = 5;
// With the 16 KiB granules of the integrity table, a block of this greatest size has 64 CRC
// entries.
constexpr uint32_t kMaxBlockLogicalSize = 0x100000;
// Compression can make a block larger than its content, so a Zstandard block may exceed its
// logical size by this much and no more.
constexpr uint32_t kZstandardStoredSlack = 65536;
// Cancellation is polled once per this many block entries.
constexpr uint64_t kBlockCancelStride = 4096;

std::unexpected<WriterError> integrity(const char* message) {
    return fail(WriterErrorKind::Integrity, message);
}

// Rounds up by masking, which works only while kSectionAlignment is a power of two. With an
// alignment of 16, 97 becomes 112, and 112 stays 112.
uint64_t align16(uint64_t value) {
    return (value + kSectionAlignment - 1) & ~(kSectionAlignment - 1);
}

bool all_zero(const uint8_t* begin, const uint8_t* end) {
    return std::all_of(begin, end, [](uint8_t b) { return b == 0; });
}

}  // namespace

// The payloads have to tile the region: each starts at the aligned end of the one before, the gaps
// hold zeros, and the last ends exactly at the region's size. Walking one cursor through the
// descriptors therefore rules out overlaps and unlisted bytes without comparing descriptors with
// each other.
Result<std::vector<MediaRecord>> read_media_region(const ArchiveSource& source,
                                                   const CommittedHeader& header,
                                                   uint8_t source_index) {
    std::vector<MediaRecord> records;
    const uint64_t region_size = header.media_size;
    if (region_size == 0)
        return records;

    // The region size is at most 4 GiB (checked with the header), so no sum
    // of region offsets below can overflow.
    uint8_t head[kMediaHeaderSize];
    OW_TRY(source.read_exact_at(header.media_offset, MutableByteSpan(head, sizeof head)));
    // The region repeats its own size, which must agree with the committed header, since all range
    // checks below rely on that size.
    if (!std::equal(kMediaMagic.begin(), kMediaMagic.end(), head) ||
        load_u16le(head + 4) != kMediaVersion || load_u16le(head + 6) != kMediaHeaderSize ||
        load_u64le(head + 8) != region_size || load_u16le(head + 20) != kMediaDescriptorSize ||
        load_u16le(head + 22) != 0 || load_u32le(head + 24) != kMediaHeaderSize) {
        return integrity("invalid Media region header");
    }
    const uint32_t count = load_u32le(head + 16);
    // The count comes straight from the file and is not yet bounded, so the product is formed in
    // 64 bits, where a 32-bit count cannot wrap it.
    const uint64_t payload_start =
        align16(kMediaHeaderSize + uint64_t{kMediaDescriptorSize} * count);
    // The count is bounded here, before it sizes the reservation and drives the descriptor loop.
    if (payload_start > region_size || count < 1 || count > kMaxMediaRecords ||
        load_u32le(head + 28) != payload_start) {
        return integrity("Media record count or payload placement is invalid");
    }
    try {
        records.reserve(count);
    } catch (const std::exception&) {
        return fail(WriterErrorKind::ResourceLimit, "unable to reserve Media descriptors");
    }

    // The cursor and the descriptor offsets count from the start of the region; the header's media
    // offset is added only for reads and for the finished record.
    uint64_t cursor = payload_start;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t d[kMediaDescriptorSize];
        OW_TRY(source.read_exact_at(
            header.media_offset + kMediaHeaderSize + uint64_t{kMediaDescriptorSize} * i,
            MutableByteSpan(d, sizeof d)));
        const uint16_t type = load_u16le(d);
        const uint64_t size = load_u64le(d + 4);
        const uint64_t stored = load_u64le(d + 12);
        const uint64_t offset = load_u64le(d + 20);
        uint64_t end;
        if (__builtin_add_overflow(offset, size, &end))
            return integrity("Media payload end overflow");
        // Only one offset is accepted for each payload. With an alignment of 16, a payload ending
        // at 100 forces the next one to start at 112. Stored and plain size must match, so a
        // record's size and its payload length agree.
        if (type < 1 || type > kMaxMediaType || load_u16le(d + 2) != 0 || load_u32le(d + 60) != 0 ||
            size < 1 || size > kMaxMediaPayloadBytes || stored != size ||
            offset != align16(cursor) || end > region_size) {
            return integrity("invalid Media descriptor or payload range");
        }
        // The subtraction cannot wrap, because the offset was just found equal to the rounded-up
        // cursor. In the example above it checks the 12 bytes from 100 to 112.
        OW_TRY(check_zero_padding(source, header.media_offset + cursor, offset - cursor));
        MediaRecord record;
        // The digest is only copied here. The payload bytes are not hashed, so a record from this
        // list says where they lie, not that they match.
        std::copy_n(d + 28, record.digest.size(), record.digest.begin());
        record.size = size;
        record.payload = PayloadRange{header.media_offset + offset, stored, source_index};
        record.type = type;
        records.push_back(record);
        // The cursor keeps the unrounded end, so that the check after the loop can demand that the
        // region stops right at the last payload, without padding behind it.
        cursor = end;
    }
    if (cursor != region_size)
        return integrity("Media region has trailing or missing payload bytes");
    return records;
}

// One pass over the index carries two positions forward: `cursor`, the lowest offset the next
// block may use, and `running`, the number of CRC entries already handed out. Blocks must thus be
// stored in id order without overlap, and their CRC entries must follow each other without holes.
Result<std::vector<StoredBlockRecord>> read_block_index(const ArchiveSource& source,
                                                        const CommittedHeader& header,
                                                        const WriterOptions& options,
                                                        WriterMemory& memory,
                                                        uint8_t source_index) {
    // The header bounds the count below 2^32 and the table at 256 bytes per
    // block, so the charge cannot overflow.
    const uint64_t n = header.block_count;
    // The charge comes before the first read, so an index beyond the memory budget fails before
    // its tables are allocated. During the loop the integrity table exists both as raw bytes and
    // as the CRC lists of the records.
    OW_TRY(charge_writer_memory(memory, 96 * n + 2 * header.integrity_size,
                                "source block index and integrity metadata"));
    // UINT64_MAX switches off the reader's own size limit; the charge above is what bounds both
    // tables.
    const Bytes index = OW_TRY(read_section_bytes(
        source, header.block_index_offset, kBlockIndexEntrySize * n, UINT64_MAX, "block index"));
    const Bytes table = OW_TRY(read_section_bytes(
        source, header.integrity_offset, header.integrity_size, UINT64_MAX, "integrity table"));
    std::vector<StoredBlockRecord> blocks;
    try {
        blocks.reserve(static_cast<size_t>(n));
    } catch (const std::exception&) {
        return fail(WriterErrorKind::ResourceLimit, "unable to reserve source block index");
    }

    const uint64_t data_end = header.data_offset + header.data_size;
    uint64_t cursor = header.data_offset;
    uint64_t running = 0;
    uint64_t last_end = cursor;
    for (uint64_t i = 0; i < n; ++i) {
        if (i % kBlockCancelStride == 0)
            OW_TRY(check_write_cancelled(options));
        const uint8_t* e = index.data() + kBlockIndexEntrySize * i;
        const uint64_t offset = load_u64le(e);
        const uint32_t stored = load_u32le(e + 8);
        const uint32_t logical = load_u32le(e + 12);
        const uint8_t codec = e[16];
        const uint32_t first = load_u32le(e + 20);
        uint64_t end;
        if (__builtin_add_overflow(offset, uint64_t{stored}, &end))
            return integrity("block payload end overflow");
        // An unknown codec matches neither case and is rejected, which also makes the later cast
        // to BlockCodec valid. For 1000 logical bytes, a raw block must store 1000 and a Zstandard
        // block may store 1 to 66536.
        const bool codec_fits =
            (codec == static_cast<uint8_t>(BlockCodec::Raw) && stored == logical) ||
            (codec == static_cast<uint8_t>(BlockCodec::Zstandard) && stored != 0 &&
             uint64_t{stored} <= uint64_t{logical} + kZstandardStoredSlack);
        // Unlike a Media payload, a block may start beyond the cursor, but not before it. `first`
        // must equal the entries used so far: after a first block of 40000 bytes, which takes
        // three 16 KiB granules, the second block has to name entry 3.
        if (offset % kSectionAlignment != 0 || offset < cursor || logical < 1 ||
            logical > kMaxBlockLogicalSize || !codec_fits || !all_zero(e + 17, e + 20) ||
            first != running || end > data_end) {
            return integrity("invalid block descriptor or Data payload range");
        }
        const uint64_t granules = integrity_entry_count(logical);
        // This must precede the copy loop, which indexes the table without checks of its own. The
        // product cannot overflow, since `running` has just matched a 32-bit field.
        if ((running + granules) * kIntegrityEntrySize > header.integrity_size)
            return integrity("block integrity entries exceed the integrity table");

        StoredBlockRecord record;
        try {
            record.integrity_crcs.resize(static_cast<size_t>(granules));
        } catch (const std::exception&) {
            return fail(WriterErrorKind::ResourceLimit, "unable to reserve source block index");
        }
        for (uint64_t g = 0; g < granules; ++g) {
            record.integrity_crcs[g] =
                load_u32le(table.data() + (running + g) * kIntegrityEntrySize);
        }
        record.payload = PayloadRange{offset, stored, source_index};
        record.logical_size = logical;
        record.stored_size = stored;
        record.codec = static_cast<BlockCodec>(codec);
        blocks.push_back(std::move(record));
        // The exact end is kept beside the rounded cursor: with an alignment of 16, a block ending
        // at 1003 moves the cursor to 1008, which could not be compared with the end of the Data
        // region.
        last_end = end;
        cursor = align16(end);
        running += granules;
    }
    if (n != 0 && last_end != data_end)
        return integrity("Data region contains trailing or missing block bytes");
    // The check in the loop only stops blocks from using too many entries; this one finds entries
    // that no block claimed.
    if (running * kIntegrityEntrySize != header.integrity_size)
        return integrity("integrity table has trailing or missing entries");
    return blocks;
}

}  // namespace ordwick
