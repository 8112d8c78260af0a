// The lookup of stored twins and the byte check that takes one.
#define ZSTD_STATIC_LINKING_ONLY
#include "archive/stored_twins.h"

#include <zstd.h>

#include <algorithm>
#include <new>

namespace ordwick {

namespace {

// One complete frame that declares `size` decoded bytes and needs no window
// beyond that of archive blocks: what every reader of the archive accepts.
bool is_block_frame(ByteSpan frame, size_t size) {
    // The length is that of the first frame found in the payload. A payload of 120 bytes whose
    // frame ends at 100 fails here, so trailing bytes or a second frame are refused.
    const size_t compressed = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
    if (ZSTD_isError(compressed) || compressed != frame.size())
        return false;
    // A frame that declares no content size yields a huge marker value instead, which cannot equal
    // a chunk's size, so it is refused too.
    if (ZSTD_getFrameContentSize(frame.data(), frame.size()) != size)
        return false;
    ZSTD_frameHeader header{};
    // Zero means that the header was read completely; an error code or a count of wanted bytes is
    // nonzero.
    return ZSTD_getFrameHeader(&header, frame.data(), frame.size()) == 0 &&
           header.windowSize <= (uint64_t{1} << kBlockWindowLogLimit);
}

}  // namespace

void StoredTwins::add(std::span<const uint32_t> granules, const StoredTwin& twin) {
    if (twin.codec == BlockCodec::Raw ? twin.stored_size != twin.logical_size
                                      : twin.stored_size > zstd_compress_bound(twin.logical_size))
        return;
    std::vector<Entry>& bucket = entries_[DedupKey{dedup_key(granules), twin.logical_size}];
    // Entries under one key are told apart by their full granule values, not by the key alone.
    for (Entry& entry : bucket) {
        if (std::ranges::equal(entry.granules, granules)) {
            // The entry stays in the bucket as a marker, so a third block with these values is
            // also caught here instead of being added as new.
            entry.ambiguous = true;
            return;
        }
    }
    bucket.push_back(Entry{std::vector<uint32_t>(granules.begin(), granules.end()), twin, false});
}

// The pointer leads into a bucket's vector, which a later `add` may reallocate: finish adding
// before holding on to a result.
const StoredTwin* StoredTwins::find(std::span<const uint32_t> granules,
                                    uint32_t logical_size) const {
    auto found = entries_.find(DedupKey{dedup_key(granules), logical_size});
    if (found == entries_.end())
        return nullptr;
    for (const Entry& entry : found->second) {
        if (std::ranges::equal(entry.granules, granules))
            return entry.ambiguous ? nullptr : &entry.twin;
    }
    return nullptr;
}

Result<bool> StoredTwins::matches(const StoredTwin& twin, ByteSpan chunk, Bytes& payload,
                                  RoundTripState& state) const {
    if (twin.logical_size != chunk.size())
        return false;
    try {
        payload.resize(twin.stored_size);
    } catch (const std::bad_alloc&) {
        return fail(WriterErrorKind::ResourceLimit, "unable to reserve stored twin payload");
    }
    OW_TRY(reader_(twin.payload_offset, payload));
    if (twin.codec == BlockCodec::Raw)
        return std::ranges::equal(ByteSpan(payload), chunk);
    // This comes before the decoding, whose buffer has room for exactly `chunk.size()` bytes.
    if (!is_block_frame(payload, chunk.size()))
        return false;
    OW_TRY(state.decoder.ensure());
    try {
        state.buffer.resize(chunk.size());
    } catch (const std::bad_alloc&) {
        return fail(WriterErrorKind::ResourceLimit, "unable to reserve frame verification buffer");
    }
    const size_t decoded = state.decoder.decompress(payload, state.buffer);
    return !ZstdDecoder::is_error(decoded) && decoded == chunk.size() &&
           std::ranges::equal(ByteSpan(state.buffer), chunk);
}

}  // namespace ordwick
