// Stored blocks of an open archive: one RAW or Zstandard payload of the Data
// region becomes the block's logical bytes, under strict size and frame rules.
#pragma once

#include <cstdint>
#include <span>

#include "archive/block_compression.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"
#include "platform/file.h"

namespace ordwick {

inline constexpr uint8_t kStoredCodecRaw = 0;
inline constexpr uint8_t kStoredCodecZstandard = 1;
// The largest Zstandard window any block frame may need (window log 20).
inline constexpr uint64_t kStoredBlockWindowLimit = uint64_t{1} << kBlockWindowLogLimit;

// Where a stored block lies and how it is kept: the facts of a block record
// that decoding reads.
struct StoredPayload {
    uint64_t offset = 0;  // absolute payload offset in the file
    uint32_t stored_size = 0;
    uint32_t logical_size = 0;
    uint8_t codec = kStoredCodecRaw;
};

// Decodes one stored payload of `file` into `output`, which afterwards holds
// exactly the logical bytes; returns their length. `frame` is the reusable
// buffer of Zstandard payloads; `decoder` (made at first use, with the window
// limit) is reused across calls. Checks no CRCs.
Result<size_t> decode_stored_payload(const File& file, const StoredPayload& payload, Bytes& frame,
                                     Bytes& output, ZstdDecoder& decoder,
                                     const WriterOptions& options);

// True when the per-16-KiB CRC-32C values of `bytes` are exactly `crcs`, in order.
bool matches_crc32c_granules(std::span<const uint32_t> crcs, ByteSpan bytes);

}  // namespace ordwick
