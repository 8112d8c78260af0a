// The strict LZ4 block decoder of compressed NCA sections: every length is
// bounded and the output must come out exactly as long as the run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "platform/file.h"

namespace ordwick {

// The longest literal or match length (before the match's 4) a sequence may give.
inline constexpr uint64_t kNcaLz4MaxLength = 65536;

// Decodes one block into `output`, which is cleared first and holds exactly
// `decoded_size` bytes on success. Fails with "invalid NCA LZ4 block", "NCA LZ4
// expansion exceeds block" or "truncated NCA LZ4 length".
IoResult<void> decode_nca_lz4_block(ByteSpan input, uint64_t decoded_size, Bytes& output);

// Extends a token nibble with the length bytes at `cursor`, advancing it.
IoResult<uint64_t> nca_lz4_length(ByteSpan input, size_t& cursor, uint8_t nibble);

}  // namespace ordwick
