// A byte source over a fixed-length range of a package source. The package is
// opened at the first read and closed once the range has been read, so that a
// write over many packages holds only the handles it is reading from.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/reader.h"
#include "base/virtual_source.h"

namespace ordwick {

class SourceRangeReader final : public ByteSource {
  public:
    SourceRangeReader(std::string path, uint64_t offset, uint64_t size)
        : path_(std::move(path)), offset_(offset), remaining_(size) {}

    IoResult<size_t> read(MutableByteSpan buffer) override;

  private:
    std::string path_;
    uint64_t offset_;
    uint64_t remaining_;
    std::optional<SourceReader> handle_;  // open while the range is being read
};

// A reader of `size` bytes of `path` from `offset`. The package is opened and
// positioned once now, so that a source that cannot be opened fails here, and
// closed again until the reader is first read.
IoResult<std::unique_ptr<ByteSource>> open_source_range(const std::string& path, uint64_t offset,
                                                        uint64_t size);

}  // namespace ordwick
