// Stored blocks of an open archive: one RAW or Zstandard payload of the Data
// region becomes the block's logical bytes, under strict size and frame rules.
#pragma once

#include <cstdint>
#include <span>

#include "archive/block_compression.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"
#include "reader/archive_records.h"
#include "reader/archive_source.h"

namespace ordwick {

// The largest Zstandard window any block frame may need (window log 20).
inline constexpr uint64_t kStoredBlockWindowLimit = uint64_t{1} << kBlockWindowLogLimit;

// Decodes the stored payload of `block` from `source` into `output`, which
// afterwards holds exactly the block's logical bytes; returns their length.
// `frame` is the reusable buffer of Zstandard payloads; `decoder` (made at
// first use, with the window limit) is reused across calls. Checks no CRCs.
Result<size_t> decode_stored_block(const ArchiveSource& source, const StoredBlockRecord& block,
                                   Bytes& frame, Bytes& output, ZstdDecoder& decoder,
                                   const WriterOptions& options);

// True when the per-16-KiB CRC-32C values of `bytes` are exactly the block's
// integrity CRCs, in order.
bool matches_crc32c_granules(const StoredBlockRecord& block, ByteSpan bytes);

// The logical bytes of `block`, decoded with a fresh decoder and fresh buffers
// from the payload source its `source_index` names in `sources`.
Result<Bytes> read_block_payload(std::span<const ArchiveSource* const> sources,
                                 const StoredBlockRecord& block, const WriterOptions& options);

}  // namespace ordwick
