// Media staging (stream, hash, share identical icons), region layout and the
// copy of the staged payloads into the archive.
#include "archive/media_region.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "archive/output_writer.h"
#include "base/checksum.h"

namespace ordwick {

namespace {

constexpr const char* kTempOverflow = "temporary disk accounting overflow";

bool is_icon_type(uint16_t type) {
    return type == static_cast<uint16_t>(MediaType::Png) ||
           type == static_cast<uint16_t>(MediaType::Jpeg);
}

// The buffer grows at first use and keeps its size, so later calls do not allocate. It still holds
// the bytes of the last use, so callers may use only the part they have just filled.
Bytes& piece_buffer(Bytes& buffer) {
    if (buffer.size() < kMediaCopyPiece)
        buffer.assign(kMediaCopyPiece, 0);
    return buffer;
}

// Compares two staged copies of `size` bytes byte for byte.
Result<bool> same_staged_bytes(MediaStage& stage, uint64_t first, uint64_t second, uint64_t size,
                               const WriterOptions& options) {
    // Two buffers, since a piece of each copy must be in memory at once. This overwrites
    // `stage.buffer`, so a caller must be done with its own piece before comparing.
    Bytes& a = piece_buffer(stage.buffer);
    Bytes& b = piece_buffer(stage.compare_buffer);
    for (uint64_t done = 0; done < size;) {
        OW_TRY(check_write_cancelled(options));
        size_t piece = static_cast<size_t>(std::min<uint64_t>(kMediaCopyPiece, size - done));
        auto read_a = stage.file->read_exact_at(MutableByteSpan(a.data(), piece), first + done);
        if (!read_a)
            return std::unexpected(io_error(read_a.error()));
        auto read_b = stage.file->read_exact_at(MutableByteSpan(b.data(), piece), second + done);
        if (!read_b)
            return std::unexpected(io_error(read_b.error()));
        if (std::memcmp(a.data(), b.data(), piece) != 0)
            return false;
        done += piece;
    }
    return true;
}

// Drops the payload just staged at `stage_offset` again.
Status unstage_payload(MediaStage& stage, uint64_t stage_offset, uint64_t size) {
    // The payload must be the last one in the file, because everything from its offset on is cut
    // off. The seek then moves the file position back from the old end to the new one.
    auto truncated = stage.file->set_size(stage_offset);
    if (!truncated)
        return std::unexpected(io_error(truncated.error()));
    auto end = stage.file->seek_end(0);
    if (!end)
        return std::unexpected(io_error(end.error()));
    // Both values are unsigned, so a subtraction below zero would wrap to a huge count and make
    // later disk budget checks fail.
    if (size > stage.staged_bytes) {
        return fail(WriterErrorKind::ResourceLimit, "Media spool accounting underflow");
    }
    stage.staged_bytes -= size;
    return {};
}

}  // namespace

uint64_t media_read_limit(uint16_t type) {
    if (is_icon_type(type))
        return kDisplayMediaReadLimit;
    if (type == static_cast<uint16_t>(MediaType::Nacp))
        return kNacpReadLimit;
    return kMaxMediaPayloadBytes;
}

Status check_native_media_size(const MediaSource& source, uint16_t expected_type) {
    if (source.size < 1 || source.size > kMaxMediaPayloadBytes) {
        return fail(WriterErrorKind::ResourceLimit,
                    "native media payload must be between 1 byte and 64 MiB");
    }
    // An expected type of 0 accepts a source of any type.
    if (expected_type != 0 && source.type != expected_type) {
        return fail(WriterErrorKind::InvalidInput,
                    "native media type does not match its Catalog field");
    }
    return check_media_read_limit(source.size, source.type);
}

Status check_media_read_limit(uint64_t size, uint16_t type) {
    if (size > media_read_limit(type)) {
        // Two messages are enough after check_native_media_size: it has already held the size to
        // 64 MiB, which is the limit of the other types, so only an icon or a NACP can still fail
        // here.
        return fail(WriterErrorKind::ResourceLimit, is_icon_type(type)
                                                        ? "icon exceeds the 16 MiB read limit"
                                                        : "NACP exceeds the 1 MiB read limit");
    }
    return {};
}

Result<uint32_t> stage_media_payloads(MediaStage& stage, MediaSource& source,
                                      uint16_t expected_type, const WriterOptions& options,
                                      WriterMemory& memory, uint64_t& peak_temporary_bytes,
                                      uint64_t temporary_bytes_in_use) {
    OW_TRY(check_native_media_size(source, expected_type));
    if (!source.reader)
        source.reader = std::make_unique<EmptySource>();

    // Payloads are appended, and the old end becomes this payload's `stage_offset`. It is needed
    // later to compare it, drop it again or copy it into the archive.
    auto end = stage.file->seek_end(0);
    if (!end)
        return std::unexpected(io_error(end.error()));
    const uint64_t stage_offset = *end;

    Bytes& buffer = piece_buffer(stage.buffer);
    Sha256 hash;
    for (uint64_t done = 0; done < source.size;) {
        OW_TRY(check_write_cancelled(options));
        size_t piece = static_cast<size_t>(std::min<uint64_t>(kMediaCopyPiece, source.size - done));
        uint64_t in_use =
            OW_TRY(checked_add(temporary_bytes_in_use, stage.staged_bytes, kTempOverflow));
        // The budget is checked before each piece is written. `staged_bytes` already holds the
        // earlier pieces of this payload: with nothing else in use, a payload of 100000 bytes is
        // checked at 65536 and then, with its last 34464 bytes, at 100000.
        OW_TRY(check_temp_disk_budget(options, OW_TRY(checked_add(in_use, piece, kTempOverflow))));
        MutableByteSpan span(buffer.data(), piece);
        OW_TRY(read_exact_counted(*source.reader, span, options, false));
        auto written = stage.file->write_all(span);
        if (!written)
            return std::unexpected(io_error(written.error()));
        hash.update(span);
        OW_TRY(add_to(stage.staged_bytes, piece, "Media byte count overflow"));
        // This plain addition cannot overflow, because the checked sum of the same two values
        // succeeded above.
        peak_temporary_bytes = std::max(peak_temporary_bytes, in_use + piece);
        done += piece;
    }

    // A source that is too short has already failed in read_exact_counted. One that is too long
    // shows only here, by giving another byte after its declared size.
    uint8_t probe = 0;
    auto extra = source.reader->read(MutableByteSpan(&probe, 1));
    if (!extra)
        return std::unexpected(io_error(extra.error()));
    if (*extra != 0) {
        return fail(WriterErrorKind::InvalidInput,
                    "native media stream contains bytes beyond its declared size");
    }
    const Digest digest = hash.finish();

    // Stays null for types other than icons, so those payloads are never shared: two identical
    // NACPs get two records.
    std::vector<uint32_t>* same_key = nullptr;
    if (is_icon_type(source.type)) {
        // The lookup creates an empty list for a new key. The pointer stays valid until the index
        // is added below, since a std::map does not move its elements. The type is part of the
        // key, so equal bytes staged as Png and as Jpeg remain separate.
        same_key = &stage.icon_index[{source.type, digest}];
        for (uint32_t earlier : *same_key) {
            const StagedMedia& record = stage.records[earlier];
            // An equal digest is not taken as proof; the bytes decide. Sizes must match first,
            // because the comparison reads `source.size` bytes from both offsets.
            if (record.size != source.size)
                continue;
            bool same = OW_TRY(
                same_staged_bytes(stage, record.stage_offset, stage_offset, source.size, options));
            if (same) {
                // The copy being dropped did occupy the disk, so `peak_temporary_bytes` keeps
                // counting it.
                OW_TRY(unstage_payload(stage, stage_offset, source.size));
                return earlier;
            }
        }
    }

    if (stage.records.size() >= kMaxMediaRecords) {
        return fail(WriterErrorKind::ResourceLimit, "Media record count exceeds TQ 0.1 limit");
    }
    // The index is the record's position in `records`, so records must never be reordered or
    // removed once an index has been returned.
    const uint32_t index = static_cast<uint32_t>(stage.records.size());
    if (same_key)
        same_key->push_back(index);
    try {
        // Room for one more record; growing geometrically keeps appends linear.
        if (stage.records.size() == stage.records.capacity())
            stage.records.reserve(std::max<size_t>(16, stage.records.capacity() * 2));
    } catch (const std::bad_alloc&) {
        return fail(WriterErrorKind::ResourceLimit, "unable to reserve Media record");
    }
    // The region offset stays 0 until build_media_header has seen all records.
    stage.records.push_back(StagedMedia{digest, source.size, stage_offset, 0, source.type});
    // A flat charge for each new record; an icon that shares an earlier record returns before it
    // and costs nothing.
    OW_TRY(charge_writer_memory(memory, 128, "Media record and index"));
    return index;
}

Bytes media_header_bytes(uint64_t region_size, uint32_t record_count) {
    // Zero-filled, so the bytes that no store below touches, 22 and 23, are written as zeros.
    Bytes out(kMediaHeaderSize, 0);
    std::memcpy(out.data(), "TQMD", 4);
    store_u16le(out.data() + 4, 1);
    store_u16le(out.data() + 6, kMediaHeaderSize);
    store_u64le(out.data() + 8, region_size);
    store_u32le(out.data() + 16, record_count);
    store_u16le(out.data() + 20, kMediaDescriptorSize);
    store_u32le(out.data() + 24, kMediaHeaderSize);
    // Must give the same value as `payload_start` in build_media_header, which places the payloads
    // by it. For two records it is 32 + 2 * 64 = 160, already a multiple of 16.
    uint64_t payload_start =
        (kMediaHeaderSize + uint64_t{kMediaDescriptorSize} * record_count + 15) & ~uint64_t{15};
    store_u32le(out.data() + 28, static_cast<uint32_t>(payload_start));
    return out;
}

Bytes media_descriptor_bytes(const StagedMedia& record) {
    Bytes out(kMediaDescriptorSize, 0);
    store_u16le(out.data(), record.type);
    // The same size goes into two fields, at offsets 4 and 12. The region offset at 20 is valid
    // only after build_media_header has assigned it.
    store_u64le(out.data() + 4, record.size);
    store_u64le(out.data() + 12, record.size);
    store_u64le(out.data() + 20, record.region_offset);
    std::memcpy(out.data() + 28, record.digest.data(), record.digest.size());
    return out;
}

Result<MediaLayout> build_media_header(std::vector<StagedMedia>& records) {
    MediaLayout layout;
    if (records.empty())
        return layout;
    if (records.size() > kMaxMediaRecords) {
        return fail(WriterErrorKind::ResourceLimit, "Media record count exceeds TQ 0.1 limit");
    }
    const uint32_t count = static_cast<uint32_t>(records.size());
    const uint64_t table_end = kMediaHeaderSize + uint64_t{kMediaDescriptorSize} * count;
    layout.payload_start = static_cast<uint32_t>((table_end + 15) & ~uint64_t{15});
    uint64_t end = layout.payload_start;
    for (StagedMedia& record : records) {
        // Each payload starts at the next multiple of 16, counted from the region start. With
        // sizes 100 and 50 the payloads start at 160, the first ends at 260, the second starts at
        // 272 and ends at 322, which is the region size: no padding follows the last one.
        record.region_offset = OW_TRY(checked_align_up(end, 16, "section offset overflow"));
        end = OW_TRY(checked_add(record.region_offset, record.size, "Media region size overflow"));
    }
    if (end > kMaxMediaRegionBytes) {
        return fail(WriterErrorKind::ResourceLimit, "Media region exceeds 4 GiB");
    }
    layout.region_size = end;

    Bytes& out = layout.header_and_descriptors;
    try {
        out.reserve(table_end);
    } catch (const std::bad_alloc&) {
        return fail(WriterErrorKind::ResourceLimit, "unable to reserve Media descriptors");
    }
    // Built only after the loop above, since the header holds the final region size and each
    // descriptor its record's region offset.
    Bytes header = media_header_bytes(end, count);
    out.insert(out.end(), header.begin(), header.end());
    for (const StagedMedia& record : records) {
        Bytes descriptor = media_descriptor_bytes(record);
        out.insert(out.end(), descriptor.begin(), descriptor.end());
    }
    return layout;
}

Status copy_stage_range(MediaStage& stage, uint64_t stage_offset, uint64_t length,
                        OutputWriter& writer, const WriterOptions& options,
                        uint64_t temporary_bytes_in_use, uint64_t& peak_temporary_bytes) {
    Bytes& buffer = piece_buffer(stage.buffer);
    for (uint64_t done = 0; done < length;) {
        OW_TRY(check_write_cancelled(options));
        size_t piece = static_cast<size_t>(std::min<uint64_t>(kMediaCopyPiece, length - done));
        MutableByteSpan span(buffer.data(), piece);
        auto read = stage.file->read_exact_at(span, stage_offset + done);
        if (!read)
            return std::unexpected(io_error(read.error()));
        OW_TRY(write_output_bytes(writer, span, options));
        // `writer.position()` stands for the whole output so far, so `temporary_bytes_in_use` must
        // not include the archive itself.
        uint64_t in_use =
            OW_TRY(checked_add(temporary_bytes_in_use, writer.position(), kTempOverflow));
        peak_temporary_bytes = std::max(peak_temporary_bytes, in_use);
        done += piece;
    }
    return {};
}

Status write_media_region(OutputWriter& writer, uint64_t region_position, const MediaLayout& layout,
                          MediaStage& stage, const WriterOptions& options,
                          uint64_t temporary_bytes_in_use, uint64_t& peak_temporary_bytes) {
    OW_TRY(write_output_bytes(writer, layout.header_and_descriptors, options));
    const uint64_t target = OW_TRY(
        checked_add(region_position, layout.payload_start, "Media payload position overflow"));
    static const uint8_t zeros[256] = {};
    // The header is 32 bytes and each descriptor 64, so the table already ends on a multiple of 16
    // and this loop normally has nothing to write.
    while (writer.position() < target) {
        size_t n =
            static_cast<size_t>(std::min<uint64_t>(sizeof zeros, target - writer.position()));
        OW_TRY(write_output_bytes(writer, ByteSpan(zeros, n), options));
    }
    // Computed once, as the stage file keeps its full size during the copy.
    const uint64_t in_use =
        OW_TRY(checked_add(temporary_bytes_in_use, stage.staged_bytes, kTempOverflow));
    for (size_t i = 0; i < stage.records.size(); ++i) {
        const StagedMedia& record = stage.records[i];
        uint64_t expected = OW_TRY(
            checked_add(region_position, record.region_offset, "Media payload offset overflow"));
        // Region offsets are aligned from the region start, but pad_output aligns the archive
        // position. The two agree only if `region_position` is a multiple of 16: from 4096, a
        // payload ending at 4356 is padded to 4368, which is 4096 + 272. Otherwise the write stops
        // here instead of storing payloads where their descriptors do not point.
        if (writer.position() != expected) {
            return fail(WriterErrorKind::InvalidInput,
                        "Media payload offsets are not contiguous/aligned as planned");
        }
        OW_TRY(copy_stage_range(stage, record.stage_offset, record.size, writer, options, in_use,
                                peak_temporary_bytes));
        // Nothing follows the last payload, because `region_size` ends at its last byte.
        if (i + 1 < stage.records.size())
            OW_TRY(pad_output(writer, 16, options));
    }
    return {};
}

}  // namespace ordwick
