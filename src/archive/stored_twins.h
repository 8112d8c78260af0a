// Blocks that an archive already stores, offered to a write that stages an
// addition to that archive: a new chunk whose logical size and granule CRC-32C
// values name exactly one stored block is not compressed. Its bytes are
// compared with that block's, and when they are equal the stored payload (its
// frame, or its raw bytes) becomes the new block's payload, so that the edit
// maps the staged block onto the stored one as it would have anyway.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include "archive/block_compression.h"
#include "archive/block_dedup.h"
#include "archive/layout.h"
#include "base/bytes.h"
#include "base/error.h"

namespace ordwick {

// Where a stored block's payload lies and how it is stored.
struct StoredTwin {
    uint64_t payload_offset = 0;
    uint32_t stored_size = 0;
    uint32_t logical_size = 0;
    BlockCodec codec = BlockCodec::Raw;
};

// Memory charged per offered block beside its granule values (4 bytes each).
inline constexpr uint64_t kStoredTwinCharge = 96;

class StoredTwins {
  public:
    // Reads stored payload bytes at an absolute offset; compression workers
    // call it side by side.
    using PayloadReader = std::function<Status(uint64_t offset, MutableByteSpan out)>;

    explicit StoredTwins(PayloadReader reader) : reader_(std::move(reader)) {}

    // Offers a stored block with these granule values. A second block with the
    // same logical size and values makes the pair ambiguous: neither is taken.
    // A payload larger than any frame of its logical size is never offered.
    void add(std::span<const uint32_t> granules, const StoredTwin& twin);
    // The one stored block with this logical size and these granule values.
    const StoredTwin* find(std::span<const uint32_t> granules, uint32_t logical_size) const;
    // True when no block is offered.
    bool empty() const { return entries_.empty(); }

    // Reads the payload of `twin` into `payload` and tells whether it holds
    // exactly `chunk`: a raw payload equal to it, or a frame that decodes to it
    // (decoded into `state`'s buffer). A frame that a reader of the archive
    // would refuse, or that does not decode, is no twin.
    Result<bool> matches(const StoredTwin& twin, ByteSpan chunk, Bytes& payload,
                         RoundTripState& state) const;

  private:
    struct Entry {
        std::vector<uint32_t> granules;
        StoredTwin twin;
        bool ambiguous = false;
    };
    std::unordered_map<DedupKey, std::vector<Entry>, DedupKeyHash> entries_;
    PayloadReader reader_;
};

}  // namespace ordwick
