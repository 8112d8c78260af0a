// Reading one logical file of an opened archive block by block, with each
// block's CRC-32C granules checked, and copying such a file out to a new file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/block_compression.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"
#include "base/seekable_source.h"
#include "platform/file.h"
#include "reader/archive_index.h"
#include "reader/archive_source.h"
#include "reader/written_files.h"

namespace ordwick {

// The logical bytes of archive file `file_index()`. Reads check cancellation
// first, never cross a stored block, and decode one block at a time (the last
// one stays cached). Failures are I/O errors whose texts are "archive write
// cancelled", "native TQ read outside file ranges", "base native TQ block
// CRC-32C mismatch", "native TQ seek out of range" or the block decoder's
// message. Borrows the archive file and the index, which must outlive it.
class NativeArchiveReader final : public SeekableSource {
  public:
    NativeArchiveReader(NativeArchiveReader&&) = default;
    NativeArchiveReader& operator=(NativeArchiveReader&&) = default;

    IoResult<size_t> read(MutableByteSpan buffer) override;
    IoResult<uint64_t> seek(SeekFrom target) override { return seek_native_archive(target); }
    // A target below 0, overflowing or beyond the size fails and moves nothing.
    IoResult<uint64_t> seek_native_archive(SeekFrom target);

    uint32_t file_index() const { return file_index_; }
    uint64_t size() const { return size_; }
    uint64_t position() const { return position_; }
    // Stored bytes of the blocks decoded so far.
    uint64_t decoded_stored_bytes() const { return decoded_stored_bytes_; }

  private:
    friend Result<NativeArchiveReader> open_archived_file_reader(const File&, const ArchiveIndex&,
                                                                 uint32_t, const WriterOptions&);
    NativeArchiveReader(FileArchiveSource source, const ArchiveIndex& index, uint32_t file_index,
                        const WriterOptions& options)
        : source_(std::move(source)), index_(&index), options_(options), file_index_(file_index) {}
    IoResult<void> load_block(size_t range);

    struct Range {
        uint64_t start = 0;  // logical offset of the block's first byte in the file
        uint32_t block = 0;  // block id
    };
    FileArchiveSource source_;
    const ArchiveIndex* index_;
    WriterOptions options_;
    std::vector<Range> ranges_;
    uint64_t ranges_end_ = 0;
    ZstdDecoder decoder_;
    Bytes frame_;
    Bytes block_;
    std::optional<size_t> cached_range_;
    uint32_t file_index_ = 0;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
    uint64_t decoded_stored_bytes_ = 0;
};

// A reader at position 0 of archive file `file_index` of `index`, read through
// `archive`. An unknown file index or a block reference outside the block
// table is `Integrity`; the Zstandard context is made when the first
// compressed block is decoded, limited to a window log of 20.
Result<NativeArchiveReader> open_archived_file_reader(const File& archive,
                                                      const ArchiveIndex& index,
                                                      uint32_t file_index,
                                                      const WriterOptions& options);

// Copies `count` bytes of `reader` (positioned at the file's first byte) into
// the new file `destination` (an existing file fails with `Io`), in pieces of
// at most 128 KiB with a cancellation check before each and each piece added
// to the progress done value. A count above the options' `max_file_size` is
// `ResourceLimit` "extracted file exceeds configured size limit"; an early end
// `Integrity` "snapshot file is truncated"; with `expected`, a different
// SHA-256 than `expected` `Integrity` "snapshot file SHA-256 mismatch"; reader
// errors `Io`.
// On failure the partly written destination is removed again. With
// `written`, the copy is hashed and goes into it under `path` (see
// WrittenFiles: on its hash lanes, a copy with `expected` waits for its digest
// before it returns).
Status copy_archived_file(ByteSource& reader, const std::string& destination, uint64_t count,
                          const std::optional<Digest>& expected, const WriterOptions& options,
                          WrittenFiles* written = nullptr, std::string_view path = {});

}  // namespace ordwick
