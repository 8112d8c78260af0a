// Memory-backed sources and exact reads.
#include "base/reader.h"

#include <algorithm>
#include <cstring>

namespace ordwick {

// Serves bytes from memory and builds exact reads on sources that may return fewer bytes than
// asked for. read_full repeats the read until the buffer is full or a read returns 0, and
// read_exact turns a short count into an unexpected end of file.
IoResult<size_t> MemorySource::read(MutableByteSpan buffer) {
    size_t n = std::min(buffer.size(), data_.size() - pos_);
    // Skips memcpy for empty buffers, whose pointers may be null.
    if (n > 0)
        std::memcpy(buffer.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
}

IoResult<size_t> read_full(ByteSource& source, MutableByteSpan buffer) {
    size_t done = 0;
    while (done < buffer.size()) {
        auto n = source.read(buffer.subspan(done));
        if (!n)
            return std::unexpected(n.error());
        if (*n == 0)
            break;
        done += *n;
    }
    return done;
}

IoResult<void> read_exact(ByteSource& source, MutableByteSpan buffer) {
    auto n = read_full(source, buffer);
    if (!n)
        return std::unexpected(n.error());
    if (*n != buffer.size())
        return std::unexpected(IoError::unexpected_eof());
    return {};
}

}  // namespace ordwick
