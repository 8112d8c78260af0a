// Decoding of LZ4 blocks with bounded lengths and back references.
#include "native/lz4_block.h"

#include <algorithm>
#include <cstring>

namespace ordwick {

namespace {

// Expands a compressed block into a byte buffer, checking each read and copy against the input
// left and the output still owed. The decoder walks sequences of token, literals, two-byte
// distance and match, and calls the length reader for both halves of the token; the two share one
// cursor that only moves forward. A failure can leave the output partly filled.
std::unexpected<IoError> invalid_block() {
    return std::unexpected(IoError::other("invalid NCA LZ4 block"));
}

}  // namespace

IoResult<uint64_t> nca_lz4_length(ByteSpan input, size_t& cursor, uint8_t nibble) {
    if (nibble < 15)
        return nibble;
    uint64_t length = 15;
    while (true) {
        if (cursor >= input.size()) {
            return std::unexpected(IoError::other("truncated NCA LZ4 length"));
        }
        uint8_t byte = input[cursor++];
        // Nibble 15 followed by bytes 255 and 3 gives 15 + 255 + 3 = 273. The limit is tested on
        // each byte, so a long run of 255s stops early.
        length += byte;
        if (length > kNcaLz4MaxLength) {
            return std::unexpected(IoError::other("NCA LZ4 expansion exceeds block"));
        }
        if (byte != 255)
            return length;
    }
}

IoResult<void> decode_nca_lz4_block(ByteSpan input, uint64_t decoded_size, Bytes& output) {
    output.clear();
    size_t p = 0;
    while (p < input.size()) {
        uint8_t token = input[p++];
        uint64_t literals = OW_TRY(nca_lz4_length(input, p, token >> 4));
        // Neither subtraction can wrap: the cursor stays within the input, and the output never
        // grows past `decoded_size`.
        if (input.size() - p < literals || decoded_size - output.size() < literals) {
            return invalid_block();
        }
        output.insert(output.end(), input.begin() + p, input.begin() + p + literals);
        p += literals;
        if (p == input.size())
            break;  // the last sequence has no match

        if (input.size() - p < 2)
            return invalid_block();
        uint64_t distance = load_u16le(input.data() + p);
        p += 2;
        if (distance == 0 || distance > output.size())
            return invalid_block();
        uint64_t match = OW_TRY(nca_lz4_length(input, p, token & 15)) + 4;
        if (decoded_size - output.size() < match)
            return invalid_block();

        // Copy in pieces no longer than the distance, so overlapping matches
        // repeat the bytes just produced.
        size_t from = output.size() - distance;
        size_t at = output.size();
        output.resize(at + match);
        while (match > 0) {
            // With distance 2 and match 5 the pieces are 2, 2 and 1 bytes; none reaches into its
            // own source, as memcpy requires.
            size_t piece = std::min<uint64_t>(match, distance);
            std::memcpy(output.data() + at, output.data() + from, piece);
            at += piece;
            from += piece;
            match -= piece;
        }
    }
    if (output.size() != decoded_size)
        return invalid_block();
    return {};
}

}  // namespace ordwick
