// The streaming LZ4 block decoder of NSO segments: decoded bytes pass through a
// 64 KiB ring into SHA-256 and are never held whole, so a segment of any size
// decodes in fixed memory.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"
#include "base/reader.h"

namespace ordwick {

// The stored bytes of one segment, read from `source` through a 64 KiB buffer and
// never past `limit` bytes. A source that ends before `limit` is an Io error.
class SegmentReader {
  public:
    SegmentReader(ByteSource& source, uint64_t limit);

    // The next byte, or nothing at the end of the segment.
    IoResult<std::optional<uint8_t>> next_byte();
    // Up to out.size() bytes; 0 only at the end of the segment.
    IoResult<size_t> read(MutableByteSpan out);

  private:
    IoResult<bool> refill();  // false at the end of the segment

    ByteSource& source_;
    uint64_t unread_;  // bytes of the segment not yet taken from the source
    std::vector<uint8_t> buffer_;
    size_t begin_ = 0;
    size_t end_ = 0;
};

// Decodes one LZ4 block that must come out exactly `expected_size` bytes long and
// returns the SHA-256 of the decoded bytes. Polls `cancel` before every sequence and
// every 64 KiB of a literal run or match.
Result<Digest> lz4_decompress_block(SegmentReader& reader, uint64_t expected_size,
                                    const CancelToken& cancel);

}  // namespace ordwick
