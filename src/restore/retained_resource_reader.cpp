// Lazily opened, block-decoded and digest-checked reads of a retained
// source-resource file.
#include "restore/retained_resource_reader.h"

#include <algorithm>

#include "reader/archive_source.h"
#include "reader/stored_block.h"

namespace ordwick {
namespace {

// Delivers a file from its stored blocks as one forward stream. read() turns position_ into a
// block number, load_block() decodes that block into decoded_ and checks its CRCs, and the bytes
// copied out go through hasher_. When position_ reaches size_, finish_digest() releases the
// resources and compares the hash.
constexpr const char* kCorrupt =
    "retained resource data is unavailable or corrupt; regenerate the extraction recipe before "
    "editing";

}  // namespace

RetainedResourceReader::RetainedResourceReader(std::string staging_path,
                                               std::vector<StoredBlockRecord> blocks,
                                               uint32_t chunk_size, uint64_t size,
                                               const Digest& expected_digest,
                                               const WriterOptions& options)
    : path_(std::move(staging_path)),
      blocks_(std::move(blocks)),
      chunk_size_(chunk_size),
      size_(size),
      expected_(expected_digest),
      options_(options) {}

// Resources are released before the comparison, so a mismatch leaves no file open. checked_ keeps
// hasher_.finish() from running a second time when read() is called again at the end.
IoResult<void> RetainedResourceReader::finish_digest() {
    file_.reset();
    decoder_ = ZstdDecoder();
    frame_ = Bytes();
    decoded_ = Bytes();
    decoded_number_.reset();
    if (checked_)
        return {};
    checked_ = true;
    if (hasher_.finish() != expected_)
        return std::unexpected(IoError::other("retained source resource SHA-256 mismatch"));
    return {};
}

IoResult<void> RetainedResourceReader::load_block(uint64_t number) {
    if (number >= blocks_.size())
        return std::unexpected(IoError::other("retained resource block is absent"));
    // Small reads within one block reuse the decoded bytes instead of decoding the block again.
    if (decoded_number_ == number)
        return {};
    // Cleared before decoding overwrites decoded_, so that a failed attempt cannot leave partial
    // bytes marked as a loaded block.
    decoded_number_.reset();
    auto source = FileArchiveSource::open(*file_);
    if (!source)
        return std::unexpected(IoError::other(kCorrupt));
    const StoredBlockRecord& block = blocks_[static_cast<size_t>(number)];
    auto decoded = decode_stored_block(*source, block, frame_, decoded_, decoder_, options_);
    if (!decoded) {
        // Cancellation keeps its own message; other decoding errors are reported as corrupt data.
        if (decoded.error().kind == WriterErrorKind::Cancelled)
            return std::unexpected(IoError::other(decoded.error().message));
        return std::unexpected(IoError::other(kCorrupt));
    }
    if (!matches_crc32c_granules(block, decoded_))
        return std::unexpected(IoError::other(kCorrupt));
    decoded_number_ = number;
    return {};
}

IoResult<size_t> RetainedResourceReader::read(MutableByteSpan buffer) {
    if (!check_write_cancelled(options_))
        return std::unexpected(IoError::other("archive write cancelled"));
    // Comes before the file is opened, so an empty file has its digest checked without any block
    // being loaded.
    if (position_ >= size_) {
        if (auto done = finish_digest(); !done)
            return std::unexpected(done.error());
        return 0;
    }
    if (buffer.empty())
        return 0;
    if (!file_) {
        auto opened = File::open(path_, OpenMode::ReadOnly);
        if (!opened)
            return std::unexpected(opened.error());
        file_ = std::move(*opened);
        if (!decoder_.ensure()) {
            file_.reset();
            return std::unexpected(IoError::other(kCorrupt));
        }
    }
    // A chunk size of zero would divide by zero below. With a chunk size of 65536, position 70000
    // lies in block 1 at byte 4464.
    const uint64_t chunk = chunk_size_ == 0 ? 1 : chunk_size_;
    if (auto loaded = load_block(position_ / chunk); !loaded) {
        file_.reset();
        return std::unexpected(loaded.error());
    }
    const uint64_t into = position_ % chunk;
    if (into >= decoded_.size()) {
        // The block ends before the byte the file needs next.
        file_.reset();
        return std::unexpected(IoError::other(kCorrupt));
    }
    // The last bound keeps decoded bytes beyond the file's logical size out of both the output and
    // the hash.
    const size_t n = static_cast<size_t>(
        std::min<uint64_t>({buffer.size(), decoded_.size() - into, size_ - position_}));
    std::copy_n(decoded_.begin() + static_cast<ptrdiff_t>(into), n, buffer.begin());
    hasher_.update(buffer.first(n));
    position_ += n;
    if (position_ == size_) {
        if (auto done = finish_digest(); !done)
            return std::unexpected(done.error());
    }
    return n;
}

}  // namespace ordwick
