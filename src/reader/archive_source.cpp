// The archive byte sources and the shared field, padding, section and range
// readers of every archive reader.
#include "reader/archive_source.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>

#include "base/checksum.h"
#include "platform/file_lock.h"

namespace ordwick {

namespace {

// Section digests are streamed through pieces of this size.
constexpr uint64_t kHashPiece = 64 * kKiB;
// Padding checks read through one buffer of this size.
constexpr uint64_t kPaddingPiece = 4096;
// Tries at the shared reader lock, one millisecond apart.
constexpr int kReaderLockAttempts = 100;

// Builds the value byte by byte, so neither the host's byte order nor the alignment of the field
// matters: the bytes 34 12 (hex) give 0x1234. The end is computed with an overflow check, because
// a huge offset could otherwise wrap round to a small end and pass the size test.
template <typename T>
Result<T> read_le_field(ByteSpan bytes, uint64_t offset, const char* message) {
    uint64_t end;
    if (__builtin_add_overflow(offset, sizeof(T), &end) || end > bytes.size()) {
        return fail(WriterErrorKind::Integrity, message);
    }
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<T>(static_cast<T>(bytes[static_cast<size_t>(offset) + i]) << (8 * i));
    }
    return value;
}

// An exclusive hold of the reader byte is only a reclaim checking for readers
// after its commit, and lasts a moment: wait it out briefly. A reader that
// still cannot share the byte reads the committed generation, which that
// reclaim never touches.
void take_reader_lock(const File& file) {
    // Waits about a tenth of a second at the least before giving up. The function reports nothing,
    // so the caller goes on in the same way with or without the lock.
    for (int attempt = 0; attempt < kReaderLockAttempts; ++attempt) {
        auto locked = try_lock_range_shared(file, kReaderLockOffset, 1);
        // Only a conflict is worth another try. Any other error, such as from a file system
        // without locks, would come back each time, so it ends the wait at once.
        if (locked || !is_lock_conflict(locked.error()))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

// The lock is tried before the size is taken, so the wait for it cannot make the measured length
// older. The source keeps a pointer to `file`, which must therefore outlive it and stay in place.
Result<FileArchiveSource> FileArchiveSource::open(const File& file, ReaderLock lock) {
    if (lock == ReaderLock::Shared)
        take_reader_lock(file);
    auto info = file.info();
    if (!info)
        return std::unexpected(io_error(info.error()));
    return FileArchiveSource(file, info->size);
}

// When the query fails, the earlier length stays in force. The write to `length_` has no
// synchronization, so it must not run while another thread uses the source.
Result<uint64_t> FileArchiveSource::remeasure_length() const {
    auto info = file_->info();
    if (!info)
        return std::unexpected(io_error(info.error()));
    length_ = info->size;
    return length_;
}

Status FileArchiveSource::read_exact_at(uint64_t offset, MutableByteSpan buffer) const {
    if (auto done = file_->read_exact_at(buffer, offset); !done) {
        return std::unexpected(io_error(done.error()));
    }
    return {};
}

// Translates an archive offset into a store position. For a range with start 4096, position 64 and
// length 100, a read at 4100 goes to position 68 and may take up to 96 bytes. A read that runs
// from one range into the next fails even if both are retained, as only one range is consulted.
Status RetainedArchiveSource::read_exact_at(uint64_t offset, MutableByteSpan buffer) const {
    // Finds the first range starting after `offset`; the one before it is the only candidate. This
    // binary search depends on the ranges being sorted by start.
    auto after = std::upper_bound(ranges_.begin(), ranges_.end(), offset,
                                  [](uint64_t at, const RetainedRange& r) { return at < r.start; });
    // Also true for an empty list, so the step back below always has an element to land on.
    if (after == ranges_.begin()) {
        return fail(WriterErrorKind::Integrity,
                    "retained metadata or resource bytes are absent; regenerate the extraction "
                    "recipe before editing");
    }
    const RetainedRange& range = *(after - 1);
    const uint64_t into = offset - range.start;
    // Comparing with the remaining length avoids adding `into` and the buffer size, a sum that
    // could overflow. The first test keeps the subtraction in the second from wrapping.
    if (into > range.length || buffer.size() > range.length - into) {
        return fail(WriterErrorKind::Integrity, "incomplete retained metadata or resource range");
    }
    uint64_t position;
    if (__builtin_add_overflow(range.position, into, &position)) {
        return fail(WriterErrorKind::Integrity, "incomplete retained metadata or resource range");
    }
    if (auto done = file_->read_exact_at(buffer, position); !done) {
        return std::unexpected(io_error(done.error()));
    }
    return {};
}

Result<uint16_t> read_le_u16(ByteSpan bytes, uint64_t offset) {
    return read_le_field<uint16_t>(bytes, offset, "truncated u16 field");
}

Result<uint32_t> read_le_u32(ByteSpan bytes, uint64_t offset) {
    return read_le_field<uint32_t>(bytes, offset, "truncated u32 field");
}

Result<uint64_t> read_le_u64(ByteSpan bytes, uint64_t offset) {
    return read_le_field<uint64_t>(bytes, offset, "truncated u64 field");
}

// An empty range passes without a read. A range of 10000 bytes is read as 4096, 4096 and 1808.
Status check_zero_padding(const ArchiveSource& source, uint64_t offset, uint64_t length) {
    uint8_t piece[kPaddingPiece];
    for (uint64_t done = 0; done < length;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kPaddingPiece, length - done));
        uint64_t at;
        if (__builtin_add_overflow(offset, done, &at)) {
            return fail(WriterErrorKind::Integrity, "section range overflow");
        }
        OW_TRY(source.read_exact_at(at, MutableByteSpan(piece, n)));
        if (std::any_of(piece, piece + n, [](uint8_t b) { return b != 0; })) {
            return fail(WriterErrorKind::Integrity, "nonzero bytes in section padding");
        }
        done += n;
    }
    return {};
}

Result<Bytes> read_section_bytes(const ArchiveSource& source, uint64_t offset, uint64_t size,
                                 uint64_t limit, const std::string& name) {
    if (size > limit) {
        return fail(WriterErrorKind::ResourceLimit, name + " exceeds repack memory limit");
    }
    Bytes bytes;
    try {
        // Tested before the cast, which could cut a 64-bit size down to a smaller size_t. Throwing
        // sends this case through the same handler as a failed allocation.
        if (size > bytes.max_size())
            throw std::length_error("section size");
        bytes.resize(static_cast<size_t>(size));
    } catch (const std::exception&) {
        return fail(WriterErrorKind::ResourceLimit, "unable to reserve " + name);
    }
    OW_TRY(source.read_exact_at(offset, MutableByteSpan(bytes)));
    return bytes;
}

// Memory use stays at one piece however long the range is. A zero length gives an empty piece,
// skips the loop and returns the digest of no input.
Result<Digest> hash_file_range(const ArchiveSource& source, uint64_t offset, uint64_t length,
                               const WriterOptions& options) {
    Sha256 hash;
    Bytes piece(static_cast<size_t>(std::min<uint64_t>(kHashPiece, length)));
    for (uint64_t done = 0; done < length;) {
        OW_TRY(check_write_cancelled(options));
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), length - done));
        uint64_t at;
        if (__builtin_add_overflow(offset, done, &at)) {
            return fail(WriterErrorKind::Integrity, "hash range overflow");
        }
        OW_TRY(source.read_exact_at(at, MutableByteSpan(piece.data(), n)));
        hash.update(ByteSpan(piece.data(), n));
        done += n;
    }
    return hash.finish();
}

// The end may equal the container's length: in a container of 100 bytes, start 90 with length 10
// returns 100, while length 11 fails. The overflow check comes first, since a wrapped end could
// look small enough to fit.
Result<uint64_t> section_range(uint64_t container_length, uint64_t start, uint64_t length) {
    uint64_t end;
    if (__builtin_add_overflow(start, length, &end)) {
        return fail(WriterErrorKind::Integrity, "section range overflow");
    }
    if (end > container_length) {
        return fail(WriterErrorKind::Integrity, "section range is outside its container");
    }
    return end;
}

}  // namespace ordwick
