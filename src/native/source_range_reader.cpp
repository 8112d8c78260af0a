// Reads of a fixed-length range of a package source.
#include "native/source_range_reader.h"

#include <algorithm>

namespace ordwick {

IoResult<size_t> SourceRangeReader::read(MutableByteSpan buffer) {
    if (remaining_ == 0 || buffer.empty())
        return size_t{0};
    const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, buffer.size()));
    const size_t got = OW_TRY(handle_.read(buffer.first(want)));
    remaining_ -= got;
    return got;
}

IoResult<std::unique_ptr<ByteSource>> open_source_range(const std::string& path, uint64_t offset,
                                                        uint64_t size) {
    SourceReader handle = OW_TRY(open_source_or_file(path));
    OW_TRY(handle.seek_set(offset));
    return std::unique_ptr<ByteSource>(
        std::make_unique<SourceRangeReader>(std::move(handle), size));
}

}  // namespace ordwick
