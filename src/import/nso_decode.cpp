// NSO header validation, segment placement checks and segment decoding.
#include "import/nso_decode.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/checksum.h"
#include "import/native_ranges.h"
#include "import/nso_lz4.h"

namespace ordwick {

namespace {

// Checks an NSO module and hashes its segments without keeping their contents. decode_nso reads
// the fixed header, then tests flags, placement, overlaps and budgets before it touches any
// segment data, so a bad layout costs no decoding. It then visits the non-empty segments in header
// order, seeks to each and either checks its ZBIC magic, decodes it as LZ4 or hashes it as stored.
// The helpers read from the file's shared position, which is why each segment starts with a seek.
constexpr size_t kChunkBytes = 64 * 1024;
constexpr uint32_t kZbicFlag = 0x80;

// Reads from the file's current position.
class FilePositionSource final : public ByteSource {
  public:
    // Only borrows the file, which must outlive this source; each read moves the file's own
    // position.
    explicit FilePositionSource(File& file) : file_(file) {}
    IoResult<size_t> read(MutableByteSpan buffer) override { return file_.read(buffer); }

  private:
    File& file_;
};

struct SegmentHeader {
    uint32_t file_offset = 0;
    uint32_t memory_offset = 0;
    uint32_t size = 0;         // decoded size
    uint32_t stored_size = 0;  // bytes in the file
};

struct PlacedSegment {
    // The position in the header, kept because empty segments are skipped: flag bits and the
    // stored hash are found by this number, not by the place in the vector.
    size_t index = 0;
    uint64_t file_offset = 0;
    uint64_t stored_size = 0;
    uint64_t size = 0;
};

std::unexpected<WriterError> invalid(const char* message) {
    return std::unexpected(invalid_input_error(message));
}

bool all_zero(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// Hashes `size` stored bytes read in chunks of at most 64 KiB.
Result<Digest> hash_plain_segment(SegmentReader& reader, uint64_t size, const CancelToken& cancel) {
    std::vector<uint8_t> chunk(kChunkBytes);
    Sha256 hasher;
    while (size > 0) {
        OW_TRY(check_import_cancelled(cancel));
        // With full reads, 150000 bytes are taken as 65536, 65536 and 18928. A short read is fine,
        // since only the bytes received are hashed and subtracted.
        size_t want = static_cast<size_t>(std::min<uint64_t>(size, chunk.size()));
        auto got = reader.read(MutableByteSpan(chunk.data(), want));
        if (!got)
            return std::unexpected(io_error(got.error()));
        // Bytes are still owed here, so a read of zero means truncated input; without this test
        // the loop would never end.
        if (*got == 0)
            return std::unexpected(io_error(IoError::unexpected_eof()));
        hasher.update(ByteSpan(chunk.data(), *got));
        size -= *got;
    }
    return hasher.finish();
}

Result<bool> has_zbic_magic(File& file, uint64_t stored_size) {
    // Reading four bytes anyway could take in bytes that belong to whatever follows the segment.
    if (stored_size < 4)
        return false;
    std::array<uint8_t, 4> magic{};
    FilePositionSource source(file);
    if (auto r = read_exact(source, magic); !r)
        return std::unexpected(io_error(r.error()));
    return std::memcmp(magic.data(), "ZBIC", 4) == 0;
}

}  // namespace

Result<NsoFacts> decode_nso(File& file, uint64_t file_length, const ImportLimits& limits,
                            const CancelToken& cancel) {
    OW_TRY(validate_import_limits(limits));
    OW_TRY(check_import_cancelled(cancel));
    // Refused before any read, so an oversized file costs no I/O.
    if (file_length > limits.max_file_bytes)
        return std::unexpected(resource_limit_error("NSO file exceeds input budget"));
    if (file_length < kNsoHeaderBytes)
        return invalid("NSO header is truncated");

    std::array<uint8_t, kNsoHeaderBytes> header{};
    if (auto r = file.read_exact_at(header, 0); !r)
        return std::unexpected(io_error(r.error()));
    const uint8_t* h = header.data();

    const uint32_t flags = load_u32le(h + 0x0C);
    if (std::memcmp(h, "NSO0", 4) != 0 || load_u32le(h + 0x04) != 0 || load_u32le(h + 0x08) != 0 ||
        !all_zero(h + 0x6C, 0x88 - 0x6C) || flags > 0xFF) {
        return std::unexpected(unsupported_import_profile("unsupported NSO revision/flags"));
    }
    // The mask joins bit 7 with the three compression bits. 0x80 alone fails, while 0x81 passes,
    // as does 0x07 without the ZBIC bit.
    if ((flags & 0x87) == kZbicFlag)
        return invalid("ZBIC NSO has no compressed segment");

    std::vector<NativeRange> file_ranges;
    std::vector<NativeRange> memory_ranges;
    const uint32_t name_offset = load_u32le(h + 0x1C);
    const uint32_t name_size = load_u32le(h + 0x2C);
    if (name_size != 0) {
        if (name_offset < kNsoHeaderBytes)
            return invalid("NSO module name overlaps header");
        OW_TRY(check_range_inside(name_offset, name_size, file_length));
        // Listed with the segments so that a name lying over segment data is caught by the overlap
        // check.
        file_ranges.push_back({name_offset, name_size});
    }

    const uint32_t bss_size = load_u32le(h + 0x3C);
    // Each segment has its file offset, memory offset and decoded size in a row from here; the
    // stored sizes sit apart, from 0x60 on.
    const size_t field[3] = {0x10, 0x20, 0x30};
    std::vector<PlacedSegment> segments;
    uint64_t decoded_total = 0;
    for (size_t i = 0; i < 3; ++i) {
        SegmentHeader s{load_u32le(h + field[i]), load_u32le(h + field[i] + 4),
                        load_u32le(h + field[i] + 8), load_u32le(h + 0x60 + 4 * i)};
        const bool compressed = (flags >> i) & 1;
        if (s.memory_offset % 4096 != 0 || s.size > limits.max_segment_bytes ||
            s.stored_size > limits.max_segment_bytes) {
            return std::unexpected(
                unsupported_import_profile("NSO segment exceeds supported limits/alignment"));
        }
        // An empty segment is skipped without checking its file offset, but it may not claim
        // stored bytes.
        if (s.size == 0) {
            if (s.stored_size == 0)
                continue;
            return invalid("empty NSO segment has payload");
        }
        // An uncompressed segment must have equal sizes: hash_plain_segment asks for the decoded
        // size from a reader that stops at the stored size.
        if (s.file_offset < kNsoHeaderBytes || s.stored_size == 0 ||
            (!compressed && s.stored_size != s.size)) {
            return invalid("invalid NSO segment size/offset");
        }
        OW_TRY(check_range_inside(s.file_offset, s.stored_size, file_length));
        file_ranges.push_back({s.file_offset, s.stored_size});
        // Three 32-bit terms: the extent cannot wrap in 64 bits.
        uint64_t extent = uint64_t{s.size} + (i == 2 ? bss_size : 0);
        OW_TRY(check_range_inside(s.memory_offset, extent, limits.max_image_bytes));
        memory_ranges.push_back({s.memory_offset, extent});
        if (__builtin_add_overflow(decoded_total, uint64_t{s.size}, &decoded_total))
            return invalid("NSO image overflow");
        segments.push_back({i, s.file_offset, s.stored_size, s.size});
    }
    // Segments are added in index order and empty ones left out, so the front has index 0 exactly
    // when the first segment is not empty.
    if (segments.empty() || segments.front().index != 0)
        return invalid("NSO lacks text segment");
    if (decoded_total > limits.max_work_bytes)
        return std::unexpected(resource_limit_error("NSO decoded work exceeds budget"));
    OW_TRY(check_ranges_disjoint(file_ranges));
    OW_TRY(check_ranges_disjoint(memory_ranges));

    // API information, dynamic string table and dynamic symbol table, each
    // relative to the read-only segment.
    const uint64_t rodata_size = load_u32le(h + 0x28);
    // These offsets count from the start of the read-only segment, so its decoded size is the
    // bound, not the file length.
    for (size_t at : {0x88, 0x90, 0x98})
        OW_TRY(check_range_inside(load_u32le(h + at), load_u32le(h + at + 4), rodata_size));

    NsoFacts facts;
    for (const PlacedSegment& s : segments) {
        OW_TRY(check_import_cancelled(cancel));
        // Needed for each segment, because the reads for the one before leave the position
        // wherever they stopped.
        if (auto r = file.seek_set(s.file_offset); !r)
            return std::unexpected(io_error(r.error()));
        const bool compressed = (flags >> s.index) & 1;
        // Flags above 0xFF were refused, so this comparison amounts to testing bit 7. An
        // uncompressed segment of a ZBIC module still takes the normal path below.
        if (flags >= kZbicFlag && compressed) {
            // A ZBIC segment is accepted by its magic alone; it is not decoded.
            if (!OW_TRY(has_zbic_magic(file, s.stored_size)))
                return invalid("ZBIC NSO segment lacks the ZBIC magic");
            ++facts.zbic_segments;
            // Leaves out the hash comparison too, as no digest was computed; such a segment is not
            // counted in segment_hashes_checked.
            continue;
        }
        FilePositionSource source(file);
        SegmentReader reader(source, s.stored_size);
        // Both paths yield a digest of the decoded bytes, so one comparison serves both.
        Digest digest = compressed ? OW_TRY(lz4_decompress_block(reader, s.size, cancel))
                                   : OW_TRY(hash_plain_segment(reader, s.size, cancel));
        // Bits 3 to 5 ask for a hash check of segments 0 to 2. For index 2 that is bit 5, with the
        // hash at 0xE0, ending exactly at the end of the header.
        if ((flags >> (s.index + 3)) & 1) {
            if (std::memcmp(digest.data(), h + 0xA0 + 32 * s.index, 32) != 0)
                return invalid("NSO segment SHA-256 mismatch");
            ++facts.segment_hashes_checked;
        }
    }

    Digest build_id;
    std::memcpy(build_id.data(), h + 0x40, build_id.size());
    // An all-zero field counts as no build ID and leaves the fact unset.
    if (!all_zero(build_id.data(), build_id.size()))
        facts.build_id = build_id;
    facts.decoded_bytes = decoded_total;
    return facts;
}

}  // namespace ordwick
