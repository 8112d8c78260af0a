// Plans and writes the metadata tail of a new archive and its header slots.
#include "archive/archive_tail.h"

#include <algorithm>

#include "archive/write_archive.h"

namespace ordwick {

namespace {

// Entries of the integrity table written per piece (64 KiB).
constexpr size_t kIntegrityPieceEntries = 16384;

// Lays out and writes what follows the data blocks of an archive: media region, catalog, manifest,
// block index and integrity table, and then both header slots. The whole layout is computed first
// from the writer's position, so size and disk limits are checked before any tail byte is written.
// Writing then repeats the same section order and compares positions with the plan. The header
// slots come last because they carry digests of the sections.
struct TailPlan {
    HeaderSlotFields fields;
    uint64_t data_end = 0;
};

Result<TailPlan> plan_tail(uint64_t data_end, const TailContent& content) {
    TailPlan plan;
    HeaderSlotFields& f = plan.fields;
    plan.data_end = data_end;
    const uint64_t block_count = content.blocks.size();
    if (block_count > UINT32_MAX)
        return fail(WriterErrorKind::ResourceLimit, "block count exceeds u32");
    const uint64_t index_length = OW_TRY(checked_table_size(block_count, kBlockIndexEntrySize));
    const uint64_t integrity_length =
        OW_TRY(checked_table_size(content.integrity.size(), kIntegrityEntrySize));

    // The cursor runs through the sections in the order they are written later. Moving a section
    // here without moving its write makes the position checks fail.
    uint64_t cursor = data_end;
    if (!content.stage->records.empty()) {
        f.media_size = content.media->region_size;
        f.media_offset = OW_TRY(plan_section(cursor, f.media_size));
    }
    f.catalog_size = content.catalog.size();
    f.catalog_offset = OW_TRY(plan_section(cursor, f.catalog_size));
    f.manifest_size = content.manifest.size();
    f.manifest_offset = OW_TRY(plan_section(cursor, f.manifest_size));
    // Without blocks the index, integrity and data fields keep their initial values, and the
    // writer skips both tables under the same condition.
    if (block_count > 0) {
        f.block_count = block_count;
        f.block_index_offset = OW_TRY(plan_section(cursor, index_length));
        f.integrity_size = integrity_length;
        f.integrity_offset = OW_TRY(plan_section(cursor, integrity_length));
        f.data_offset = kDataRegionOffset;
        // The subtraction needs data_end to be at or past the start of the data region, as the
        // writer's position is once blocks are written.
        f.data_size = data_end - kDataRegionOffset;
    }
    f.archive_size = cursor;
    f.source_resources = content.source_resources;
    return plan;
}

Status check_planned_position(const OutputWriter& writer, uint64_t planned, const char* message) {
    if (writer.position() != planned)
        return fail(WriterErrorKind::InvalidInput, message);
    return {};
}

Status write_section(OutputWriter& writer, ByteSpan bytes, const WriterOptions& options) {
    OW_TRY(pad_output(writer, kSectionAlignment, options));
    return write_output_bytes(writer, bytes, options);
}

Status write_slot_at(File& file, const HeaderSlotBytes& slot, uint64_t offset) {
    auto written = file.write_all_at(slot, offset);
    if (!written)
        return std::unexpected(io_error(written.error()));
    return {};
}

}  // namespace

// Returns the aligned start and moves the cursor to the unaligned end, so padding belongs to the
// section after it. With an alignment of 4096, a cursor of 5000 and a length of 300 would give
// offset 8192 and leave the cursor at 8492.
Result<uint64_t> plan_section(uint64_t& cursor, uint64_t length) {
    const uint64_t offset = OW_TRY(align_up(cursor, kSectionAlignment));
    cursor = OW_TRY(checked_add(offset, length, "planned archive overflows u64"));
    return offset;
}

Result<WrittenTail> write_archive_tail(OutputWriter& writer, const TailContent& content,
                                       const WriterOptions& options, uint64_t media_peak) {
    // The position must be read here, before any padding or section is written, since it marks the
    // end of the data.
    TailPlan plan = OW_TRY(plan_tail(writer.position(), content));
    HeaderSlotFields& f = plan.fields;
    if (f.archive_size > options.max_archive_size) {
        return fail(WriterErrorKind::ResourceLimit,
                    "planned archive exceeds configured size limit");
    }
    // Staged media and the finished archive are counted as being on disk together, so the budget
    // is checked against their sum.
    const uint64_t combined = OW_TRY(checked_add(content.stage->staged_bytes, f.archive_size,
                                                 "temporary disk accounting overflow"));
    OW_TRY(check_temp_disk_budget(options, combined));

    uint64_t peak = media_peak;
    if (!content.stage->records.empty()) {
        OW_TRY(pad_output(writer, kSectionAlignment, options));
        // Checked before the region is written, so a layout mismatch is reported by name and not
        // only by the size check at the end.
        OW_TRY(check_planned_position(writer, f.media_offset,
                                      "Media region is not at its planned offset"));
        OW_TRY(write_media_region(writer, f.media_offset, *content.media, *content.stage, options,
                                  0, peak));
    }
    OW_TRY(write_section(writer, content.catalog, options));
    OW_TRY(write_section(writer, content.manifest, options));

    IndexDigest index_digest;
    if (!content.blocks.empty()) {
        OW_TRY(pad_output(writer, kSectionAlignment, options));
        OW_TRY(check_planned_position(writer, f.block_index_offset,
                                      "block index is not at its planned offset"));
        for (const BlockRecord& record : content.blocks) {
            BlockIndexEntryBytes entry = serialize_block_index_entry(record);
            // The digest takes in the records in index order and then the integrity entries, in
            // step with the writes; a reader must feed it in that order to get the same value.
            index_digest.add_block(record);
            OW_TRY(write_output_bytes(writer, entry, options));
        }
        OW_TRY(pad_output(writer, kSectionAlignment, options));
        OW_TRY(check_planned_position(writer, f.integrity_offset,
                                      "integrity table is not at its planned offset"));
        Bytes piece;
        // Works in pieces so the serialized table is never held whole. 40000 entries go out as
        // 16384, 16384 and 7232.
        for (size_t at = 0; at < content.integrity.size(); at += kIntegrityPieceEntries) {
            auto entries = content.integrity.subspan(
                at, std::min(kIntegrityPieceEntries, content.integrity.size() - at));
            piece.clear();
            append_integrity_bytes(entries, piece);
            index_digest.add_integrity(entries);
            OW_TRY(write_output_bytes(writer, piece, options));
        }
    }
    // The catalog and manifest have no position check of their own; a shift in either shows up
    // here at the latest.
    if (writer.position() != f.archive_size) {
        return fail(WriterErrorKind::Integrity,
                    "serialized archive size differs from the planned section layout");
    }

    WrittenTail tail;
    tail.archive_size = f.archive_size;
    // The reported peak is the larger of the media stage's own peak and the sum checked against
    // the budget.
    tail.peak_temporary_bytes = std::max(peak, combined);
    f.catalog_digest = sha256(content.catalog);
    f.manifest_digest = sha256(content.manifest);
    f.index_digest = index_digest.finish();
    f.generation = 0;
    tail.slot = serialize_header_slot(f);

    // The slots are written to the file by offset and not through the writer, so its pending
    // output is flushed first. Both slots get the same bytes, with generation 0.
    OW_TRY(flush_output(writer));
    OW_TRY(write_slot_at(writer.file(), tail.slot, kHeaderSlot0Offset));
    OW_TRY(write_slot_at(writer.file(), tail.slot, kHeaderSlot1Offset));
    return tail;
}

}  // namespace ordwick
