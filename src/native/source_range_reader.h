// A byte source over an opened package source that starts where the handle is
// positioned and never reads more than a fixed number of bytes from it.
#pragma once

#include <cstdint>
#include <memory>

#include "base/reader.h"
#include "base/virtual_source.h"

namespace ordwick {

class SourceRangeReader final : public ByteSource {
  public:
    SourceRangeReader(SourceReader handle, uint64_t size)
        : handle_(std::move(handle)), remaining_(size) {}

    IoResult<size_t> read(MutableByteSpan buffer) override;

  private:
    SourceReader handle_;
    uint64_t remaining_;
};

// Opens `path`, seeks it to `offset` and wraps it to read `size` bytes.
IoResult<std::unique_ptr<ByteSource>> open_source_range(const std::string& path, uint64_t offset,
                                                        uint64_t size);

}  // namespace ordwick
