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
    try {
        buffer.resize(size);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

Status read_payload(const File& file, uint64_t offset, MutableByteSpan into) {
    auto read = file.read_exact_at(into, offset);
    if (!read)
        return std::unexpected(io_error(read.error()));
    return {};
}

constexpr const char* kNotOneFrame =
    "source Zstandard payload is not one complete frame with its declared size";
constexpr const char* kWindowFailure =
    "source Zstandard frame cannot be decoded within the window limit";

Result<size_t> decode_zstandard(const File& file, const StoredPayload& payload, Bytes& frame,
                                Bytes& output, ZstdDecoder& decoder) {
    if (!size_buffer(frame, payload.stored_size))
        return fail(WriterErrorKind::ResourceLimit, "unable to reserve source frame");
    OW_TRY(read_payload(file, payload.offset, MutableByteSpan(frame)));

    const size_t compressed = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
    if (ZSTD_isError(compressed))
        return fail(WriterErrorKind::Integrity, "invalid Zstandard frame in source archive");
    const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (compressed != frame.size() || declared == ZSTD_CONTENTSIZE_UNKNOWN ||
        declared == ZSTD_CONTENTSIZE_ERROR || declared != payload.logical_size) {
        return fail(WriterErrorKind::Integrity, kNotOneFrame);
    }

    // A one-shot decode allocates no window, so the library does not apply
    // its window limit there; the frame header's window is checked here.
    ZSTD_frameHeader header{};
    if (ZSTD_getFrameHeader(&header, frame.data(), frame.size()) != 0 ||
        header.windowSize > kStoredBlockWindowLimit) {
        return fail(WriterErrorKind::Integrity, kWindowFailure);
    }
    OW_TRY(decoder.ensure());
    const size_t decoded = decoder.decompress(frame, MutableByteSpan(output));
    if (ZstdDecoder::is_error(decoded))
        return fail(WriterErrorKind::Integrity, kWindowFailure);
    if (decoded != payload.logical_size)
        return fail(WriterErrorKind::Integrity, "source Zstandard block decoded to the wrong size");
    return decoded;
}

}  // namespace

Result<size_t> decode_stored_payload(const File& file, const StoredPayload& payload, Bytes& frame,
                                     Bytes& output, ZstdDecoder& decoder,
                                     const WriterOptions& options) {
    OW_TRY(check_write_cancelled(options));
    if (!size_buffer(output, payload.logical_size))
        return fail(WriterErrorKind::ResourceLimit, "unable to reserve decoded block");
    switch (payload.codec) {
        case kStoredCodecRaw:
            if (payload.stored_size != payload.logical_size)
                return fail(WriterErrorKind::Integrity, "RAW source block has inconsistent sizes");
            OW_TRY(read_payload(file, payload.offset, MutableByteSpan(output)));
            return output.size();
        case kStoredCodecZstandard:
            return decode_zstandard(file, payload, frame, output, decoder);
        default:
            return fail(WriterErrorKind::Integrity, "unsupported source block codec");
    }
}

bool matches_crc32c_granules(std::span<const uint32_t> crcs, ByteSpan bytes) {
    std::vector<uint32_t> computed;
    computed.reserve(crcs.size());
    crc32c_granules(bytes, computed);
    return std::ranges::equal(computed, crcs);
}

}  // namespace ordwick
