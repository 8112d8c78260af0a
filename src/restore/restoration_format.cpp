// Writing and reading the restoration recipe stream, with the acceptance
// rules applied in stream order.
#include "restore/restoration_format.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <memory>

#include "base/checksum.h"
#include "base/utf8.h"
#include "import/import_limits.h"

namespace ordwick {
namespace {

// Upper bound for the manifest text, however large the memory limit is.
constexpr uint64_t kTextBudgetCap = 16'777'216;
// How far a block's stored form may exceed its decoded size, as a frame can come out longer than
// data that does not compress.
constexpr uint64_t kMaxStoredExtra = 65'536;

WriterError integrity(std::string message) {
    return integrity_error(std::move(message));
}

Status checked(const IoResult<void>& result) {
    if (!result)
        return std::unexpected(io_error(result.error()));
    return {};
}

bool is_power_of_two(uint64_t v) {
    // `v & (v - 1)` clears the lowest set bit, so it leaves 0 only when a single bit was set: 512
    // gives 0, 768 gives 512. Zero would pass that test too and is excluded separately.
    return v != 0 && (v & (v - 1)) == 0;
}

}  // namespace

// The result depends on the order of the nodes, so both sides of a comparison must list them
// alike. The length before each path keeps the end of the path distinct from the fields after it.
// Changing a field, its width or its order changes every inventory digest.
Digest inventory_digest(const std::vector<RestorationNode>& nodes) {
    Sha256 hash;
    uint8_t field[8];
    for (const RestorationNode& node : nodes) {
        store_u64le(field, node.path.size());
        hash.update(ByteSpan(field, 8));
        hash.update(ByteSpan(reinterpret_cast<const uint8_t*>(node.path.data()), node.path.size()));
        const uint8_t kind = static_cast<uint8_t>(node.kind);
        hash.update(ByteSpan(&kind, 1));
        store_u64le(field, node.size);
        hash.update(ByteSpan(field, 8));
        hash.update(node.digest);
    }
    return hash.finish();
}

Status write_recipe_raw(HashingRecipeWriter& writer, ByteSpan bytes) {
    return checked(writer.write_all(bytes));
}
Status write_recipe_u8(HashingRecipeWriter& writer, uint8_t value) {
    return write_recipe_raw(writer, ByteSpan(&value, 1));
}
Status write_recipe_u32(HashingRecipeWriter& writer, uint32_t value) {
    uint8_t field[4];
    store_u32le(field, value);
    return write_recipe_raw(writer, ByteSpan(field, 4));
}
Status write_recipe_u64(HashingRecipeWriter& writer, uint64_t value) {
    uint8_t field[8];
    store_u64le(field, value);
    return write_recipe_raw(writer, ByteSpan(field, 8));
}
// The 8-byte length comes first, the form that `read_recipe_text` reads back.
Status write_recipe_bytes(HashingRecipeWriter& writer, ByteSpan bytes) {
    OW_TRY(write_recipe_u64(writer, bytes.size()));
    return write_recipe_raw(writer, bytes);
}

Status copy_source_range(const File& archive, uint64_t offset, HashingRecipeWriter& writer,
                         uint64_t count, const WriterOptions& options) {
    // One buffer of at most a copy piece serves the whole range. A count of zero gives an empty
    // buffer and the loop is not entered.
    Bytes buffer(static_cast<size_t>(std::min(count, kRecipeCopyPiece)));
    while (count > 0) {
        OW_TRY(check_write_cancelled(options));
        const size_t n = static_cast<size_t>(std::min<uint64_t>(count, buffer.size()));
        OW_TRY(checked(archive.read_exact_at(std::span(buffer).first(n), offset)));
        OW_TRY(write_recipe_raw(writer, ByteSpan(buffer).first(n)));
        offset += n;
        count -= n;
    }
    return {};
}

// The compressor is local, so its frame buffer can be moved out instead of copied. It is as large
// as the worst case and has to be cut to the `n` bytes written.
Result<Bytes> compress_restoration_block(ByteSpan block, int level, int window_log) {
    RestorationCompressor compressor;
    const size_t n = OW_TRY(compressor.compress_into_frame(block, level, window_log));
    Bytes frame = std::move(compressor.frame_);
    frame.resize(n);
    return frame;
}

void RestorationCompressor::Free::operator()(ZSTD_CCtx_s* context) const {
    ZSTD_freeCCtx(context);
}

// Copies the result out, so that `frame_` keeps its size and can be reused by the next call.
Result<Bytes> RestorationCompressor::compress(ByteSpan block, int level, int window_log) {
    const size_t n = OW_TRY(compress_into_frame(block, level, window_log));
    return Bytes(frame_.begin(), frame_.begin() + static_cast<ptrdiff_t>(n));
}

// The frame is the first `n` bytes of `frame_`, where `n` is the returned value. The rest of the
// buffer may hold bytes of earlier frames, and the next call overwrites it all.
Result<size_t> RestorationCompressor::compress_into_frame(ByteSpan block, int level,
                                                          int window_log) {
    // The context is created on first use and kept, which spares later blocks its allocation.
    if (!context_) {
        context_.reset(ZSTD_createCCtx());
        if (!context_)
            return fail(WriterErrorKind::Io, "unable to create Zstandard compression context");
    }
    ZSTD_CCtx* context = context_.get();
    // Clears what an earlier call left, including an unfinished session after an error. Each frame
    // then depends only on this call's block, level and window log.
    const size_t reset = ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters);
    if (ZSTD_isError(reset))
        return fail(WriterErrorKind::Io, ZSTD_getErrorName(reset));
    // An explicit window log takes precedence over the one that the level implies. The three flags
    // decide which optional fields the frame carries: the content size is written, checksum and
    // dictionary ID are not, so changing one changes the frame's bytes.
    const std::pair<ZSTD_cParameter, int> parameters[] = {{ZSTD_c_compressionLevel, level},
                                                          {ZSTD_c_windowLog, window_log},
                                                          {ZSTD_c_contentSizeFlag, 1},
                                                          {ZSTD_c_checksumFlag, 0},
                                                          {ZSTD_c_dictIDFlag, 0}};
    for (const auto& [parameter, value] : parameters) {
        const size_t code = ZSTD_CCtx_setParameter(context, parameter, value);
        if (ZSTD_isError(code))
            return fail(WriterErrorKind::Io, ZSTD_getErrorName(code));
    }
    // With room for the worst case the compression cannot fail for lack of space. The buffer only
    // grows, so a small block after a large one reuses it, and `bound` rather than the buffer's
    // size is passed on.
    const size_t bound = ZSTD_compressBound(block.size());
    if (frame_.size() < bound)
        frame_.resize(bound);
    const size_t n = ZSTD_compress2(context, frame_.data(), bound, block.data(), block.size());
    if (ZSTD_isError(n))
        return fail(WriterErrorKind::Io, ZSTD_getErrorName(n));
    return n;
}

// The allowance starts as the plain memory limit and is replaced once `read_header` knows the
// original size.
RestorationRecipeReader::RestorationRecipeReader(ByteSource& decoded, const WriterOptions& options)
    : decoded_(&decoded), limited_(decoded, options.memory_limit), options_(options) {}

Status RestorationRecipeReader::read_into(MutableByteSpan buffer) {
    return checked(read_exact(limited_, buffer));
}

Result<uint8_t> RestorationRecipeReader::read_recipe_u8() {
    uint8_t value = 0;
    OW_TRY(read_into(MutableByteSpan(&value, 1)));
    return value;
}
Result<uint32_t> RestorationRecipeReader::read_recipe_u32() {
    uint8_t field[4];
    OW_TRY(read_into(MutableByteSpan(field, 4)));
    return load_u32le(field);
}
Result<uint64_t> RestorationRecipeReader::read_recipe_u64() {
    uint8_t field[8];
    OW_TRY(read_into(MutableByteSpan(field, 8)));
    return load_u64le(field);
}
Result<Digest> RestorationRecipeReader::read_recipe_digest() {
    Digest digest{};
    OW_TRY(read_into(digest));
    return digest;
}
Result<std::string> RestorationRecipeReader::read_recipe_text(uint64_t budget) {
    const uint64_t length = OW_TRY(read_recipe_u64());
    // Tested before the string is allocated, since the length comes from the stream.
    if (length > budget)
        return fail(WriterErrorKind::ResourceLimit, "restoration text exceeds budget");
    std::string text(static_cast<size_t>(length), '\0');
    OW_TRY(read_into(MutableByteSpan(reinterpret_cast<uint8_t*>(text.data()), text.size())));
    if (!is_valid_utf8(text))
        return std::unexpected(integrity("non-UTF8 restoration text"));
    return text;
}

Result<RestorationHeader> RestorationRecipeReader::read_header() {
    uint8_t magic[8];
    OW_TRY(read_into(MutableByteSpan(magic, 8)));
    const std::string_view text(reinterpret_cast<const char*>(magic), 8);
    if (text != kRestorationMagicLegacy && text != kRestorationMagicLz4)
        return std::unexpected(integrity("unsupported restoration recipe"));
    // The header is filled in the member and a copy is returned. `read_piece` checks its
    // references against the member, and `next_operation` takes the original size from it, so this
    // must succeed before either is used.
    RestorationHeader& h = header_;
    h.lz4 = text == kRestorationMagicLz4;
    h.original_size = OW_TRY(read_recipe_u64());
    // Refused before anything is read on the promise of that size.
    if (h.original_size > options_.max_archive_size)
        return fail(WriterErrorKind::ResourceLimit, "restored TQ exceeds disk budget");
    uint64_t allowance = UINT64_MAX;
    // Below 2^60 the product with 16 cannot overflow. A memory limit of 256 MiB and an original of
    // 1 GiB allow 16 GiB + 256 MiB of decoded content from here on.
    if (h.original_size < (uint64_t{1} << 60)) {
        allowance = saturating_add(options_.memory_limit, 16 * h.original_size);
    }
    limited_.set_allowance(allowance);
    h.original_digest = OW_TRY(read_recipe_digest());
    h.manifest = OW_TRY(read_recipe_text(std::min(options_.memory_limit / 8, kTextBudgetCap)));
    // Each node is reckoned at 256 bytes and the list may take a quarter of the memory limit: with
    // 1 GiB that is 1,048,576 nodes. This is tested before `reserve` allocates for the count.
    const uint64_t count = OW_TRY(read_recipe_u64());
    if (count > options_.max_entries || saturating_mul(count, 256) > options_.memory_limit / 4)
        return fail(WriterErrorKind::ResourceLimit, "restoration inventory exceeds memory budget");
    h.folder_digest = OW_TRY(read_recipe_digest());
    ImportLimits limits = default_import_limits();
    limits.max_path_bytes = 4096;
    limits.max_path_depth = 64;
    uint64_t path_budget = 0;
    h.nodes.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        RestorationNode node;
        node.path = OW_TRY(read_recipe_text(4096));
        OW_TRY(validate_portable_path(node.path, limits));
        // A running estimate over all nodes, each costing four times its path length plus 256
        // bytes; a path of 100 bytes costs 656. The count check above cannot see the path lengths.
        path_budget = saturating_add(path_budget, saturating_add(node.path.size() * 4, 256));
        if (path_budget > options_.memory_limit / 4)
            return fail(WriterErrorKind::ResourceLimit, "restoration path budget exceeded");
        if (node.path == kRestorationRecipeName)
            return std::unexpected(integrity("restoration recipe cannot reference itself"));
        const uint8_t kind = OW_TRY(read_recipe_u8());
        if (kind > 1)
            return std::unexpected(integrity("invalid restoration node kind"));
        // The cast relies on the range check above. The stream gives only path, kind and size for
        // a node, so `digest` keeps its initial value here.
        node.kind = static_cast<RestorationNodeKind>(kind);
        node.size = OW_TRY(read_recipe_u64());
        // Each path must be strictly greater than the one before it. That refuses duplicates along
        // with wrong order, and leaves `nodes` sorted by path.
        if (!h.nodes.empty() && !(h.nodes.back().path < node.path))
            return std::unexpected(integrity("duplicate or unordered restoration path"));
        h.nodes.push_back(std::move(node));
    }
    return h;
}

// Reads the next part of the current literal. A caller may take it in portions of its own
// choosing, as long as they do not add up to more than the operation's length.
Status RestorationRecipeReader::read_literal(MutableByteSpan buffer) {
    if (buffer.size() > literal_left_)
        return std::unexpected(integrity("restoration literal exceeds original size"));
    size_t done = 0;
    while (done < buffer.size()) {
        // Large buffers are filled in pieces so that a cancellation is noticed between them.
        OW_TRY(check_write_cancelled(options_));
        const size_t n =
            static_cast<size_t>(std::min<uint64_t>(buffer.size() - done, kRecipeCopyPiece));
        OW_TRY(read_into(buffer.subspan(done, n)));
        done += n;
    }
    literal_left_ -= buffer.size();
    return {};
}

// `missing` is the part of the block not yet filled. Refusing a longer piece keeps the sum within
// the block and bounds the literal allocation below, as the length is checked before the resize.
Result<RestorationPiece> RestorationRecipeReader::read_piece(uint64_t missing) {
    RestorationPiece piece;
    const uint8_t kind = OW_TRY(read_recipe_u8());
    piece.length = OW_TRY(read_recipe_u64());
    if (piece.length == 0 || piece.length > missing)
        return std::unexpected(integrity("restoration piece exceeds block"));
    if (kind > 3)
        return std::unexpected(integrity("invalid restoration piece"));
    piece.kind = static_cast<RestorationPieceKind>(kind);
    if (piece.kind == RestorationPieceKind::Literal) {
        piece.literal.resize(static_cast<size_t>(piece.length));
        OW_TRY(read_into(piece.literal));
        return piece;
    }
    piece.node = OW_TRY(read_recipe_u32());
    // The index is tested first, as the second condition uses it to look up the node.
    if (piece.node >= header_.nodes.size() ||
        header_.nodes[piece.node].kind != RestorationNodeKind::File)
        return std::unexpected(integrity("restoration references an undeclared file"));
    piece.file_offset = OW_TRY(read_recipe_u64());
    // `span` is the number of file bytes the piece is made from. It equals the length for bytes
    // taken from the file as they are; the derived kinds replace it before the bounds check at the
    // end.
    uint64_t span = piece.length;
    if (piece.kind == RestorationPieceKind::DerivedHash) {
        piece.hash_block_size = OW_TRY(read_recipe_u32());
        piece.skip = OW_TRY(read_recipe_u8());
        if (!is_power_of_two(piece.hash_block_size) || piece.hash_block_size < 512 ||
            piece.hash_block_size > 16'777'216 ||
            piece.hash_block_size > options_.memory_limit / 16 || piece.skip > 31)
            return std::unexpected(integrity("invalid derived restoration hash"));
        // `skip` bytes of the first digest are left out, so length and skip together are rounded
        // up to whole 32-byte digests, each standing for one hash block of the file. Length 100
        // and skip 4 need (100 + 4 + 31) / 32 = 4 digests, which with blocks of 4096 is a span of
        // 16384 bytes.
        const uint64_t digests = (piece.length + piece.skip + 31) / 32;
        if (__builtin_mul_overflow(digests, uint64_t{piece.hash_block_size}, &span))
            return std::unexpected(integrity("derived hash range overflow"));
    } else if (piece.kind == RestorationPieceKind::DerivedLz4) {
        if (!header_.lz4)
            return std::unexpected(integrity("LZ4 instruction in a legacy recipe"));
        piece.source_length = OW_TRY(read_recipe_u32());
        piece.encoded_length = OW_TRY(read_recipe_u32());
        piece.encoded_offset = OW_TRY(read_recipe_u32());
        piece.hash_log = OW_TRY(read_recipe_u8());
        // The piece is a slice of the encoded data, from `encoded_offset` for `length` bytes. With
        // an encoded length of 500 and an offset of 200, a length of 300 just fits and 301 is
        // refused.
        uint64_t encoded_end = 0;
        if (piece.source_length < 1 || piece.source_length > 65536 || piece.encoded_length < 1 ||
            piece.encoded_length > 65536 || piece.hash_log < 12 || piece.hash_log > 16 ||
            __builtin_add_overflow(piece.length, uint64_t{piece.encoded_offset}, &encoded_end) ||
            encoded_end > piece.encoded_length)
            return std::unexpected(integrity("invalid derived LZ4 bounds"));
        // The file holds the data before encoding, so the bounds check uses the source length and
        // not the length of the slice.
        span = piece.source_length;
    }
    // The sum is tested for overflow first, since a wrapped end could look as if it lay inside the
    // file. A span may end exactly at the file's size.
    uint64_t end = 0;
    if (__builtin_add_overflow(piece.file_offset, span, &end) ||
        end > header_.nodes[piece.node].size)
        return std::unexpected(integrity("restoration reference out of bounds"));
    return piece;
}

Result<RestorationRecipeReader::Operation> RestorationRecipeReader::next_operation() {
    // Bytes of a Literal that the caller did not read are passed over.
    while (literal_left_ > 0) {
        // The leftover goes through `read_literal`, so it still enters the digest and the
        // allowance. Without this the next operation byte would be taken from literal data.
        Bytes scratch(static_cast<size_t>(std::min(literal_left_, kRecipeCopyPiece)));
        OW_TRY(read_literal(scratch));
    }
    OW_TRY(check_write_cancelled(options_));
    const uint64_t remaining =
        position_ < header_.original_size ? header_.original_size - position_ : 0;
    Operation operation;
    const uint8_t op = OW_TRY(read_recipe_u8());
    if (op == static_cast<uint8_t>(RestorationOp::Literal)) {
        operation.op = RestorationOp::Literal;
        operation.literal_length = OW_TRY(read_recipe_u64());
        if (operation.literal_length == 0 || operation.literal_length > remaining)
            return std::unexpected(integrity("restoration literal exceeds original size"));
        // `position_` moves past the whole literal at once, while `literal_left_` counts what is
        // still unread in the stream. Between operations `position_` is therefore the archive
        // offset where the next one starts.
        literal_left_ = operation.literal_length;
        position_ += operation.literal_length;
        return operation;
    }
    if (op == static_cast<uint8_t>(RestorationOp::Block)) {
        operation.op = RestorationOp::Block;
        RestorationBlock& block = operation.block;
        block.level = OW_TRY(read_recipe_u8());
        block.window_log = OW_TRY(read_recipe_u8());
        // Level 0 puts no condition on the window log; levels 1 to 13 need one from 16 to 20.
        if (block.level > 13 ||
            (block.level != 0 && (block.window_log < 16 || block.window_log > 20)))
            return std::unexpected(integrity("invalid restoration codec"));
        block.block_size = OW_TRY(read_recipe_u64());
        if (block.block_size < 1 || block.block_size > kMaxRestorationBlock)
            return std::unexpected(integrity("invalid restoration block size"));
        block.stored_length = OW_TRY(read_recipe_u64());
        // The block size was bounded just before, so adding the extra cannot overflow. A block of
        // 1 MiB may be stored in at most 1,048,576 + 65,536 = 1,114,112 bytes, and never in more
        // than the archive has left.
        if (block.block_size > options_.memory_limit / 16 || block.stored_length == 0 ||
            block.stored_length > block.block_size + kMaxStoredExtra ||
            block.stored_length > remaining)
            return std::unexpected(integrity("invalid restoration block size"));
        const uint64_t count = OW_TRY(read_recipe_u64());
        // A piece holds at least one byte, so a block cannot have more pieces than bytes.
        if (count < 1 || count > block.block_size)
            return std::unexpected(integrity("invalid restoration piece count"));
        // The block's pieces are held together until it is replayed: their
        // records are charged before any is read (their literal bytes are
        // bounded by the block size).
        if (saturating_mul(count, sizeof(RestorationPiece)) > options_.memory_limit / 8)
            return fail(WriterErrorKind::ResourceLimit,
                        "restoration block pieces exceed memory budget");
        block.pieces.reserve(static_cast<size_t>(count));
        uint64_t filled = 0;
        for (uint64_t i = 0; i < count; ++i) {
            // For a block of 100 bytes, pieces of 60 and 40 leave `missing` at 0, and a third is
            // refused whatever its length. The sum can thus only fall short, which the check after
            // the loop catches.
            RestorationPiece piece = OW_TRY(read_piece(block.block_size - filled));
            filled += piece.length;
            block.pieces.push_back(std::move(piece));
        }
        if (filled != block.block_size)
            return std::unexpected(integrity("incomplete restoration block"));
        // Advances by the stored length, because positions count bytes of the archive and not
        // decoded block bytes.
        position_ += block.stored_length;
        return operation;
    }
    if (op != static_cast<uint8_t>(RestorationOp::End))
        return std::unexpected(integrity("invalid restoration operation"));
    operation.op = RestorationOp::End;
    // The digest is taken before the stored one is read, and that one comes straight from
    // `decoded_`, so it is neither hashed nor counted against the allowance. The hash is finished
    // here, so End must be the last operation asked for.
    const Digest running = limited_.finish();
    Digest stored{};
    const bool complete = static_cast<bool>(read_exact(*decoded_, stored));
    // After the digest the stream must be at its end: one more byte or a read error is refused, as
    // is a total that differs from the original size announced in the header.
    uint8_t probe = 0;
    auto extra = decoded_->read(MutableByteSpan(&probe, 1));
    if (!complete || !extra || *extra != 0 || stored != running ||
        position_ != header_.original_size)
        return std::unexpected(integrity("restoration recipe checksum or length mismatch"));
    return operation;
}

}  // namespace ordwick
