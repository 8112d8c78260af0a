// The byte source through which every archive reader reads (an open archive
// file, or the retained ranges of an edited restoration), and the small readers
// that all archive readers share: exact reads, field reads, padding and ranges.
#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"
#include "platform/file.h"

namespace ordwick {

// What a reader of an archive needs of the bytes: their total length and an
// exact read of N bytes at an absolute offset.
class ArchiveSource {
  public:
    virtual ~ArchiveSource() = default;
    virtual uint64_t length() const = 0;
    // Takes the length again and keeps it as `length()`; a source whose
    // length cannot change returns it as it is.
    virtual Result<uint64_t> remeasure_length() const { return length(); }
    // Fills `buffer` from `offset`; a failure or a short read is an error.
    virtual Status read_exact_at(uint64_t offset, MutableByteSpan buffer) const = 0;
};

// The byte every reader of an archive file holds a shared lock on while it
// reads: reclaiming the space of an older generation after an edit (hole
// punching) gives up while any reader holds it, because such a reader may have
// opened that generation before the commit. Beside the edit lock's byte and,
// like it, beyond any real data offset.
inline constexpr uint64_t kReaderLockOffset = 0x7FFFFFFFFFFFFFFE;

// Whether a file source takes the shared reader lock. Only the edit engine
// reads the archive it edits without it: the edit lock already keeps other
// edits out, and its own reclaiming must not wait for itself.
enum class ReaderLock : unsigned char { Shared, None };

// An open archive file. The length is the file's size when the source is made,
// and again when the committed header has been read (an edit may have appended
// meanwhile).
class FileArchiveSource final : public ArchiveSource {
  public:
    // Takes the length from the file's metadata (`Io` on failure). With
    // `ReaderLock::Shared`, the file's handle first takes the shared reader
    // lock; a file system without locks is read without it.
    static Result<FileArchiveSource> open(const File& file, ReaderLock lock = ReaderLock::Shared);
    uint64_t length() const override { return length_; }
    // The file's size from its metadata now (`Io` on failure).
    Result<uint64_t> remeasure_length() const override;
    // Any operating-system failure, a short read included, is kind `Io`.
    Status read_exact_at(uint64_t offset, MutableByteSpan buffer) const override;
    const File& file() const { return *file_; }

  private:
    FileArchiveSource(const File& file, uint64_t length) : file_(&file), length_(length) {}
    const File* file_;
    // Changed only by remeasure_length, which the header reader calls while it
    // opens the archive, before the source is shared.
    mutable uint64_t length_;
};

// One retained range of an archive kept in a store file: `length` bytes that
// lie at `start` in the archive and at `position` in the store's file.
struct RetainedRange {
    uint64_t start = 0;
    uint64_t position = 0;
    uint64_t length = 0;
};

// The retained ranges of an archive (sorted by start) in a store file, read as
// if they were the archive of `archive_length` bytes.
class RetainedArchiveSource final : public ArchiveSource {
  public:
    RetainedArchiveSource(const File& store, std::vector<RetainedRange> ranges,
                          uint64_t archive_length)
        : file_(&store), ranges_(std::move(ranges)), length_(archive_length) {}
    uint64_t length() const override { return length_; }
    // The whole request must lie inside the retained range with the greatest
    // start not above `offset` (kind `Integrity` otherwise).
    Status read_exact_at(uint64_t offset, MutableByteSpan buffer) const override;

  private:
    const File* file_;
    std::vector<RetainedRange> ranges_;
    uint64_t length_;
};

inline Status read_exact_at(const ArchiveSource& source, uint64_t offset, MutableByteSpan buffer) {
    return source.read_exact_at(offset, buffer);
}

// Little-endian fields of a byte buffer; a field that does not fit is kind
// `Integrity` "truncated u16 field" (u32, u64 likewise).
Result<uint16_t> read_le_u16(ByteSpan bytes, uint64_t offset);
Result<uint32_t> read_le_u32(ByteSpan bytes, uint64_t offset);
Result<uint64_t> read_le_u64(ByteSpan bytes, uint64_t offset);

// Reads the range in pieces of at most 4096 bytes; a non-zero byte is kind
// `Integrity` "nonzero bytes in section padding".
Status check_zero_padding(const ArchiveSource& source, uint64_t offset, uint64_t length);

// Reads a whole section of `size` bytes into a new buffer. A size above
// `limit` is kind `ResourceLimit` "<name> exceeds repack memory limit"; a
// failed reservation "unable to reserve <name>".
Result<Bytes> read_section_bytes(const ArchiveSource& source, uint64_t offset, uint64_t size,
                                 uint64_t limit, const std::string& name);

// The SHA-256 of a range, read in pieces of at most 64 KiB with a cancellation
// check before each piece.
Result<Digest> hash_file_range(const ArchiveSource& source, uint64_t offset, uint64_t length,
                               const WriterOptions& options);

// The end of a sub-range [start, start + length) of a container of
// `container_length` bytes; kind `Integrity` "section range overflow" or
// "section range is outside its container".
Result<uint64_t> section_range(uint64_t container_length, uint64_t start, uint64_t length);

}  // namespace ordwick
