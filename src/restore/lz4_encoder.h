// The deterministic LZ4 block encoder that re-creates the compressed pieces of
// NCA sections from extracted files: its output depends only on the input and hash_log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"

namespace ordwick {

// The largest input of one call: an NCA LZ4 block never decodes to more.
inline constexpr size_t kLz4EncoderMaxInput = 65536;
// The accepted range of hash_log; the table has 2^hash_log positions.
inline constexpr uint8_t kLz4EncoderMinHashLog = 12;
inline constexpr uint8_t kLz4EncoderMaxHashLog = 16;

// Compresses `input` (1 to 65,536 bytes) into one LZ4 block with the single-pass
// fast search (acceleration 1, 5-byte hash). Every constant, order and tie-break
// is fixed, so the same input and hash_log always give the same bytes. Fails with
// Integrity "invalid restoration LZ4 parameters" on an empty or too long input or
// a hash_log outside 12..=16; nothing else fails. Safe to call from any thread.
Result<Bytes> lz4_compress_deterministic(ByteSpan input, uint8_t hash_log);

// The building blocks of the encoder, fixed as part of its output.

// The 5-byte multiplicative hash of the bytes at `position` (position + 8 <= size).
uint32_t lz4_hash5(ByteSpan input, size_t position, uint8_t hash_log);
// True when the 4 bytes at `a` equal the 4 bytes at `b`.
bool lz4_match4(ByteSpan input, size_t a, size_t b);
// Appends the extension bytes of a length: 255 while n >= 255, then the rest.
void lz4_push_length(Bytes& out, size_t n);
// Appends a token with the literal count, its extension and the literals; returns
// the token's index so the caller can OR in the match-length nibble.
size_t lz4_push_literals(Bytes& out, ByteSpan literals);

}  // namespace ordwick
