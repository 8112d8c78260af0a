// Decoding of stored blocks: RAW payloads are read as they are, Zstandard
// payloads must be one complete frame declaring the block's size, decodable
// within the 1 MiB window of archive blocks.
#define ZSTD_STATIC_LINKING_ONLY
#include "reader/stored_block.h"

#include <zstd.h>

#include <new>
#include <vector>

#include "base/checksum.h"

namespace ordwick {
namespace {

// Gives `buffer` room for `size` bytes, growing it only by what is missing,
// and sets its length to `size`.
bool size_buffer(Bytes& buffer, size_t size) {
    // A failed allocation and a size beyond the container's maximum both become false, which the
    // callers report as `ResourceLimit` instead of letting an exception escape.
    try {
        buffer.resize(size);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

constexpr const char* kNotOneFrame =
    "source Zstandard payload is not one complete frame with its declared size";
constexpr const char* kWindowFailure =
    "source Zstandard frame cannot be decoded within the window limit";

// Expects `output` to be sized to the block's logical size already, since the decoder writes into
// it as a fixed span. The frame's length, declared size and window are checked before decoding
// starts, so a frame that breaks one of these rules costs a read but no decoding.
Result<size_t> decode_zstandard(const ArchiveSource& source, const StoredBlockRecord& block,
                                Bytes& frame, Bytes& output, ZstdDecoder& decoder) {
    if (!size_buffer(frame, block.stored_size))
        return fail(WriterErrorKind::ResourceLimit, "unable to reserve source frame");
    OW_TRY(read_exact_at(source, block.payload.offset, MutableByteSpan(frame)));

    // Measures the first frame, so the comparison with the buffer's size below catches trailing
    // bytes: a 900-byte frame in a 1,000-byte payload gives 900 and is refused.
    const size_t compressed = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
    if (ZSTD_isError(compressed))
        return fail(WriterErrorKind::Integrity, "invalid Zstandard frame in source archive");
    const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
    // Zstandard lets a frame omit its content size; such a frame is refused here even if it would
    // decode to the right length.
    if (compressed != frame.size() || declared == ZSTD_CONTENTSIZE_UNKNOWN ||
        declared == ZSTD_CONTENTSIZE_ERROR || declared != block.logical_size) {
        return fail(WriterErrorKind::Integrity, kNotOneFrame);
    }

    // A one-shot decode allocates no window, so the library does not apply
    // its window limit there; the frame header's window is checked here.
    ZSTD_frameHeader header{};
    // A nonzero result is an error or a header that needs more bytes, and both are refused. A
    // window of exactly 1,048,576 bytes still passes.
    if (ZSTD_getFrameHeader(&header, frame.data(), frame.size()) != 0 ||
        header.windowSize > kStoredBlockWindowLimit) {
        return fail(WriterErrorKind::Integrity, kWindowFailure);
    }
    OW_TRY(decoder.ensure());
    const size_t decoded = decoder.decompress(frame, MutableByteSpan(output));
    if (ZstdDecoder::is_error(decoded))
        return fail(WriterErrorKind::Integrity, kWindowFailure);
    // A short result is not a library error, so it needs its own test.
    if (decoded != block.logical_size)
        return fail(WriterErrorKind::Integrity, "source Zstandard block decoded to the wrong size");
    return decoded;
}

}  // namespace

// Cancellation is tested once, before any allocation or read. `output` is resized before the codec
// is known because both codecs fill it; after a failure its size and content mean nothing.
Result<size_t> decode_stored_block(const ArchiveSource& source, const StoredBlockRecord& block,
                                   Bytes& frame, Bytes& output, ZstdDecoder& decoder,
                                   const WriterOptions& options) {
    OW_TRY(check_write_cancelled(options));
    if (!size_buffer(output, block.logical_size))
        return fail(WriterErrorKind::ResourceLimit, "unable to reserve decoded block");
    // Switching on the raw byte sends a stored value that names no known codec to the default
    // case.
    switch (static_cast<uint8_t>(block.codec)) {
        case static_cast<uint8_t>(BlockCodec::Raw):
            // The read below takes its length from `output`, the logical size. Without this test,
            // a block storing 4,096 bytes but declaring 5,000 would read 904 bytes beyond its
            // payload.
            if (block.stored_size != block.logical_size)
                return fail(WriterErrorKind::Integrity, "RAW source block has inconsistent sizes");
            OW_TRY(read_exact_at(source, block.payload.offset, MutableByteSpan(output)));
            return output.size();
        case static_cast<uint8_t>(BlockCodec::Zstandard):
            return decode_zstandard(source, block, frame, output, decoder);
        default:
            return fail(WriterErrorKind::Integrity, "unsupported source block codec");
    }
}

// The comparison covers the number of CRCs as well as their values, so a block with one CRC too
// few or too many does not match.
bool matches_crc32c_granules(const StoredBlockRecord& block, ByteSpan bytes) {
    std::vector<uint32_t> computed;
    computed.reserve(block.integrity_crcs.size());
    crc32c_granules(bytes, computed);
    return std::ranges::equal(computed, block.integrity_crcs);
}

// Each call makes its own decoder and buffers; a loop over many blocks can call
// `decode_stored_block` with shared ones instead.
Result<Bytes> read_block_payload(std::span<const ArchiveSource* const> sources,
                                 const StoredBlockRecord& block, const WriterOptions& options) {
    const uint8_t source_index = block.payload.source_index;
    // The index comes from the block's record, so its range is tested before the pointer is looked
    // up.
    if (source_index >= sources.size() || sources[source_index] == nullptr)
        return fail(WriterErrorKind::Integrity, "payload source handle is missing");
    ZstdDecoder decoder;
    OW_TRY(decoder.ensure());
    Bytes frame;
    Bytes output;
    OW_TRY(decode_stored_block(*sources[source_index], block, frame, output, decoder, options));
    return output;
}

}  // namespace ordwick
