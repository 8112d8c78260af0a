// Recording the restoration ranges of a block-compressed RomFS section.
#include "restore/compressed_ranges.h"

#include <algorithm>

#include "native/lz4_block.h"
#include "restore/lz4_encoder.h"
#include "restore/restoration_ranges.h"

namespace ordwick {
namespace {

// Walks a section's compression entries and records which RomFS file positions hold the content of
// its stored bytes. An LZ4 block that lies in one file and can be encoded again byte for byte is
// recorded whole; failing that, only its literal runs are, and stored entries become plain spans.
// Section offsets are mapped to physical places through the relocation runs. The context carries
// the state between blocks: the output list, one pending range that later literal runs may extend,
// the hash logs that worked, and a memory estimate held against a limit.
constexpr uint64_t kMaxPendingSpan = 65536;
// The order in which a full search tries hash logs; those already in the context's list are
// skipped, since they were tried just before.
constexpr uint8_t kSearchOrder[] = {13, 12, 14, 15, 16};

// Compares a running estimate, not measured use, so callers add the cost of a range first and
// check afterwards. Reaching the limit exactly is still allowed.
Status check_memory(const CompressedRangeContext& context) {
    if (context.memory > context.limit)
        return fail(WriterErrorKind::ResourceLimit,
                    "compressed restoration ranges exceed memory budget");
    return {};
}

// The file whose bytes hold the virtual offset (the last one starting at or
// before it), if the offset lies inside it.
const RomfsEntry* file_at(const CompressedRangeContext& context, uint64_t offset) {
    // The binary search needs `files` sorted by offset. With files at 0 (size 100) and 200 (size
    // 50), offset 120 finds the first file, fails the size test and gives null, because it lies in
    // the gap.
    auto it = std::upper_bound(context.files.begin(), context.files.end(), offset,
                               [](uint64_t o, const RomfsEntry& e) { return o < e.offset; });
    if (it == context.files.begin())
        return nullptr;
    const RomfsEntry& entry = *std::prev(it);
    return offset < entry.offset + entry.size ? &entry : nullptr;
}

// A stretch of stored bytes that is contiguous in one source file, so that a single range can
// describe it.
struct StoredRun {
    uint64_t physical_offset = 0;
    uint32_t file_index = 0;
    uint64_t offset = 0;  // from the piece's first stored byte
    uint64_t length = 0;
};

// The stored bytes [offset, offset + length) of the section split at
// relocation-run boundaries.
Result<std::vector<StoredRun>> split_runs(const BktrSectionReader& section, uint32_t nca_index,
                                          uint64_t offset, uint64_t length) {
    std::vector<StoredRun> runs;
    uint64_t done = 0;
    while (done < length) {
        const BktrLocation at = OW_TRY(find_bktr_base(section, nca_index, offset + done));
        // Each piece ends at the relocation run's end or at the end of the request. For offset
        // 100, length 50 and a run ending at 120, the pieces are 20 bytes at `offset` 0 and 30
        // bytes at `offset` 20.
        const uint64_t piece = std::min(length - done, at.run_end - (offset + done));
        // Without this check an empty piece would leave `done` unchanged and the loop would never
        // end.
        if (piece == 0)
            return fail(WriterErrorKind::Integrity, "BKTR relocations do not cover the offset");
        runs.push_back({at.physical_offset, at.file_index, done, piece});
        done += piece;
    }
    return runs;
}

// Finds a hash log with which the encoder turns the decoded bytes into exactly the stored ones.
// The remembered hash logs are tried first; the remaining candidates are tried only while
// `full_searches` lasts, which bounds the compression spent on blocks that no candidate
// reproduces. False means no match was found, not an error.
Result<bool> reproducing_hash_log(CompressedRangeContext& context, const DecodedLz4Block& block,
                                  uint8_t& found) {
    auto matches = [&](uint8_t hash_log) -> Result<bool> {
        OW_TRY(check_write_cancelled(*context.options));
        const Bytes encoded = OW_TRY(lz4_compress_deterministic(block.decoded, hash_log));
        // The four-iterator form also compares lengths, so an encoding that is merely a prefix of
        // the stored bytes does not match.
        return std::equal(encoded.begin(), encoded.end(), block.stored.begin(), block.stored.end());
    };
    for (size_t i = 0; i < context.hash_logs.size(); ++i) {
        if (OW_TRY(matches(context.hash_logs[i]))) {
            found = context.hash_logs[i];
            return true;
        }
    }
    if (context.full_searches == 0)
        return false;
    // The search is paid for before it runs, whether or not it finds a match.
    --context.full_searches;
    for (uint8_t hash_log : kSearchOrder) {
        if (std::find(context.hash_logs.begin(), context.hash_logs.end(), hash_log) !=
            context.hash_logs.end())
            continue;
        if (OW_TRY(matches(hash_log))) {
            // The newest find goes to the front, so the next block tries it first; beyond four the
            // last one is dropped and can then be found again only by another full search.
            context.hash_logs.insert(context.hash_logs.begin(), hash_log);
            if (context.hash_logs.size() > 4)
                context.hash_logs.resize(4);
            found = hash_log;
            return true;
        }
    }
    return false;
}

// Records the stored bytes of a literal run or stored entry that hold
// [virtual_offset, + length) of the view.
Status record_span(CompressedRangeContext& context, const BktrSectionReader& section,
                   uint64_t stored_offset, uint64_t virtual_offset, uint64_t length,
                   std::optional<uint64_t> marker) {
    const uint64_t end = virtual_offset + length;
    auto it = std::upper_bound(context.files.begin(), context.files.end(), virtual_offset,
                               [](uint64_t o, const RomfsEntry& e) { return o < e.offset; });
    // The search gives the first file starting after the offset, so the one before it may still
    // hold the span's first bytes.
    if (it != context.files.begin())
        --it;
    for (; it != context.files.end() && it->offset < end; ++it) {
        // Only the overlap with each file is recorded, and bytes between files are passed over.
        // For a span at 90 of length 50 with files at 0 (size 100) and 128 (size 50), the overlaps
        // are [90, 100) and [128, 140).
        const uint64_t overlap_start = std::max(virtual_offset, it->offset);
        const uint64_t overlap_end = std::min(end, it->offset + it->size);
        if (overlap_start >= overlap_end)
            continue;
        const std::string path = "romfs/" + it->path;
        // Holds because literals and stored entries appear unchanged in the view: with stored
        // offset 1000 for virtual offset 90, the byte at 128 is stored at 1038.
        const uint64_t stored_start = stored_offset + (overlap_start - virtual_offset);
        for (const StoredRun& run : OW_TRY(split_runs(section, context.nca_index, stored_start,
                                                      overlap_end - overlap_start))) {
            if (context.recorded->contains(run.file_index))
                continue;
            const uint64_t file_position = overlap_start - it->offset + run.offset;
            RestorationRange* pending = context.pending ? &*context.pending : nullptr;
            // Only literal runs with the same marker, source and path are joined, and only when
            // they move forward without overlap. The span limit counts the gaps between runs too,
            // which keeps the physical delta well within 32 bits.
            const bool extend =
                marker && pending && pending->lz4_literals && context.pending_marker == *marker &&
                pending->file_index == run.file_index && pending->path == path &&
                run.physical_offset >= pending->start + pending->length &&
                run.physical_offset + run.length - pending->start <= kMaxPendingSpan;
            if (extend) {
                context.memory +=
                    push_range_delta(*pending->lz4_literals,
                                     static_cast<uint32_t>(run.physical_offset - pending->start),
                                     static_cast<uint32_t>(file_position - pending->file_offset),
                                     static_cast<uint32_t>(run.length));
                // The range grows over the gap as well, and the literal list tells which bytes in
                // it come from the file. A pending range at 1000 with length 10, extended by 5
                // bytes at 1015, gets a delta of 15 and length 20.
                pending->length = run.physical_offset + run.length - pending->start;
            } else {
                // The old pending range must go out before it is replaced below, or it would be
                // lost.
                flush_pending_range(context);
                // The sums saturate so that a huge estimate cannot wrap round and pass the limit
                // check. A path of 20 bytes is charged 308.
                context.memory = saturating_add(
                    context.memory, saturating_add(saturating_mul(path.size(), 2), 268));
                RestorationRange range = plain_range(path, run.file_index, run.physical_offset,
                                                     run.length, file_position);
                // The first run is its own base, hence the zero deltas. A stored entry gets no
                // list, and so can never be extended by a later literal run.
                if (marker) {
                    auto list = std::make_shared<Lz4LiteralList>();
                    list->base = run.physical_offset;
                    push_range_delta(*list, 0, 0, static_cast<uint32_t>(run.length));
                    range.lz4_literals = std::move(list);
                    context.pending_marker = *marker;
                }
                context.pending = std::move(range);
            }
            OW_TRY(check_memory(context));
        }
    }
    return {};
}

// The literal runs of an LZ4 block: (offset in the stored bytes, offset in
// the decoded bytes, length). The block has decoded already, so it is well formed.
Result<std::vector<std::array<uint64_t, 3>>> literal_runs(ByteSpan stored) {
    // Walks the sequences without copying data. A token 0x52 at offset 0 means 5 literals and a
    // match of 2 + 4 bytes: the run is {1, 0, 5}, and the next token is at 8 with 11 bytes
    // decoded.
    std::vector<std::array<uint64_t, 3>> runs;
    size_t cursor = 0;
    uint64_t decoded = 0;
    while (cursor < stored.size()) {
        const uint8_t token = stored[cursor++];
        auto literals = nca_lz4_length(stored, cursor, token >> 4);
        if (!literals)
            return std::unexpected(io_error(literals.error()));
        if (*literals > stored.size() - cursor)
            return fail(WriterErrorKind::Io, "invalid NCA LZ4 block");
        if (*literals > 0)
            runs.push_back({cursor, decoded, *literals});
        cursor += *literals;
        decoded += *literals;
        // The last sequence of an LZ4 block ends after its literals, with no match offset to read.
        if (cursor >= stored.size())
            break;
        if (stored.size() - cursor < 2)
            return fail(WriterErrorKind::Io, "invalid NCA LZ4 block");
        cursor += 2;
        auto match = nca_lz4_length(stored, cursor, token & 0x0F);
        if (!match)
            return std::unexpected(io_error(match.error()));
        // LZ4 stores match lengths less the minimum of 4.
        decoded += *match + 4;
    }
    return runs;
}

}  // namespace

void flush_pending_range(CompressedRangeContext& context) {
    if (context.pending) {
        context.out->push_back(std::move(*context.pending));
        // Moving the value out leaves the optional engaged, so without the reset the next flush
        // would append a moved-from range.
        context.pending.reset();
    }
}

// Records the block as re-encodable pieces, or returns false with nothing recorded when it is
// empty, does not fit inside one file or has no matching hash log; the caller then falls back to
// literal runs.
Result<bool> record_compressed_ranges(CompressedRangeContext& context,
                                      const BktrSectionReader& section,
                                      const DecodedLz4Block& block) {
    const RomfsEntry* file = file_at(context, block.virtual_offset);
    if (!file || block.decoded.empty() ||
        block.virtual_offset + block.decoded.size() > file->offset + file->size)
        return false;
    uint8_t hash_log = 0;
    if (!OW_TRY(reproducing_hash_log(context, block, hash_log)))
        return false;
    // Ranges pending from earlier entries must precede this block's pieces to keep the output in
    // recording order.
    flush_pending_range(context);
    const std::string path = "romfs/" + file->path;
    for (const StoredRun& run :
         OW_TRY(split_runs(section, context.nca_index, block.stored_offset, block.stored.size()))) {
        if (context.recorded->contains(run.file_index))
            continue;
        // Every piece names the file position where the whole block starts, because the encoder
        // needs all of its input. A block of 1000 stored bytes split at 600 gives encoded offsets
        // 0 and 600, both with encoded length 1000.
        RestorationRange range = plain_range(path, run.file_index, run.physical_offset, run.length,
                                             block.virtual_offset - file->offset);
        auto piece = std::make_shared<Lz4Piece>();
        piece->stored_start = run.physical_offset;
        piece->encoded_offset = static_cast<uint32_t>(run.offset);
        piece->source_length = static_cast<uint32_t>(block.decoded.size());
        piece->encoded_length = static_cast<uint32_t>(block.stored.size());
        piece->hash_log = hash_log;
        range.lz4_piece = std::move(piece);
        context.out->push_back(std::move(range));
        context.memory =
            saturating_add(context.memory, saturating_add(saturating_mul(path.size(), 2), 320));
    }
    OW_TRY(check_memory(context));
    return true;
}

Result<bool> record_compressed_ranges(CompressedRangeContext& context,
                                      const BktrSectionReader& section,
                                      const LiteralRunPiece& run) {
    OW_TRY(record_span(context, section, run.stored_offset, run.virtual_offset, run.length,
                       run.marker));
    return true;
}

Result<bool> record_compressed_ranges(CompressedRangeContext& context,
                                      const BktrSectionReader& section,
                                      const StoredEntryPiece& entry) {
    OW_TRY(record_span(context, section, entry.stored_offset, entry.virtual_offset, entry.length,
                       std::nullopt));
    return true;
}

Status record_compressed_section(CompressedRangeContext& context, BktrSectionReader& section,
                                 uint64_t data_offset, const std::vector<CompressionEntry>& entries,
                                 uint64_t view_size) {
    Bytes stored;
    Bytes decoded;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (is_cancelled(context.options->cancel))
            return fail(WriterErrorKind::Cancelled, "NCA compression read cancelled");
        const CompressionEntry& entry = entries[i];
        // An entry carries no decoded length of its own: it reaches to the next entry, or to the
        // view's end for the last one, so the entries must be in virtual order.
        const uint64_t next = i + 1 < entries.size() ? entries[i + 1].virtual_offset : view_size;
        const uint64_t span = next - entry.virtual_offset;
        const uint64_t stored_offset = data_offset + entry.physical_offset;
        if (span == 0)
            continue;
        if (entry.codec == kCompressionStored) {
            OW_TRY(record_compressed_ranges(
                context, section, StoredEntryPiece{stored_offset, entry.virtual_offset, span}));
            continue;
        }
        if (entry.codec != kCompressionLz4)
            continue;  // zeros are never stored; other codecs hold nothing to record
        const std::vector<StoredRun> runs =
            OW_TRY(split_runs(section, context.nca_index, stored_offset, entry.physical_size));
        // Spares the read, decode and trial encodings when no run would be recorded. It also skips
        // an entry with no stored bytes, as the test holds for an empty list.
        if (std::all_of(runs.begin(), runs.end(), [&](const StoredRun& r) {
                return context.recorded->contains(r.file_index);
            }))
            continue;
        stored.resize(entry.physical_size);
        if (auto seeked = section.section_seek(SeekFrom::start(stored_offset)); !seeked)
            return std::unexpected(io_error(seeked.error()));
        if (auto read = read_exact(section, stored); !read)
            return std::unexpected(io_error(read.error()));
        if (auto done = decode_nca_lz4_block(stored, span, decoded); !done)
            return std::unexpected(io_error(done.error()));
        // A fresh marker for each decoded block keeps literal runs of different blocks from being
        // joined into one range.
        ++context.marker;
        const bool whole = OW_TRY(record_compressed_ranges(
            context, section,
            DecodedLz4Block{decoded, stored, stored_offset, entry.virtual_offset}));
        if (whole)
            continue;
        for (const auto& [in_stored, in_decoded, length] : OW_TRY(literal_runs(stored)))
            OW_TRY(record_compressed_ranges(
                context, section,
                LiteralRunPiece{stored_offset + in_stored, entry.virtual_offset + in_decoded,
                                length, context.marker}));
    }
    // The last range may still be pending, and nothing after the loop would append it.
    flush_pending_range(context);
    return {};
}

}  // namespace ordwick
