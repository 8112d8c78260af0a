// Reading the virtual bytes of block-compressed NCA sections.
#include "native/nca_compression.h"

#include <algorithm>
#include <cstring>

#include "native/lz4_block.h"

namespace ordwick {

namespace {

std::unexpected<IoError> seek_out_of_bounds() {
    return std::unexpected(IoError::other("NCA compression seek out of bounds"));
}

}  // namespace

CompressedSectionReader::CompressedSectionReader(std::unique_ptr<SeekableSource> source,
                                                 std::vector<CompressionEntry> entries,
                                                 CancelToken cancel, uint64_t base,
                                                 uint64_t virtual_size)
    : source_(std::move(source)),
      entries_(std::move(entries)),
      cancel_(std::move(cancel)),
      base_(base),
      virtual_size_(virtual_size) {}

// Decodes one whole run into cache_. The entry gives only the compressed size; the decoded size
// comes from the caller as the distance to the next run.
IoResult<void> CompressedSectionReader::load_lz4_run(size_t index, uint64_t decoded_size) {
    const CompressionEntry& entry = entries_[index];
    // Cleared before any work, because a failed seek, read or decode may leave cache_ half
    // replaced. The flag is set again only after success, so a later read reloads the run instead
    // of copying stale bytes.
    cache_valid_ = false;
    uint64_t physical;
    if (__builtin_add_overflow(entry.physical_offset, base_, &physical))
        return seek_out_of_bounds();
    scratch_.resize(entry.physical_size);
    if (auto seeked = source_->seek(SeekFrom::start(physical)); !seeked) {
        return std::unexpected(seeked.error());
    }
    OW_TRY(read_exact(*source_, scratch_));
    OW_TRY(decode_nca_lz4_block(scratch_, decoded_size, cache_));
    cache_valid_ = true;
    cache_entry_ = index;
    return {};
}

IoResult<size_t> CompressedSectionReader::read(MutableByteSpan buffer) {
    if (cancel_ && cancel_->is_set()) {
        return std::unexpected(IoError::other("NCA compression read cancelled"));
    }
    // Zero bytes means the end of the section, or nothing asked for. An empty table also reads as
    // ended, whatever the virtual size.
    if (buffer.empty() || position_ >= virtual_size_ || entries_.empty())
        return 0;

    // The run holding the position: the last entry whose virtual offset is not above it.
    auto after = std::upper_bound(
        entries_.begin(), entries_.end(), position_,
        [](uint64_t position, const CompressionEntry& e) { return position < e.virtual_offset; });
    // No entry starts at or before the position, so there is no k - 1 to use below.
    if (after == entries_.begin())
        return seek_out_of_bounds();
    const size_t k = static_cast<size_t>(after - entries_.begin());
    const CompressionEntry& entry = entries_[k - 1];
    // A run ends where the next begins, and the last ends at the virtual size. With entries at 0,
    // 0x4000 and 0x9000 and position 0x5000, k is 2, the run is entry 1, run_end is 0x9000 and
    // within is 0x1000; a 0x8000-byte buffer gets 0x4000 bytes.
    const uint64_t run_end = k < entries_.size() ? entries_[k].virtual_offset : virtual_size_;
    if (run_end <= position_)
        return 0;
    const size_t m = static_cast<size_t>(std::min<uint64_t>(buffer.size(), run_end - position_));
    const uint64_t within = position_ - entry.virtual_offset;

    switch (entry.codec) {
        case kCompressionStored: {
            uint64_t physical;
            if (__builtin_add_overflow(within, entry.physical_offset, &physical) ||
                __builtin_add_overflow(physical, base_, &physical)) {
                return seek_out_of_bounds();
            }
            if (auto seeked = source_->seek(SeekFrom::start(physical)); !seeked) {
                return std::unexpected(seeked.error());
            }
            OW_TRY(read_exact(*source_, buffer.first(m)));
            break;
        }
        // Needs no access to the source, so the entry's physical fields play no part.
        case kCompressionZeros:
            std::memset(buffer.data(), 0, m);
            break;
        case kCompressionLz4:
            // The run is decoded in full even for a small read, up to run_end. As m stops at
            // run_end, within + m stays inside the decoded size.
            if (!cache_valid_ || cache_entry_ != k - 1) {
                OW_TRY(load_lz4_run(k - 1, run_end - entry.virtual_offset));
            }
            std::memcpy(buffer.data(), cache_.data() + within, m);
            break;
        default:
            return std::unexpected(IoError::other("unsupported NCA compression codec"));
    }
    // Reached only on success, so a failed read leaves the position where it was.
    position_ += m;
    return m;
}

// Seeking to exactly the virtual size is allowed, and the next read then returns 0. A refused seek
// keeps the old position. The decoded run also survives a seek, so returning to it costs no new
// decode.
IoResult<uint64_t> CompressedSectionReader::seek(SeekFrom target) {
    auto next = resolve_seek(target, virtual_size_, position_);
    if (!next || *next > virtual_size_)
        return seek_out_of_bounds();
    position_ = *next;
    return position_;
}

}  // namespace ordwick
