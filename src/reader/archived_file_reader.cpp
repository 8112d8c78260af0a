// Block-by-block reads of archived files and their copy into new files.
#include "reader/archived_file_reader.h"

#include <algorithm>
#include <cstring>

#include "archive/chunk_buffer.h"
#include "archive/piece_hasher.h"
#include "base/checksum.h"
#include "platform/fs.h"
#include "reader/decoded_blocks.h"
#include "reader/stored_block.h"

namespace ordwick {

namespace {

// Serves the logical bytes of one archived file as a seekable stream and copies such a stream into
// a new file on disk. open_archived_file_reader turns the file's block references into a table of
// start offsets; read looks up the block that covers the position and load_block decodes it into a
// one-block cache. copy_archived_file pulls pieces through copy_pieces and hashes them in place or
// on hash lanes. Position and cache are members without a lock, so a reader serves one caller at a
// time.
constexpr uint64_t kCopyPiece = 128 * 1024;

std::unexpected<IoError> io_text(std::string text) {
    return std::unexpected(IoError::other(std::move(text)));
}

}  // namespace

Result<NativeArchiveReader> open_archived_file_reader(const File& archive,
                                                      const ArchiveIndex& index,
                                                      uint32_t file_index,
                                                      const WriterOptions& options) {
    const auto& files = index.manifest.files;
    if (file_index >= files.size())
        return fail(WriterErrorKind::Integrity, "archived file index is out of range");
    const FileRow& file = files[file_index];
    const auto& references = index.manifest.block_references;
    uint64_t last;
    // A wrapped end would look small and pass the bound, hence the overflow test. With
    // first_reference 6 and reference_count 3 the end is 9, so the table needs at least 9
    // references.
    if (__builtin_add_overflow(uint64_t{file.first_reference}, file.reference_count, &last) ||
        last > references.size()) {
        return fail(WriterErrorKind::Integrity, "archived file block references are out of range");
    }
    FileArchiveSource source = OW_TRY(FileArchiveSource::open(archive));
    NativeArchiveReader reader(std::move(source), index, file_index, options);
    reader.size_ = file.logical_size;
    reader.ranges_.reserve(file.reference_count);
    uint64_t start = 0;
    // Each start is the sum of the logical sizes before it: blocks of 100, 150 and 50 bytes get
    // the starts 0, 100 and 250, and ranges_end_ becomes 300.
    for (uint64_t r = file.first_reference; r < last; ++r) {
        const uint32_t block = references[r];
        if (block >= index.blocks.size())
            return fail(WriterErrorKind::Integrity, "archived file names an absent block");
        reader.ranges_.push_back({start, block});
        start += index.blocks[block].logical_size;
    }
    reader.ranges_end_ = start;
    return reader;
}

IoResult<void> NativeArchiveReader::load_block(size_t range) {
    // Cleared first, because a failed decode or checksum can leave other bytes in block_; the next
    // read then decodes again instead of serving them.
    cached_range_.reset();
    const StoredBlockRecord& record = index_->blocks[ranges_[range].block];
    auto decoded = decode_stored_block(source_, record, frame_, block_, decoder_, options_);
    if (!decoded)
        return io_text(decoded.error().message);
    decoded_stored_bytes_ += record.stored_size;
    if (!matches_crc32c_granules(record, ByteSpan(block_).first(*decoded)))
        return io_text("base native TQ block CRC-32C mismatch");
    // read takes block_.size() as the end of the block's data, so the buffer is cut to the decoded
    // length.
    block_.resize(*decoded);
    // Offered only once the checksum has matched. A raw block passes an empty span in place of a
    // compressed frame.
    if (options_.decoded_blocks)
        options_.decoded_blocks->offer(source_.file(), ranges_[range].block, record,
                                       record.codec == BlockCodec::Raw
                                           ? ByteSpan()
                                           : ByteSpan(frame_).first(record.stored_size),
                                       block_);
    cached_range_ = range;
    return {};
}

IoResult<size_t> NativeArchiveReader::read(MutableByteSpan buffer) {
    if (!check_write_cancelled(options_))
        return io_text("archive write cancelled");
    if (buffer.empty() || position_ >= size_)
        return 0;
    // Finds the first range that starts after the position; the one before it covers the position.
    // With starts 0, 100 and 250, position 100 gives the entry at 250 and so range 1.
    auto after = std::upper_bound(ranges_.begin(), ranges_.end(), position_,
                                  [](uint64_t value, const Range& r) { return value < r.start; });
    if (after == ranges_.begin() || position_ >= ranges_end_)
        return io_text("native TQ read outside file ranges");
    const size_t range = static_cast<size_t>(after - ranges_.begin()) - 1;
    if (cached_range_ != range)
        OW_TRY(load_block(range));
    const uint64_t within = position_ - ranges_[range].start;
    if (within >= block_.size())
        return io_text("native TQ read outside file ranges");
    // With 100 bytes asked for, 60 left in the block and 40 left in the file, n is 40. A short
    // count is normal at a block's end, so callers loop.
    const uint64_t n =
        std::min<uint64_t>({buffer.size(), block_.size() - within, size_ - position_});
    std::memcpy(buffer.data(), block_.data() + within, static_cast<size_t>(n));
    position_ += n;
    return static_cast<size_t>(n);
}

IoResult<uint64_t> NativeArchiveReader::seek_native_archive(SeekFrom target) {
    // A target equal to size_ is allowed, and a read there returns 0. The cached block stays, so
    // moving within it costs no decoding.
    auto next = resolve_seek(target, size_, position_);
    if (!next || *next > size_)
        return io_text("native TQ seek out of range");
    position_ = *next;
    return position_;
}

namespace {

// The copy loop: reads at most 128 KiB at a time into a buffer that `piece`
// hands out, writes it and gives it to `take`.
template <typename Piece, typename Take>
Status copy_pieces(ByteSource& reader, File& out, uint64_t count, const WriterOptions& options,
                   Piece&& piece, Take&& take) {
    uint64_t remaining = count;
    while (remaining > 0) {
        OW_TRY(check_write_cancelled(options));
        const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, kCopyPiece));
        MutableByteSpan buffer = OW_TRY(piece(want));
        auto got = reader.read(buffer.first(want));
        if (!got)
            return std::unexpected(io_error(got.error()));
        if (*got == 0)
            return fail(WriterErrorKind::Integrity, "snapshot file is truncated");
        const ByteSpan bytes = ByteSpan(buffer).first(std::min(*got, want));
        if (auto written = out.write_all(bytes); !written)
            return std::unexpected(io_error(written.error()));
        // take may give the buffer away, so it runs after the write, and from here on only the
        // size of bytes is used.
        take(bytes);
        remaining -= bytes.size();
        add_progress_done(*options.progress, bytes.size());
    }
    return {};
}

std::unexpected<WriterError> digest_mismatch() {
    return fail(WriterErrorKind::Integrity, "snapshot file SHA-256 mismatch");
}

}  // namespace

Status copy_archived_file(ByteSource& reader, const std::string& destination, uint64_t count,
                          const std::optional<Digest>& expected, const WriterOptions& options,
                          WrittenFiles* written, std::string_view path) {
    if (count > options.max_file_size)
        return fail(WriterErrorKind::ResourceLimit, "extracted file exceeds configured size limit");
    // A failure here returns before the cleanup at the end, so a file that already existed is not
    // removed.
    auto created = File::open(destination, OpenMode::CreateExclusive);
    if (!created)
        return std::unexpected(io_error(created.error()));
    File out = std::move(*created);
    // The stamp right after the last write, through the writing handle: a later
    // change of the file changes it (see the recipe's final check).
    auto stamp = [&]() -> std::optional<FileStamp> {
        auto now = file_stamp(out);
        return now ? std::optional(*now) : std::nullopt;
    };
    auto in_place = [&]() -> Status {
        Sha256 hash;
        const bool hashed = expected || written;
        Bytes buffer(static_cast<size_t>(std::min(count, kCopyPiece)));
        OW_TRY(copy_pieces(
            reader, out, count, options,
            [&](size_t) -> Result<MutableByteSpan> { return MutableByteSpan(buffer); },
            [&](ByteSpan bytes) {
                if (hashed)
                    hash.update(bytes);
            }));
        if (!hashed)
            return {};
        const Digest digest = hash.finish();
        if (expected && digest != *expected)
            return digest_mismatch();
        if (written)
            written->add(std::string(path), WrittenFile{count, digest, stamp()});
        return {};
    };
    // The pieces go to a hash lane once written, each in a buffer of its own
    // that the lane gives back when it has hashed it.
    auto beside = [&]() -> Status {
        HashLanes& lanes = *written->lanes();
        ChunkBufferPool& pool = *written->pieces();
        std::shared_ptr<FileDigest> digest = lanes.start_file();
        std::shared_ptr<Bytes> held;
        OW_TRY(copy_pieces(
            reader, out, count, options,
            [&](size_t) -> Result<MutableByteSpan> {
                // Waiting before taking a buffer bounds the pieces that sit in memory when hashing
                // is slower than writing.
                lanes.wait_below(kWrittenPiecesInFlight);
                held = OW_TRY(pool.take("extraction copy pieces exceed memory budget"));
                return MutableByteSpan(*held);
            },
            [&](ByteSpan bytes) { lanes.add(digest, bytes, std::move(held)); }));
        lanes.finish(digest);
        if (expected) {
            Duration unused;
            const std::optional<Digest> done = digest->wait(unused);
            // Checked before the digest is judged, so that a cancelled run is reported as
            // cancelled and not as a mismatch.
            OW_TRY(check_write_cancelled(options));
            if (!done || *done != *expected)
                return digest_mismatch();
            written->add(std::string(path), WrittenFile{count, *done, stamp()});
            return {};
        }
        // Without an expected digest nothing here depends on the result, so the copy returns while
        // the lanes may still be hashing.
        written->add_pending(std::string(path), count, std::move(digest), stamp());
        return {};
    };
    Status done = written && written->lanes() ? beside() : in_place();
    if (!done) {
        // The handle is closed before the file is removed, since some platforms refuse to delete
        // an open file. The removal's own result is dropped so that the first error is the one
        // returned.
        out.close();
        (void)remove_file(destination);
    }
    return done;
}

}  // namespace ordwick
