// The bounded reader through which every console-package parser reads, its
// positioned and bounded reads, and the little-endian field readers on slices.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/seekable_source.h"

namespace ordwick {

class SourceWindow {
  public:
    // Owns its reader.
    SourceWindow(std::unique_ptr<SeekableSource> reader, uint64_t length);
    // Borrows a reader that the caller keeps open for longer than the window.
    SourceWindow(SeekableSource& reader, uint64_t length);
    SourceWindow(SourceWindow&&) = default;
    SourceWindow& operator=(SourceWindow&&) = default;

    SeekableSource& reader() { return *reader_; }

    uint64_t length = 0;      // bytes the window may read
    uint64_t bytes_read = 0;  // total of successful reads
    // Remaining native-metadata bytes, shared with whoever started the analysis.
    std::shared_ptr<uint64_t> metadata_budget;
    bool budget_exhausted = false;

  private:
    std::unique_ptr<SeekableSource> owned_;
    SeekableSource* reader_ = nullptr;
};

SourceWindow new_source_window(SourceReader handle, uint64_t length);
SourceWindow new_source_window(std::unique_ptr<SeekableSource> reader, uint64_t length);
SourceWindow new_source_window(SeekableSource& borrowed, uint64_t length);

// Fills the whole buffer with the bytes at `offset`. Fails with Invalid "read
// range overflows", Truncated "read of N bytes at 0x.. exceeds source size 0x..",
// or the reader's error (Truncated at an early end of file, else Io).
ParseResult<void> read_range_at(SourceWindow& window, uint64_t offset, MutableByteSpan buffer);

// Reads exactly `length` bytes at `offset` into a new buffer, refusing lengths
// above `limit` and buffers that cannot be reserved, both as ResourceLimit.
ParseResult<Bytes> read_bounded_range(SourceWindow& window, uint64_t offset, uint64_t length,
                                      uint64_t limit, std::string_view label);

// Little-endian fields of a slice whose size the caller has checked; an offset
// outside the slice is a programming error and throws std::out_of_range.
uint16_t le_u16_at(ByteSpan bytes, size_t offset);
uint32_t le_u32_at(ByteSpan bytes, size_t offset);
uint64_t le_u64_at(ByteSpan bytes, size_t offset);

// Lower-case hexadecimal with a "0x" prefix and no leading zeros ("0x7ff0").
std::string hex_prefixed(uint64_t value);

// Reserves and zero-fills `size` bytes without aborting on failure; fails with
// ResourceLimit "unable to reserve " and the label.
ParseResult<void> reserve_zeroed(Bytes& buffer, uint64_t size, std::string_view label);

}  // namespace ordwick
