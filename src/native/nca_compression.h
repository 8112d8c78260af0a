// The reader of a block-compressed NCA section: presents the section's virtual
// bytes from runs stored as is, as zeros, or LZ4-compressed.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/options.h"
#include "base/seekable_source.h"

namespace ordwick {

inline constexpr uint8_t kCompressionStored = 0;
inline constexpr uint8_t kCompressionZeros = 1;
inline constexpr uint8_t kCompressionLz4 = 3;

struct CompressionEntry {
    uint64_t virtual_offset = 0;
    uint64_t physical_offset = 0;  // relative to the reader's base
    uint32_t physical_size = 0;    // stored bytes of an LZ4 run
    uint8_t codec = 0;             // 0 stored, 1 zeros, 3 LZ4; others refused when read
};

// Reads never cross a run boundary (callers loop); one LZ4 run is decoded at
// most once while reads stay inside it. Failures are I/O errors with the texts
// "NCA compression read cancelled", "unsupported NCA compression codec", "NCA
// compression seek out of bounds" and those of the LZ4 decoder; errors of the
// source pass through unchanged.
class CompressedSectionReader final : public SeekableSource {
  public:
    // `entries` ascend by virtual offset and the first is at 0 (the builder of
    // the table guarantees both).
    CompressedSectionReader(std::unique_ptr<SeekableSource> source,
                            std::vector<CompressionEntry> entries, CancelToken cancel,
                            uint64_t base, uint64_t virtual_size);

    IoResult<size_t> read(MutableByteSpan buffer) override;
    IoResult<uint64_t> seek(SeekFrom target) override;
    uint64_t position() const { return position_; }
    uint64_t virtual_size() const { return virtual_size_; }

  private:
    IoResult<void> load_lz4_run(size_t index, uint64_t decoded_size);

    std::unique_ptr<SeekableSource> source_;
    bool cache_valid_ = false;
    size_t cache_entry_ = 0;
    std::vector<CompressionEntry> entries_;
    Bytes scratch_;
    Bytes cache_;
    CancelToken cancel_;
    uint64_t base_ = 0;
    uint64_t virtual_size_ = 0;
    uint64_t position_ = 0;
};

}  // namespace ordwick
