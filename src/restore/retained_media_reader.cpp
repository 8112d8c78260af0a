// Lazily opened, digest-checked reads of retained native Media bytes.
#include "restore/retained_media_reader.h"

#include <algorithm>

namespace ordwick {

// Streams a byte range of a file forward while hashing what it hands out. read() moves
// next_offset_ and remaining together, feeds the same bytes to the hasher and calls check_digest()
// when remaining reaches zero. A hasher that is still present means the digest has yet to be
// compared.
RetainedNativeMediaReader::RetainedNativeMediaReader(std::string path_, uint64_t start_,
                                                     uint64_t length, const Digest& expected,
                                                     const WriterOptions& options_)
    : hasher(std::in_place),
      options(options_),
      path(std::move(path_)),
      start(start_),
      remaining(length),
      expected_digest(expected),
      next_offset_(start_) {}

IoResult<void> RetainedNativeMediaReader::check_digest() {
    if (hasher) {
        Digest actual = hasher->finish();
        hasher.reset();
        if (actual != expected_digest) {
            file.reset();
            return std::unexpected(IoError::other("retained native media SHA-256 mismatch"));
        }
    }
    file.reset();
    return {};
}

IoResult<size_t> RetainedNativeMediaReader::read(MutableByteSpan buffer) {
    if (!check_write_cancelled(options))
        return std::unexpected(IoError::other("archive write cancelled"));
    if (buffer.empty())
        return 0;
    // A zero-length payload is checked here against the digest of no bytes, without the file being
    // opened.
    if (remaining == 0) {
        OW_TRY(check_digest());
        return 0;
    }
    if (!file) {
        auto opened = File::open(path, OpenMode::ReadOnly);
        if (!opened)
            return std::unexpected(opened.error());
        file = std::move(*opened);
    }
    // The minimum is taken in 64 bits before the cast, so a large remaining is not truncated. With
    // 10 bytes left and a 4-byte buffer, reads return 4, 4 and 2.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), remaining));
    if (auto done = file->read_exact_at(buffer.first(n), next_offset_); !done) {
        file.reset();
        return std::unexpected(done.error());
    }
    next_offset_ += n;
    remaining -= n;
    if (hasher)
        hasher->update(buffer.first(n));
    if (remaining == 0)
        OW_TRY(check_digest());
    return n;
}

}  // namespace ordwick
