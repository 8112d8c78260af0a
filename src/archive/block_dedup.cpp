// The deduplication key, index charges and candidate comparison.
#include "archive/block_dedup.h"

#include <algorithm>
#include <bit>
#include <new>

namespace ordwick {

// Finds out whether a chunk equals a block already stored, and accounts for the index used in the
// search. The key folds the chunk's checksums in order, starting from their count, so the same
// values in another order normally give another key. It merely narrows the candidates;
// equals_written_block settles the matter byte by byte against the output, so the block must have
// been written by then.
uint64_t dedup_key(std::span<const uint32_t> values) {
    uint64_t h = static_cast<uint64_t>(values.size()) ^ 0x243F6A8885A308D3ull;
    for (uint32_t v : values)
        h = std::rotl((h ^ v) * 0x9E3779B97F4A7C15ull, 29);
    return h;
}

Status charge_dedup_index(DedupIndex& index, uint64_t amount, const WriterOptions& options,
                          WriterMemory& memory) {
    uint64_t next =
        OW_TRY(checked_add(index.estimate, amount, "deduplication index accounting overflow"));
    if (next > options.dedup_index_limit) {
        return fail(WriterErrorKind::ResourceLimit,
                    "estimated deduplication index exceeds configured limit");
    }
    OW_TRY(charge_writer_memory(memory, amount, "global block-deduplication index"));
    // Raised last, so a charge refused by either limit leaves the estimate unchanged.
    index.estimate = next;
    return {};
}

Result<bool> DedupComparison::equals_written_block(OutputWriter& writer, const BlockRecord& block,
                                                   ByteSpan chunk) {
    const size_t n = chunk.size();
    try {
        comparison_.assign(n, 0);
    } catch (const std::bad_alloc&) {
        return fail(WriterErrorKind::ResourceLimit, "unable to reserve dedup comparison buffer");
    }
    if (block.codec == BlockCodec::Zstandard) {
        try {
            frame_.resize(block.stored_size);
        } catch (const std::bad_alloc&) {
            return fail(WriterErrorKind::ResourceLimit, "unable to reserve dedup frame buffer");
        }
        OW_TRY(read_back_written(writer, block.payload_offset, frame_));
        OW_TRY(decoder_.ensure());
        size_t decoded = decoder_.decompress(frame_, comparison_);
        if (ZstdDecoder::is_error(decoded))
            return fail(WriterErrorKind::Integrity, "unable to decode written block");
        // A frame that decodes to fewer bytes is just a different block, not an error.
        return decoded == n && std::ranges::equal(ByteSpan(comparison_), chunk);
    }
    // A raw payload is as long as its block, and the caller has already matched that length to the
    // chunk's.
    OW_TRY(read_back_written(writer, block.payload_offset, comparison_));
    return std::ranges::equal(ByteSpan(comparison_), chunk);
}

}  // namespace ordwick
