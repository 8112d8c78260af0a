// Collecting, normalising and decoding the restoration ranges of an archive.
#include "restore/restoration_ranges.h"

#include <algorithm>

#include "restore/native_extraction.h"
#include "restore/native_snapshot_files.h"

namespace ordwick {
namespace {

constexpr uint64_t kDigestBytes = 32;

// The end is exclusive: the first archive position after the range.
uint64_t range_end(const RestorationRange& r) {
    return r.start + r.length;
}

// Writes seven bits per byte, lowest group first, with the high bit set on all but the last byte:
// 300 becomes AC 02. The do-while makes zero take one byte, so each value leaves something to
// read.
void push_leb128(Bytes& out, uint32_t value) {
    do {
        uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value != 0)
            byte |= 0x80;
        out.push_back(byte);
    } while (value != 0);
}

// The copy of `r` that starts at `t` (inside it).
RestorationRange trimmed(const RestorationRange& r, uint64_t t) {
    RestorationRange out = r;
    out.start = t;
    out.length = range_end(r) - t;
    if (r.lz4_literals || r.lz4_piece)
        return out;  // their shared data locates every byte
    if (r.hash_block_size == 0) {
        out.file_offset = r.file_offset + (t - r.start);
    } else {
        // `d` is the distance from the start of the range's first digest. With 4096-byte hash
        // blocks, start 1000 and skip 10, trimming to 1050 gives d = 60: the file offset moves on
        // by one block (4096) and the new skip is 28. Dividing before multiplying keeps the offset
        // on a block boundary.
        const uint64_t d = t - r.start + r.hash_skip;
        out.file_offset = r.file_offset + d / kDigestBytes * r.hash_block_size;
        out.hash_skip = static_cast<uint8_t>(d % kDigestBytes);
    }
    return out;
}

// `offset` is relative to the start of the decoded window, so callers subtract `w0`; for file
// pieces it is a position in the file.
RangePiece literal_piece(uint64_t offset, uint64_t length) {
    RangePiece piece;
    piece.kind = RangePiece::Kind::Literal;
    piece.offset = offset;
    piece.length = length;
    return piece;
}

RangePiece file_piece(const std::string& path, uint64_t offset, uint64_t length) {
    RangePiece piece;
    piece.kind = RangePiece::Kind::FileRange;
    piece.path = path;
    piece.offset = offset;
    piece.length = length;
    return piece;
}

// The pieces of [b, b + m) of an LZ4 literal range: its runs from the file,
// the gaps between them from the archive.
void decode_literal_runs(const RestorationRange& q, uint64_t w0, uint64_t b, uint64_t m,
                         std::vector<RangePiece>& out) {
    // Runs are located from `list.base`, not from the start of `q`, so a trimmed range decodes
    // correctly with its list unchanged. With base 1000, a run (10, 500, 20) and the window [1000,
    // 1050), the output is a 10-byte literal, 20 bytes from `file_offset` + 500, and a 20-byte
    // literal at window offset 30.
    const Lz4LiteralList& list = *q.lz4_literals;
    const uint64_t stop = b + m;
    uint64_t cursor = b;
    uint32_t a_sum = 0;
    uint32_t b_sum = 0;
    size_t at = 0;
    while (at < list.deltas.size()) {
        // Each read advances `at`, so the order must match `push_range_delta`. The first two
        // values are differences and are summed; the third is the run's own length. The sums must
        // be updated even for runs that are then skipped, as later runs build on them.
        a_sum += read_leb128(list.deltas, at);
        b_sum += read_leb128(list.deltas, at);
        const uint32_t c = read_leb128(list.deltas, at);
        const uint64_t run_start = list.base + a_sum;
        const uint64_t run_end = run_start + c;
        if (run_end <= b)
            continue;
        // Stopping here relies on the runs being stored in ascending order of start.
        if (run_start >= stop)
            break;
        const uint64_t part_start = std::max(run_start, b);
        const uint64_t part_end = std::min(run_end, stop);
        if (part_start > cursor)
            out.push_back(literal_piece(cursor - w0, part_start - cursor));
        out.push_back(file_piece(q.path, q.file_offset + b_sum + (part_start - run_start),
                                 part_end - part_start));
        cursor = part_end;
    }
    if (cursor < stop)
        out.push_back(literal_piece(cursor - w0, stop - cursor));
}

}  // namespace

// An estimate for the memory budget: twice the path length plus a flat 160, and for a literal list
// its capacity plus 64. A list is counted in full for each range that refers to it. Saturating
// sums stay at the maximum instead of wrapping below the limit.
uint64_t restoration_range_measure(const RestorationRange& range) {
    uint64_t measure = saturating_add(saturating_mul(range.path.size(), 2), 160);
    if (range.lz4_literals)
        measure =
            saturating_add(measure, saturating_add(range.lz4_literals->deltas.capacity(), 64));
    return measure;
}

// Returns the number of bytes added. After (10, 500, 20), the entry (40, 530, 5) is stored as 30,
// 30, 5. A smaller `a` or `b` than before wraps in unsigned arithmetic, and the reader's 32-bit
// sums wrap back to the right value.
size_t push_range_delta(Lz4LiteralList& list, uint32_t a, uint32_t b, uint32_t c) {
    const size_t before = list.deltas.size();
    push_leb128(list.deltas, a - list.prev_a);
    push_leb128(list.deltas, b - list.prev_b);
    push_leb128(list.deltas, c);
    list.prev_a = a;
    list.prev_b = b;
    return list.deltas.size() - before;
}

// Leaves `cursor` after the last byte consumed. If the input ends early, it returns the bits
// gathered so far, or 0 when nothing was left. The modulo keeps the shift below the width of the
// type on overlong input.
uint32_t read_leb128(ByteSpan bytes, size_t& cursor) {
    uint32_t value = 0;
    unsigned shift = 0;
    while (cursor < bytes.size()) {
        const uint8_t byte = bytes[cursor++];
        value |= static_cast<uint32_t>(byte & 0x7F) << (shift % 32);
        shift += 7;
        if ((byte & 0x80) == 0)
            break;
    }
    return value;
}

// Returns the index of the first range ending after `x`, or the list size if there is none. The
// binary search needs ends in ascending order, which `normalise_restoration_ranges` provides.
size_t find_range_end(const std::vector<RestorationRange>& ranges, uint64_t x) {
    auto it = std::partition_point(ranges.begin(), ranges.end(),
                                   [x](const RestorationRange& r) { return range_end(r) <= x; });
    return static_cast<size_t>(it - ranges.begin());
}

// Leaves non-empty ranges in ascending order without overlap, covering the same positions as
// before. For example, [0, 10), [2, 5) and [8, 15) become [0, 10) and [10, 15).
void normalise_restoration_ranges(std::vector<RestorationRange>& ranges) {
    if (ranges.empty())
        return;
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const RestorationRange& a, const RestorationRange& b) {
                         if (a.start != b.start)
                             return a.start < b.start;
                         return a.length > b.length;
                     });
    std::vector<RestorationRange> out;
    size_t i = 0;
    uint64_t t = ranges.front().start;
    while (i < ranges.size()) {
        const RestorationRange* best = nullptr;
        // Among the ranges starting at or before `t`, the one reaching furthest wins; the others
        // end no later and can be dropped for good. The strict comparison with the stable sort
        // lets the earliest added win between identical extents.
        for (; i < ranges.size() && ranges[i].start <= t; ++i) {
            if (!best || range_end(ranges[i]) > range_end(*best))
                best = &ranges[i];
        }
        if (best && range_end(*best) > t) {
            out.push_back(trimmed(*best, t));
            t = range_end(*best);
        } else if (i < ranges.size()) {
            // Nothing reaches past `t`, so the sweep jumps over the gap to the next start.
            t = ranges[i].start;
        }
    }
    ranges = std::move(out);
}

// Splits the archive window [w0, w0 + n) into consecutive pieces that cover it completely, with
// literals where no range applies. `ranges` must be normalised, as the search for the starting
// index depends on it.
std::vector<RangePiece> decode_restoration_ranges(const std::vector<RestorationRange>& ranges,
                                                  uint64_t w0, uint64_t n) {
    std::vector<RangePiece> out;
    const uint64_t end = w0 + n;
    size_t i = find_range_end(ranges, w0);
    const RestorationRange* q = nullptr;
    uint64_t b = w0;
    while (b < end) {
        for (; i < ranges.size() && ranges[i].start <= b; ++i) {
            if (!q || range_end(ranges[i]) > range_end(*q))
                q = &ranges[i];
        }
        if (q && b < range_end(*q)) {
            const uint64_t m = std::min(end, range_end(*q)) - b;
            if (q->lz4_piece) {
                RangePiece piece;
                piece.kind = RangePiece::Kind::DerivedLz4;
                piece.path = q->path;
                piece.offset = q->file_offset;
                piece.length = m;
                piece.source_length = q->lz4_piece->source_length;
                piece.encoded_length = q->lz4_piece->encoded_length;
                // Measured from the archive position where the stored piece begins, so trimming
                // does not disturb it: with `stored_start` 5000 and `encoded_offset` 7, position
                // 5100 gives 107.
                piece.encoded_offset = static_cast<uint32_t>((b - q->lz4_piece->stored_start) +
                                                             q->lz4_piece->encoded_offset);
                piece.hash_log = q->lz4_piece->hash_log;
                out.push_back(std::move(piece));
            } else if (q->lz4_literals) {
                decode_literal_runs(*q, w0, b, m, out);
            } else if (q->hash_block_size != 0) {
                const uint64_t d = b - q->start + q->hash_skip;
                RangePiece piece;
                piece.kind = RangePiece::Kind::DerivedHash;
                piece.path = q->path;
                piece.offset = q->file_offset + d / kDigestBytes * q->hash_block_size;
                piece.length = m;
                piece.hash_block_size = q->hash_block_size;
                piece.skip = static_cast<uint8_t>(d % kDigestBytes);
                out.push_back(std::move(piece));
            } else {
                out.push_back(file_piece(q->path, q->file_offset + (b - q->start), m));
            }
            b += m;
        } else {
            // The loop above has consumed all ranges starting at or before `b`, so `next` lies
            // beyond `b` and the literal is never empty.
            const uint64_t next = i < ranges.size() ? std::min(ranges[i].start, end) : end;
            out.push_back(literal_piece(b - w0, next - b));
            b = next;
            q = nullptr;
        }
    }
    return out;
}

Result<RestorationRanges> collect_restoration_ranges(
    const std::string& archive_path, const ArchiveIndex& index,
    const std::vector<ExtractedSnapshot>& snapshots, const ExtractionBudget& budget,
    const WriterOptions& options) {
    RestorationRanges map;
    uint64_t measure = 0;
    // The running measure may take up to a third of the memory limit. It covers all snapshots and
    // is taken before normalising, so ranges that are later dropped count too.
    const uint64_t limit = options.memory_limit / 3;
    for (const ExtractedSnapshot& extracted : snapshots) {
        const SnapshotRow* row = nullptr;
        for (const SnapshotRow& candidate : index.snapshots) {
            if (candidate.identity == extracted.identity) {
                row = &candidate;
                break;
            }
        }
        if (!row)
            return fail(WriterErrorKind::Integrity, "restoration snapshot absent");
        std::vector<RestorationRange> found;
        if (has_native_view(*row)) {
            RecordedFiles recorded;
            for (const auto& [file, list] : map)
                recorded.insert(file);
            found = OW_TRY(extract_native_snapshot(archive_path, index, *row, "", budget, options,
                                                   ExtractionMode::RecordRanges, recorded));
        } else {
            const SnapshotTree tree =
                OW_TRY(walk_snapshot_tree(row->root_directory, index.manifest));
            for (const TreeNode& node : tree.nodes) {
                if (node.kind != EntryKind::File || !node.file)
                    continue;
                // A plain file yields one range over its full logical size; an empty file has no
                // bytes to map and yields none.
                const uint64_t size = index.manifest.files.at(*node.file).logical_size;
                if (size > 0)
                    found.push_back(plain_range(node.path, *node.file, 0, size, 0));
            }
        }
        for (RestorationRange& range : found) {
            // The folder prefix keeps paths from different snapshots apart and is added before
            // measuring, so that its length is counted.
            range.path = extracted.folder + "/" + range.path;
            measure = saturating_add(measure, restoration_range_measure(range));
            if (measure > limit)
                return fail(WriterErrorKind::ResourceLimit,
                            "restoration ranges exceed memory budget (" + std::to_string(measure) +
                                " bytes)");
            map[range.file_index].push_back(std::move(range));
        }
    }
    // Runs once all snapshots are in, because several can contribute ranges for the same file and
    // these must be resolved against each other before decoding.
    for (auto& [file, list] : map)
        normalise_restoration_ranges(list);
    return map;
}

}  // namespace ordwick
