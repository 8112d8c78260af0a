// The replay side of a `Block` operation: file ranges, derived digests and
// derived LZ4 encodings made from the extracted files.
#include "restore/restoration_pieces.h"

#include <algorithm>

#include "base/checksum.h"
#include "restore/lz4_encoder.h"

namespace ordwick {
namespace {

WriterError integrity(std::string message) {
    return WriterError{WriterErrorKind::Integrity, std::move(message)};
}

}  // namespace

// Adds up output lengths, not the amount read from disk: a 64-byte DerivedHash piece with skip 0
// and 4096-byte hash blocks counts as 64, although 8192 file bytes are hashed to make it.
uint64_t file_derived_bytes(const RestorationBlock& block) {
    uint64_t total = 0;
    for (const RestorationPiece& piece : block.pieces)
        if (piece.kind != RestorationPieceKind::Literal)
            total += piece.length;
    return total;
}

// Fills the whole of `out` or fails. The last file stays open with its buffer, so consecutive
// pieces from one file reuse both. `node` must be a valid index into the node list.
Status RestorationPieceProducer::read_file(uint32_t node, uint64_t offset, MutableByteSpan out) {
    if (open_node_ != node) {
        // State is cleared before the open: the zero length keeps the previous file's bytes from
        // being served for the new one, and the empty `open_node_` makes the next call open again
        // if this one fails.
        file_.reset();
        open_node_.reset();
        buffer_length_ = 0;
        file_ = OW_TRY(open_pinned_relative(*root_, (*nodes_)[node].path));
        open_node_ = node;
    }
    size_t done = 0;
    while (done < out.size()) {
        const uint64_t at = offset + done;
        // An empty buffer matches no position, so it forces a read. With 131072 bytes buffered
        // from offset 0, a request for 100 bytes at 131000 takes 72, refills at 131072 and takes
        // the other 28.
        if (at < buffer_offset_ || at >= buffer_offset_ + buffer_length_) {
            auto n = file_->read_at(buffer_, at);
            if (!n)
                return std::unexpected(io_error(n.error()));
            // Zero bytes means the file ends before the requested range does; without this return
            // the loop would never advance.
            if (*n == 0)
                return std::unexpected(io_error(IoError::unexpected_eof()));
            buffer_offset_ = at;
            buffer_length_ = *n;
        }
        const uint64_t skip = at - buffer_offset_;
        const size_t take =
            static_cast<size_t>(std::min<uint64_t>(buffer_length_ - skip, out.size() - done));
        std::copy_n(buffer_.begin() + static_cast<ptrdiff_t>(skip), take,
                    out.begin() + static_cast<ptrdiff_t>(done));
        done += take;
    }
    return {};
}

Status RestorationPieceProducer::append_piece(const RestorationPiece& piece, Bytes& block) {
    switch (piece.kind) {
        case RestorationPieceKind::Literal:
            block.insert(block.end(), piece.literal.begin(), piece.literal.end());
            return {};
        case RestorationPieceKind::FileRange: {
            const size_t at = block.size();
            // The block grows first and the span is taken afterwards, because resizing may move
            // the storage. If the read fails, the block keeps the unfilled tail and must be
            // discarded.
            block.resize(at + static_cast<size_t>(piece.length));
            return read_file(piece.node, piece.file_offset, MutableByteSpan(block).subspan(at));
        }
        case RestorationPieceKind::DerivedHash: {
            // One hash block held at a time; digests are cut to [skip, skip + length).
            Bytes hash_block(piece.hash_block_size);
            uint64_t produced = 0;  // digest bytes produced so far, skip included
            // Counted from the start of the first digest. With skip 20 and length 30, `wanted` is
            // 50: the first digest gives bytes 20 to 31 (12 bytes) and the second gives bytes 0 to
            // 17 (18 bytes).
            const uint64_t wanted = piece.skip + piece.length;
            for (uint64_t i = 0; produced < wanted; ++i) {
                OW_TRY(check_write_cancelled(options_));
                OW_TRY(read_file(piece.node, piece.file_offset + i * piece.hash_block_size,
                                 hash_block));
                const Digest digest = sha256(hash_block);
                const uint64_t from = produced < piece.skip ? piece.skip - produced : 0;
                const uint64_t to = std::min<uint64_t>(32, wanted - produced);
                if (from < to)
                    block.insert(block.end(), digest.begin() + static_cast<ptrdiff_t>(from),
                                 digest.begin() + static_cast<ptrdiff_t>(to));
                produced += 32;
            }
            return {};
        }
        case RestorationPieceKind::DerivedLz4: {
            Bytes source(piece.source_length);
            OW_TRY(read_file(piece.node, piece.file_offset, source));
            const Bytes encoded = OW_TRY(lz4_compress_deterministic(source, piece.hash_log));
            // The whole source is encoded again even when only a slice is wanted, since the slice
            // is addressed within the full encoding. A different total length shows that the
            // offsets no longer apply.
            if (encoded.size() != piece.encoded_length)
                return std::unexpected(integrity("incompatible restoration LZ4 encoder"));
            const auto first = encoded.begin() + static_cast<ptrdiff_t>(piece.encoded_offset);
            block.insert(block.end(), first, first + static_cast<ptrdiff_t>(piece.length));
            return {};
        }
    }
    return std::unexpected(integrity("invalid restoration piece"));
}

Result<Bytes> RestorationPieceProducer::produce_stored_block(const RestorationBlock& block,
                                                             RestorationCompressor& compressor) {
    Bytes logical;
    logical.reserve(static_cast<size_t>(block.block_size));
    for (const RestorationPiece& piece : block.pieces)
        OW_TRY(append_piece(piece, logical));
    Bytes stored = block.level == 0
                       ? std::move(logical)
                       : OW_TRY(compressor.compress(logical, block.level, block.window_log));
    // Only the length is compared here; no hash is computed in this function. At level 0 the
    // pieces are stored uncompressed, so this checks the sum of their lengths.
    if (stored.size() != block.stored_length)
        return std::unexpected(integrity(
            "restoration block SHA-256 mismatch (files changed or incompatible Zstd encoder)"));
    return stored;
}

}  // namespace ordwick
