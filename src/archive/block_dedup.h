// Block deduplication: the index from a chunk's length and CRC-32C vector key to
// the blocks stored under it, its memory charges, and the byte comparison of a
// chunk with a block already in the output.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "archive/block_compression.h"
#include "archive/layout.h"
#include "archive/output_writer.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"

namespace ordwick {

// Charged per distinct {key, length} and per further block under a known one.
inline constexpr uint64_t kDedupEntryCharge = 160;
inline constexpr uint64_t kDedupCandidateCharge = 32;

// The 64-bit key of a chunk's CRC-32C vector. The in-place editor computes the
// same key for the blocks it stores itself.
uint64_t dedup_key(std::span<const uint32_t> values);

struct DedupKey {
    uint64_t key = 0;
    uint32_t logical_size = 0;
    bool operator==(const DedupKey&) const = default;
};

struct DedupKeyHash {
    size_t operator()(const DedupKey& k) const {
        return k.key ^ (uint64_t{k.logical_size} * 0x9E3779B97F4A7C15ull);
    }
};

// The blocks stored under one key, in the order they were added.
struct DedupBucket {
    uint32_t first = 0;
    std::vector<uint32_t> further;
};

struct DedupIndex {
    std::unordered_map<DedupKey, DedupBucket, DedupKeyHash> entries;
    uint64_t estimate = 0;  // bytes charged for the index so far
};

// Adds `amount` to the index estimate, held against `dedup_index_limit` and the
// writer memory limit ("global block-deduplication index").
Status charge_dedup_index(DedupIndex& index, uint64_t amount, const WriterOptions& options,
                          WriterMemory& memory);

// Reads a stored block back from the output, decodes it when it is a frame, and
// compares it with a chunk. Its buffers and decoder are kept for the write.
class DedupComparison {
  public:
    Result<bool> equals_written_block(OutputWriter& writer, const BlockRecord& block,
                                      ByteSpan chunk);

  private:
    Bytes comparison_;
    Bytes frame_;
    ZstdDecoder decoder_;
};

}  // namespace ordwick
