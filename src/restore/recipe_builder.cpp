// Rebuild recipes from scans: segments from the scanned pieces, the literal
// area compressed straight from the source, the archive's files by content,
// and the attachment of each recipe to the game that holds its files.
#include "restore/recipe_builder.h"
#include "base/utf8.h"

#include <zstd.h>

#include <memory>

#include "base/checksum.h"
#include "base/virtual_source.h"
#include "edit/kept_recipes.h"
#include "platform/file_probe.h"
#include "platform/process.h"

namespace ordwick {

namespace {

// Literal ranges are read in pieces of at most 4 MiB, so memory for the copy does not grow with
// the size of a range.
constexpr size_t kLiteralCopyBytes = 4194304;

// The shared error for each sign that the source no longer matches its scan: a different length or
// stamp, a short read, or an entry whose digest differs.
std::unexpected<WriterError> source_changed() {
    return fail(WriterErrorKind::Integrity, "source changed while writing the recipe");
}

struct ZstdContextFree {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// One Zstandard frame appended to a buffer as its input arrives.
class LiteralFrame {
  public:
    // `out` must outlive the frame and stay where it is, because the frame keeps a pointer to it
    // and appends there. `literal_total` has to be the exact number of bytes that add() will
    // receive, since it is pledged to Zstandard.
    static Result<LiteralFrame> open(Bytes& out, uint64_t literal_total) {
        std::unique_ptr<ZSTD_CCtx, ZstdContextFree> context(ZSTD_createCCtx());
        if (!context)
            return fail(WriterErrorKind::Io, "unable to create a Zstandard compression context");
        size_t rc = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel,
                                           recipe_literal_level(literal_total));
        // Each call runs only if the one before succeeded, so the single check at the end reports
        // the first failure.
        if (!ZSTD_isError(rc))
            rc = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1);
        // The pledged size goes into the frame header, and Zstandard reports an error if the input
        // turns out longer or shorter. This ties the literal total in the recipe head to the bytes
        // really copied.
        if (!ZSTD_isError(rc))
            rc = ZSTD_CCtx_setPledgedSrcSize(context.get(), literal_total);
        if (ZSTD_isError(rc))
            return fail(WriterErrorKind::Io, ZSTD_getErrorName(rc));
        return LiteralFrame(out, std::move(context));
    }

    Status add(ByteSpan bytes) { return run(bytes, ZSTD_e_continue); }
    // Called once, after the last add(): it flushes what Zstandard still buffers and writes the
    // end of the frame, without which the frame is incomplete.
    Status finish() { return run({}, ZSTD_e_end); }

  private:
    LiteralFrame(Bytes& out, std::unique_ptr<ZSTD_CCtx, ZstdContextFree> context)
        : out_(&out), context_(std::move(context)), chunk_(ZSTD_CStreamOutSize()) {}

    Status run(ByteSpan bytes, ZSTD_EndDirective mode) {
        ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
        while (true) {
            ZSTD_outBuffer out{chunk_.data(), chunk_.size(), 0};
            const size_t rc = ZSTD_compressStream2(context_.get(), &out, &in, mode);
            if (ZSTD_isError(rc))
                return fail(WriterErrorKind::Io, ZSTD_getErrorName(rc));
            // Only the first `out.pos` bytes of the chunk were produced by this call; the rest is
            // left over from earlier rounds.
            out_->insert(out_->end(), chunk_.begin(), chunk_.begin() + out.pos);
            // No archive keeps a recipe this long: stop before the literal
            // area of a large unstored entry fills memory.
            if (out_->size() > kMaxKeptRecipeBytes) {
                // build_rebuild_recipe opens the frame on a buffer that already holds the recipe
                // head, so head and compressed literals count together against the limit.
                return fail(WriterErrorKind::ResourceLimit,
                            "rebuild data too large: exact source reconstruction cannot be "
                            "guaranteed");
            }
            // While continuing, it is enough that all input was consumed, as Zstandard may hold
            // output back for a later call. When ending, only a return value of 0 means that the
            // frame is fully flushed, so the loop goes on until then.
            const bool done = mode == ZSTD_e_end ? rc == 0 : in.pos == in.size;
            if (done)
                return {};
        }
    }

    Bytes* out_;
    std::unique_ptr<ZSTD_CCtx, ZstdContextFree> context_;
    Bytes chunk_;
};

// Segments from the scanned pieces, Literal neighbours merged.
void append_segment(std::vector<RecipeSegment>& segments, const RecipeSegment& segment) {
    // A literal gap of 100 bytes, an unstored entry of 50 and another gap of 10 become one Literal
    // segment of 160. Other kinds are not merged, since each ArchiveFile segment carries the
    // digest of its own file.
    if (segment.kind == RecipeSegmentKind::Literal && !segments.empty() &&
        segments.back().kind == RecipeSegmentKind::Literal) {
        segments.back().length += segment.length;
        return;
    }
    segments.push_back(segment);
}

std::vector<RecipeSegment> recipe_segments(const SourceScan& scan, const ArchiveFileKeys& keys,
                                           SourceRecipe& recipe) {
    std::vector<RecipeSegment> segments;
    for (const ScanPiece& piece : scan.pieces) {
        if (const auto* gap = std::get_if<RecipeSegment>(&piece)) {
            append_segment(segments, *gap);
            continue;
        }
        const auto& entry = std::get<ScanEntry>(piece);
        // An entry counts as stored when both its size and its SHA-256 are known to the archive;
        // its name plays no part. copy_literals has to apply the same test to the same keys, or
        // the segments and the copied bytes would disagree.
        if (keys.contains({entry.size, entry.sha256})) {
            append_segment(segments, {RecipeSegmentKind::ArchiveFile, 0, entry.size, entry.sha256});
        } else {
            // The segment carries no digest, because a merged Literal can span several entries.
            // The entry's own digest is checked in copy_literals instead.
            append_segment(segments, {RecipeSegmentKind::Literal, 0, entry.size, {}});
            recipe.unstored.push_back({entry.name, entry.size});
        }
    }
    return segments;
}

// The source must still be the file the scan stamped: a write, truncation,
// replacement or change of its times since then means the scan's digests may
// no longer describe it. A source scanned without a stamp (a virtual source)
// passes.
Status check_source_stamp(const SourceScan& scan, SourceReader& source) {
    if (!scan.source_stamp)
        return {};
    File* file = source.file();
    // The scan saw a real file, so a source that now has none behind it cannot be the same one.
    if (!file)
        return source_changed();
    auto stamp = file_stamp(*file);
    if (!stamp)
        return std::unexpected(io_error(stamp.error()));
    if (*stamp != *scan.source_stamp)
        return source_changed();
    return {};
}

// Copies `length` bytes at `offset` from the source into the frame; with
// `digest`, their SHA-256 must equal it.
Status copy_range(SourceReader& source, Bytes& buffer, uint64_t offset, uint64_t length,
                  const Digest* digest, LiteralFrame& frame) {
    // Allocated on the first range that needs it and then reused, so a source without literals
    // never pays for the buffer.
    if (buffer.empty())
        buffer.resize(kLiteralCopyBytes);
    if (auto seek = source.seek_set(offset); !seek)
        return std::unexpected(io_error(seek.error()));
    Sha256 hash;
    uint64_t left = length;
    // A range of 10 MiB is read as pieces of 4, 4 and 2 MiB; a length of zero reads nothing.
    while (left > 0) {
        MutableByteSpan piece = MutableByteSpan(buffer).first(
            static_cast<size_t>(std::min<uint64_t>(left, buffer.size())));
        auto read = read_full(source, piece);
        if (!read)
            return std::unexpected(io_error(read.error()));
        // The range lay inside the file when it was scanned, so a short read means the file has
        // shrunk since.
        if (*read != piece.size())
            return source_changed();
        if (digest)
            hash.update(piece);
        OW_TRY(frame.add(piece));
        left -= piece.size();
    }
    // By now the bytes are already in the frame, so a mismatch cannot be undone here. The error
    // ends the build, and the partial recipe is dropped with it.
    if (digest && hash.finish() != *digest)
        return source_changed();
    return {};
}

// Copies the bytes of every Literal segment from the source into the frame,
// piece by piece in file order: the literal gaps and the entries the archive
// does not hold. An unstored entry must still have the SHA-256 the scan gave
// it, and the source its stamp before and after the copy.
Status copy_literals(const SourceScan& scan, const ArchiveFileKeys& keys, LiteralFrame& frame,
                     const WriterOptions& options) {
    auto source = open_source_or_file(scan.path);
    if (!source)
        return std::unexpected(io_error(source.error()));
    auto length = source->size();
    if (!length)
        return std::unexpected(io_error(length.error()));
    if (*length != scan.source_size)
        return source_changed();
    OW_TRY(check_source_stamp(scan, *source));
    Bytes buffer;
    // The offset advances over every piece, including those that are not copied. After a stored
    // entry of 100 bytes, a literal gap is read from offset 100.
    uint64_t offset = 0;
    for (const ScanPiece& piece : scan.pieces) {
        if (const auto* gap = std::get_if<RecipeSegment>(&piece)) {
            if (gap->kind == RecipeSegmentKind::Literal) {
                OW_TRY(recipe_cancelled(options));
                OW_TRY(copy_range(*source, buffer, offset, gap->length, nullptr, frame));
            }
            offset += gap->length;
            continue;
        }
        const auto& entry = std::get<ScanEntry>(piece);
        if (!keys.contains({entry.size, entry.sha256})) {
            OW_TRY(recipe_cancelled(options));
            OW_TRY(copy_range(*source, buffer, offset, entry.size, &entry.sha256, frame));
        }
        offset += entry.size;
    }
    // The second check catches a change made during the copy. It matters most for the literal
    // gaps, which have no digest of their own to compare.
    return check_source_stamp(scan, *source);
}

// The (size, SHA-256) of every file in `files`.
void add_keys(ArchiveFileKeys& keys, const std::vector<ListedFile>& files) {
    for (const ListedFile& file : files)
        keys.insert({file.size, file.digest});
}

// The search stops at the first file that is absent; a recipe that lists no files is held by any
// key set.
bool holds_all(const ArchiveFileKeys& keys, const RecipeSummary& recipe) {
    for (const auto& file : recipe.files) {
        if (!keys.contains(file))
            return false;
    }
    return true;
}

}  // namespace

// Takes the last component that is neither empty nor ".", so "a/b/./" gives "b". A path that ends
// in ".." has no usable name and gives an empty string, and bytes that are not UTF-8 are decoded
// lossily.
std::string recipe_name_for_path(const std::string& path) {
    std::string_view last;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string_view component(path.data() + start, end - start);
        if (!component.empty() && component != ".")
            last = component;
        start = end + 1;
    }
    if (last == "..")
        return {};
    return decode_utf8_lossy(ByteSpan(reinterpret_cast<const uint8_t*>(last.data()), last.size()));
}

Result<ArchiveFileIndex> index_archive_files(const std::string& archive,
                                             const WriterOptions& options) {
    ArchiveSummary summary = OW_TRY(load_archive_summary(archive, options, false));
    ArchiveFileIndex index;
    // Content found in several places has a single entry under its size and digest, and the
    // listing entered last supplies the blocks.
    auto enter = [&index](std::vector<ListedFile>& files) {
        for (ListedFile& file : files)
            index[{file.size, file.digest}] = std::move(file.blocks);
    };
    for (const ApplicationSummary& app : summary.applications) {
        if (!app.source_files.empty()) {
            auto trees =
                OW_TRY(list_application_trees(archive, options, app.platform, app.application_id));
            for (auto& [kind, files] : trees)
                enter(files);
        }
        for (const SnapshotSummary& snapshot : app.snapshots) {
            std::vector<ListedFile> files =
                OW_TRY(snapshot_file_listing(archive, snapshot.identity, options, false));
            enter(files);
        }
    }
    return index;
}

Result<ArchiveFileKeys> archive_file_index(const std::string& archive,
                                           const WriterOptions& options) {
    const ArchiveFileIndex index = OW_TRY(index_archive_files(archive, options));
    ArchiveFileKeys keys;
    for (const auto& [key, blocks] : index)
        keys.insert(key);
    return keys;
}

// The segments are settled and checked before a source byte is copied. The head is encoded first
// because it yields the literal total that the frame must pledge; the literals are compressed
// directly behind it, and the digest closes the recipe.
Result<SourceRecipe> build_rebuild_recipe(const SourceScan& scan, const ArchiveFileKeys& keys,
                                          const WriterOptions& options) {
    SourceRecipe recipe;
    const std::vector<RecipeSegment> segments = recipe_segments(scan, keys, recipe);
    for (const RecipeSegment& segment : segments) {
        uint64_t* counter = segment.kind == RecipeSegmentKind::ArchiveFile ? &recipe.archive_bytes
                            : segment.kind == RecipeSegmentKind::Fill      ? &recipe.fill_bytes
                                                                           : &recipe.literal_bytes;
        *counter += segment.length;  // the pieces add up to the source size: no overflow
    }
    // Without a single byte taken from the archive the recipe would merely be a compressed copy of
    // the source, so it is refused.
    if (recipe.archive_bytes == 0) {
        return fail(WriterErrorKind::InvalidInput,
                    "no package entry of the source is stored in the archive");
    }
    // Counted after neighbouring literals were merged, so many small unstored entries in a row
    // cost one segment.
    if (segments.size() > kMaxRecipeSegments)
        return fail(WriterErrorKind::InvalidInput, "recipe needs too many segments");

    RecipeHead head =
        OW_TRY(encode_recipe_head(recipe_name_for_path(scan.path), segments, scan.source_sha256));
    Bytes bytes = std::move(head.bytes);
    LiteralFrame frame = OW_TRY(LiteralFrame::open(bytes, head.literal_total));
    OW_TRY(copy_literals(scan, keys, frame, options));
    OW_TRY(frame.finish());
    // Taken only after finish(), so it covers the head and the complete frame. The last 32 bytes
    // are thus the SHA-256 of all bytes before them: 1000 bytes grow to 1032.
    const Digest digest = sha256(bytes);
    bytes.insert(bytes.end(), digest.begin(), digest.end());

    recipe.source_bytes = scan.source_size;
    recipe.recipe_bytes = bytes.size();
    recipe.segments = segments.size();
    recipe.bytes = std::move(bytes);
    // Measured from the start of the scan, so it includes the scan and whatever ran between it and
    // this call, such as listing the archive.
    recipe.elapsed = monotonic_seconds() - scan.started;
    return recipe;
}

Result<SourceRecipe> make_source_recipe(const std::string& source, const std::string& archive,
                                        const WriterOptions& options) {
    const SourceScan scan = OW_TRY(scan_source_package(source, options));
    const ArchiveFileKeys keys = OW_TRY(archive_file_index(archive, options));
    return build_rebuild_recipe(scan, keys, options);
}

// Each recipe goes to the first game, in summary order, that alone holds all of its files; files
// spread over two games do not match. The keeper is called once, after every recipe has found its
// game, so one that finds none fails the call before anything is kept.
Status keep_recipes_in_archive(const std::string& archive, const std::vector<Bytes>& recipes,
                               const WriterOptions& options, const RecipeKeeper& keeper) {
    std::vector<RecipeToKeep> attached;
    std::optional<ArchiveSummary> summary;
    std::vector<ArchiveFileKeys> game_files;
    for (const Bytes& bytes : recipes) {
        const RecipeSummary recipe = OW_TRY(load_rebuild_recipe(bytes));
        // The archive is listed once, when the first recipe has been parsed, and the result serves
        // the remaining recipes.
        if (!summary) {
            summary = OW_TRY(load_archive_summary(archive, options, false));
            for (const ApplicationSummary& app : summary->applications) {
                ArchiveFileKeys keys;
                for (const SourceFileSummary& file : app.source_files)
                    keys.insert({file.size, file.digest});
                for (const SnapshotSummary& snapshot : app.snapshots)
                    add_keys(keys, OW_TRY(snapshot_file_listing(archive, snapshot.identity, options,
                                                                false)));
                // One key set is added for each application, in the same order, because the search
                // below uses the same index for both lists.
                game_files.push_back(std::move(keys));
            }
        }
        bool found = false;
        for (size_t i = 0; i < game_files.size() && !found; ++i) {
            if (holds_all(game_files[i], recipe)) {
                const ApplicationSummary& app = summary->applications[i];
                attached.push_back(
                    {bytes, static_cast<Platform>(app.platform), app.application_id});
                found = true;
            }
        }
        if (!found) {
            return fail(WriterErrorKind::InvalidInput,
                        "no game in the archive holds every file of this recipe");
        }
    }
    return keeper(archive, std::move(attached), options);
}

}  // namespace ordwick
