// Seekable memory sources and the opened source handle.
#include "base/seekable_source.h"

#include <algorithm>
#include <cstring>

namespace ordwick {

// Works out where a seek lands and serves reads from that position. The memory source resolves a
// target first and stores the position only on success, so a refused seek leaves it unmoved; the
// handle forwards to its reader instead. Sums use 128 bits, so neither sign nor carry is lost:
// size 10 with End and -3 gives 7, with -11 gives nothing.
std::optional<uint64_t> resolve_seek(SeekFrom target, uint64_t size, uint64_t position) {
    __int128 result = 0;
    switch (target.origin) {
        case SeekFrom::Origin::Start:
            return target.offset;
        case SeekFrom::Origin::End:
            result = static_cast<__int128>(size) + target.delta;
            break;
        case SeekFrom::Origin::Current:
            result = static_cast<__int128>(position) + target.delta;
            break;
    }
    if (result < 0 || result > static_cast<__int128>(UINT64_MAX))
        return std::nullopt;
    return static_cast<uint64_t>(result);
}

IoResult<size_t> MemorySeekableSource::read(MutableByteSpan buffer) {
    // A seek may leave the position past the end; returning here keeps the subtraction below from
    // wrapping around.
    if (position_ >= view_.size())
        return 0;
    size_t n = std::min<uint64_t>(buffer.size(), view_.size() - position_);
    if (n > 0)
        std::memcpy(buffer.data(), view_.data() + position_, n);
    position_ += n;
    return n;
}

IoResult<uint64_t> MemorySeekableSource::seek(SeekFrom target) {
    auto next = resolve_seek(target, view_.size(), position_);
    if (!next)
        return std::unexpected(IoError::other("seek before the start"));
    position_ = *next;
    return position_;
}

IoResult<uint64_t> SourceHandle::seek(SeekFrom target) {
    return seek_source_handle(reader_, target);
}

IoResult<uint64_t> source_length(const SourceReader& handle) {
    return handle.size();
}

IoResult<uint64_t> seek_source_handle(SourceReader& handle, SeekFrom target) {
    switch (target.origin) {
        case SeekFrom::Origin::Start:
            return handle.seek_set(target.offset);
        case SeekFrom::Origin::End:
            return handle.seek_end(target.delta);
        case SeekFrom::Origin::Current:
            return handle.seek_current(target.delta);
    }
    // Reached only when the origin holds none of the three enumerators; the offset is then taken
    // as absolute.
    return handle.seek_set(target.offset);
}

}  // namespace ordwick
