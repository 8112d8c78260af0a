// The write phase of an edit, through one buffered writer whose every byte
// passes the position, cancellation and archive-size checks.
#include "edit/generation_writer.h"

#include <algorithm>

#include "archive/catalog_writer.h"
#include "archive/media_region.h"
#include "archive/output_writer.h"
#include "reader/payload_output.h"
#include "reader/stored_block.h"

namespace ordwick {

namespace {

// Lays out a new generation and writes it front to back, either as a whole new file or appended to
// the archive being edited. plan_media_region fixes the Media offsets before anything is written,
// because the disk estimate and the descriptors need them. The sections follow in the order Data,
// Media, Catalog, Manifest, block index and integrity table, with `position` tracking the file
// offset throughout. The header is built last, from the offsets, sizes and digests gathered on the
// way.
constexpr uint64_t kIntegrityPieceValues = 16384;
constexpr uint64_t kPerBlockEstimate = 280;
constexpr uint64_t kAlignmentSlack = 15;

std::unexpected<WriterError> integrity(const char* message) {
    return fail(WriterErrorKind::Integrity, message);
}
std::unexpected<WriterError> limit(const char* message) {
    return fail(WriterErrorKind::ResourceLimit, message);
}

// In place, blocks of the archive being edited stay where they are and only their index entries
// are written anew. This must be asked before write_generation resets the block's source to
// kSourceArchive.
bool writes_block(const GenerationLayout& layout, const StoredBlockRecord& block) {
    return layout.mode == GenerationMode::Rewrite || block.payload.source_index != kSourceArchive;
}

bool decodes_block(const GenerationLayout& layout, const StoredBlockRecord& block) {
    return layout.raw_rewrite && block.codec == BlockCodec::Zstandard;
}

// True when the Catalog section lists a source-resource extension.
bool has_source_resources(ByteSpan catalog) {
    // Walks the extension table and reads the kind at the start of each record. A catalog too
    // short for its header, or a table that runs past the end before a match, gives false.
    if (catalog.size() < kCatalogHeaderSize)
        return false;
    const uint32_t count = load_u32le(catalog.data() + 40);
    const uint64_t table = load_u64le(catalog.data() + 88);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = table + i * kCatalogExtensionRecordSize;
        if (at + 4 > catalog.size())
            return false;
        if (load_u32le(catalog.data() + at) == kExtensionSourceResources)
            return true;
    }
    return false;
}

struct MediaPlan {
    Bytes header_and_descriptors;
    uint64_t payload_start = 0;
    uint64_t region_size = 0;
};

// Assigns the offsets first, then builds the header and descriptors, which need the total size and
// those offsets. Without Media the plan stays empty, with size 0.
Result<MediaPlan> plan_media_region(std::vector<MediaPlanRecord>& media) {
    MediaPlan plan;
    if (media.empty())
        return plan;
    const uint64_t table_end = kMediaHeaderSize + uint64_t{kMediaDescriptorSize} * media.size();
    plan.payload_start = (table_end + 15) & ~uint64_t{15};
    uint64_t end = plan.payload_start;
    for (MediaPlanRecord& record : media) {
        // Each payload starts at a multiple of 16 from the region's start: with payload_start 112
        // and sizes 20 and 5, the offsets are 112 and 144, and the region ends unpadded at 149.
        record.region_offset = OW_TRY(checked_align_up(end, 16, "Media region size overflow"));
        end = OW_TRY(checked_add(record.region_offset, record.size, "Media region size overflow"));
    }
    if (end > kMaxMediaRegionBytes)
        return limit("repacked Media region exceeds 4 GiB");
    plan.region_size = end;
    Bytes header = media_header_bytes(end, static_cast<uint32_t>(media.size()));
    plan.header_and_descriptors.insert(plan.header_and_descriptors.end(), header.begin(),
                                       header.end());
    for (const MediaPlanRecord& record : media) {
        StagedMedia staged{record.digest, record.size, 0, record.region_offset, record.type};
        Bytes descriptor = media_descriptor_bytes(staged);
        plan.header_and_descriptors.insert(plan.header_and_descriptors.end(), descriptor.begin(),
                                           descriptor.end());
    }
    return plan;
}

Result<uint64_t> aligned(uint64_t value) {
    return checked_align_up(value, kSectionAlignment, "section offset overflow");
}

}  // namespace

// Starts past both the real size and the claimed end, so appended data overwrites neither: size
// 5000 with a claimed end of 6000 gives 6000, rounded up to the section alignment.
Result<uint64_t> append_start_of(uint64_t archive_size, uint64_t claimed_end) {
    return aligned(std::max(archive_size, claimed_end));
}

// Changes its arguments: blocks get their new offsets and, in a raw rewrite, a new codec and
// stored size. Media records get only region_offset; their payload ranges keep pointing at the
// sources. After a failure, some of these changes and part of the output may remain.
Result<WrittenGeneration> write_generation(File& output, const GenerationLayout& layout,
                                           std::vector<StoredBlockRecord>& blocks,
                                           std::vector<MediaPlanRecord>& media, ByteSpan catalog,
                                           ByteSpan manifest,
                                           std::span<const ArchiveSource* const> sources,
                                           const WriterOptions& options) {
    WrittenGeneration result;
    const MediaPlan media_plan = OW_TRY(plan_media_region(media));

    // The temporary-disk estimate of this phase.
    const char* overflow = "temporary disk usage overflow";
    uint64_t estimate = layout.staged_size;
    OW_TRY(add_to(estimate, catalog.size(), overflow));
    OW_TRY(add_to(estimate, manifest.size(), overflow));
    OW_TRY(add_to(estimate, media_plan.region_size, overflow));
    // Kept blocks are charged too, since the index and integrity table are written in full. With 3
    // blocks, 2 of them written with 1000 and 500 bytes, the blocks account for 840 + 1015 + 515 =
    // 2370 bytes.
    OW_TRY(add_to(estimate, OW_TRY(checked_mul(kPerBlockEstimate, blocks.size(), overflow)),
                  overflow));
    for (const StoredBlockRecord& block : blocks) {
        if (!writes_block(layout, block))
            continue;
        OW_TRY(add_to(estimate,
                      decodes_block(layout, block) ? block.logical_size : block.stored_size,
                      overflow));
        OW_TRY(add_to(estimate, kAlignmentSlack, overflow));
    }
    OW_TRY(add_to(estimate, kHeaderAreaSize, overflow));
    OW_TRY(check_temp_disk_budget(options, estimate));
    result.peak_temporary_bytes = estimate;

    uint64_t position = layout.mode == GenerationMode::InPlace ? layout.append_start : 0;
    // The buffered writer continues from the file's current offset, so the file must be placed
    // where `position` says before anything is written.
    if (auto placed = output.seek_set(position); !placed)
        return std::unexpected(io_error(placed.error()));
    OutputWriter writer(output);
    if (layout.mode == GenerationMode::Rewrite) {
        static const uint8_t kZeroHeader[kHeaderAreaSize] = {};
        OW_TRY(write_at_position(writer, position, ByteSpan(kZeroHeader, sizeof kZeroHeader),
                                 options));
    }
    // Taken after the zeroed header area, which appended_bytes therefore leaves out.
    const uint64_t start = position;

    // Data blocks.
    std::vector<uint32_t> integrity_crcs;
    std::vector<BlockRecord> index_records;
    index_records.reserve(blocks.size());
    Bytes frame, decoded;
    ZstdDecoder decoder;
    uint64_t last_end = kDataRegionOffset;
    uint64_t stored_total = 0;
    for (size_t id = 0; id < blocks.size(); ++id) {
        StoredBlockRecord& block = blocks[id];
        if (block.payload.length != block.stored_size)
            return integrity("stored payload range does not match output block descriptor");
        uint64_t offset = block.payload.offset;
        if (writes_block(layout, block)) {
            OW_TRY(pad_to_position(writer, position, OW_TRY(aligned(position)), options));
            result.written_blocks.push_back(static_cast<uint32_t>(id));
            offset = position;
            if (decodes_block(layout, block)) {
                const uint8_t from = block.payload.source_index;
                if (from >= sources.size() || !sources[from])
                    return integrity("payload source handle is missing");
                const size_t n = OW_TRY(
                    decode_stored_block(*sources[from], block, frame, decoded, decoder, options));
                const ByteSpan bytes(decoded.data(), n);
                if (!matches_crc32c_granules(block, bytes))
                    return integrity("source block CRC-32C mismatch during RAW rewrite");
                // The CRCs cover logical bytes and stay valid for the raw form. Codec and stored
                // size must change before the index record below is built from them.
                block.codec = BlockCodec::Raw;
                block.stored_size = block.logical_size;
                OW_TRY(write_at_position(writer, position, bytes, options));
            } else {
                OW_TRY(copy_payload(writer, position, sources, block.payload, options));
            }
        }
        // Applies to kept and written blocks alike: offsets rise with the id and may leave gaps,
        // but not overlap. A kept block listed after an appended one that lies further on is
        // refused.
        if (offset % kSectionAlignment != 0 || offset < OW_TRY(aligned(last_end)))
            return integrity("in-place edit would reorder or overlap Data blocks");
        block.payload = PayloadRange{offset, block.stored_size, kSourceArchive};
        if (integrity_crcs.size() > UINT32_MAX)
            return limit("check count exceeds u32");
        // The table's size before the insert is the position of this block's first CRC: if the
        // first block has 4 CRCs, the second block's record points at 4.
        BlockRecord record{offset, block.logical_size, block.stored_size,
                           static_cast<uint32_t>(integrity_crcs.size()), block.codec};
        try {
            integrity_crcs.insert(integrity_crcs.end(), block.integrity_crcs.begin(),
                                  block.integrity_crcs.end());
        } catch (const std::exception&) {
            return limit("unable to reserve integrity table");
        }
        index_records.push_back(record);
        last_end = offset + block.stored_size;
        stored_total += block.stored_size;
    }
    HeaderSlotFields fields;
    if (!blocks.empty()) {
        fields.data_offset = kDataRegionOffset;
        fields.data_size = last_end - kDataRegionOffset;
    }

    // Metadata tail.
    result.data_end = OW_TRY(aligned(std::max(last_end, position)));
    // data_end uses the larger value because, in place with nothing appended, `position` may
    // already lie past the last kept block.
    OW_TRY(pad_to_position(writer, position, result.data_end, options));
    if (!media.empty()) {
        fields.media_offset = result.data_end;
        fields.media_size = media_plan.region_size;
        OW_TRY(write_at_position(writer, position, media_plan.header_and_descriptors, options));
        const char* media_overflow = "Media offset overflow";
        OW_TRY(pad_to_position(
            writer, position,
            OW_TRY(checked_add(fields.media_offset, media_plan.payload_start, media_overflow)),
            options));
        for (uint32_t i = 0; i < media.size(); ++i) {
            const MediaPlanRecord& record = media[i];
            OW_TRY(pad_to_position(
                writer, position,
                OW_TRY(checked_add(fields.media_offset, record.region_offset, media_overflow)),
                options));
            // The Media region is written whole, including records that were already in the
            // archive; only staged ones are listed in new_media.
            OW_TRY(copy_payload(writer, position, sources, record.payload, options));
            if (record.payload.source_index == kSourceStagedAddition)
                result.new_media.push_back(i);
        }
        // The descriptors are already written, so payloads that ended elsewhere would not match
        // them.
        if (position != fields.media_offset + media_plan.region_size)
            return integrity("repacked Media length differs from its plan");
    }
    fields.catalog_offset = OW_TRY(aligned(position));
    OW_TRY(pad_to_position(writer, position, fields.catalog_offset, options));
    OW_TRY(write_at_position(writer, position, catalog, options));
    fields.catalog_size = catalog.size();
    fields.manifest_offset = OW_TRY(aligned(position));
    OW_TRY(pad_to_position(writer, position, fields.manifest_offset, options));
    OW_TRY(write_at_position(writer, position, manifest, options));
    fields.manifest_size = manifest.size();

    IndexDigest index_digest;
    if (!blocks.empty()) {
        fields.block_index_offset = OW_TRY(aligned(position));
        OW_TRY(pad_to_position(writer, position, fields.block_index_offset, options));
        for (const BlockRecord& record : index_records) {
            const BlockIndexEntryBytes entry = serialize_block_index_entry(record);
            // The digest takes every block record first and the CRCs in the loop below, the order
            // in which both are written.
            index_digest.add_block(record);
            OW_TRY(write_at_position(writer, position, entry, options));
        }
        fields.integrity_offset = OW_TRY(aligned(position));
        OW_TRY(pad_to_position(writer, position, fields.integrity_offset, options));
        Bytes piece;
        // Serialized in pieces to bound the buffer: 20000 values go out as 16384 and 3616.
        for (size_t at = 0; at < integrity_crcs.size(); at += kIntegrityPieceValues) {
            const size_t n = std::min<size_t>(kIntegrityPieceValues, integrity_crcs.size() - at);
            std::span<const uint32_t> values(integrity_crcs.data() + at, n);
            piece.clear();
            append_integrity_bytes(values, piece);
            index_digest.add_integrity(values);
            OW_TRY(write_at_position(writer, position, piece, options));
        }
    }
    result.end = position;
    // The shift rejects an end that does not fit a signed 64-bit file offset.
    if (result.end > options.max_archive_size || (result.end >> 63) != 0)
        return limit("repacked archive exceeds supported size");

    fields.archive_size = result.end;
    fields.block_count = blocks.size();
    fields.integrity_size = kIntegrityEntrySize * integrity_crcs.size();
    fields.catalog_digest = sha256(catalog);
    fields.manifest_digest = sha256(manifest);
    fields.index_digest = index_digest.finish();
    fields.generation = layout.generation;
    fields.source_resources = has_source_resources(catalog);
    result.header = serialize_header_slot(fields);

    // The header slots are written straight to the file, past the buffer. Buffered bytes must land
    // first, or a later flush could put the zeroed header area over them.
    OW_TRY(flush_output(writer));
    // A new file gets the same header in both slots. In place, the slots are left alone and the
    // header is only handed back in result.header.
    if (layout.mode == GenerationMode::Rewrite) {
        for (uint64_t slot : {kHeaderSlot0Offset, kHeaderSlot1Offset}) {
            if (auto w = output.write_all_at(result.header, slot); !w)
                return std::unexpected(io_error(w.error()));
        }
    }
    if (layout.sources_read)
        layout.sources_read();
    // A file flushed before anyone else may see it only starts its write-back.
    if (options.durable == 0)
        (void)output.start_writeback(0, 0);
    else if (auto synced = output.sync(); !synced)
        return std::unexpected(io_error(synced.error()));

    result.appended_bytes = result.end - start;
    // Counts padding and the gaps between blocks: if 10000 bytes lie between kDataRegionOffset and
    // data_end and 7000 of them are stored blocks, 3000 are dead. The comparison keeps the
    // unsigned subtraction from wrapping.
    result.dead_bytes = result.data_end > kDataRegionOffset + stored_total
                            ? result.data_end - (kDataRegionOffset + stored_total)
                            : 0;
    const char* accounting = "temporary disk accounting overflow";
    // The budget is checked again with the bytes really written, and the reported peak is the
    // larger of this sum and the estimate.
    uint64_t after = result.appended_bytes;
    OW_TRY(add_to(after, layout.staged_temporary_bytes, accounting));
    OW_TRY(check_temp_disk_budget(options, after));
    result.peak_temporary_bytes = std::max(result.peak_temporary_bytes, after);
    return result;
}

}  // namespace ordwick
