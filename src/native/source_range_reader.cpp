// Reads of a fixed-length range of a package source.
#include "native/source_range_reader.h"

#include <algorithm>

namespace ordwick {

namespace {

// Streams a fixed range of a package through a handle that exists only between the first read and
// the end of the range. Opening and seeking are one step, used both for the early check that
// discards its handle and for the first real read.
IoResult<SourceReader> open_at(const std::string& path, uint64_t offset) {
    SourceReader handle = OW_TRY(open_source_or_file(path));
    OW_TRY(handle.seek_set(offset));
    return handle;
}

}  // namespace

IoResult<size_t> SourceRangeReader::read(MutableByteSpan buffer) {
    if (remaining_ == 0 || buffer.empty())
        return size_t{0};
    if (!handle_)
        handle_ = OW_TRY(open_at(path_, offset_));
    const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, buffer.size()));
    const size_t got = OW_TRY(handle_->read(buffer.first(want)));
    // Both counters advance by what actually arrived, so a handle reopened after an early end of
    // file continues at the current position.
    remaining_ -= got;
    offset_ += got;
    if (remaining_ == 0 || got == 0)
        handle_.reset();
    return got;
}

IoResult<std::unique_ptr<ByteSource>> open_source_range(const std::string& path, uint64_t offset,
                                                        uint64_t size) {
    OW_TRY(open_at(path, offset));
    return std::unique_ptr<ByteSource>(std::make_unique<SourceRangeReader>(path, offset, size));
}

}  // namespace ordwick
