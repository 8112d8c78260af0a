// The byte-source interface that input files, sources and decoders implement,
// and reading exactly N bytes from one.
#pragma once

#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "platform/file.h"

namespace ordwick {

class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Reads up to buffer.size() bytes; 0 means the end of the data.
    virtual IoResult<size_t> read(MutableByteSpan buffer) = 0;
};

// Always at its end.
class EmptySource final : public ByteSource {
  public:
    IoResult<size_t> read(MutableByteSpan) override { return 0; }
};

// Reads from a byte buffer held in memory.
class MemorySource final : public ByteSource {
  public:
    explicit MemorySource(Bytes data) : data_(std::move(data)) {}
    IoResult<size_t> read(MutableByteSpan buffer) override;

  private:
    Bytes data_;
    size_t pos_ = 0;
};

// Fills the whole buffer; an early end is the error "failed to fill whole buffer".
IoResult<void> read_exact(ByteSource& source, MutableByteSpan buffer);
// Reads until the buffer is full or the source ends; returns the bytes read.
IoResult<size_t> read_full(ByteSource& source, MutableByteSpan buffer);

}  // namespace ordwick
