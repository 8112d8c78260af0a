// The written files of an export and the hand-over of their digests.
#include "reader/written_files.h"

#include "archive/chunk_buffer.h"
#include "archive/piece_hasher.h"

namespace ordwick {

// These members are defined here because destroying the `unique_ptr` members needs the complete
// `ChunkBufferPool` and `HashLanes`, which the header only forward-declares.
WrittenFiles::WrittenFiles() = default;
WrittenFiles::~WrittenFiles() = default;
WrittenFiles::WrittenFiles(WrittenFiles&&) noexcept = default;
WrittenFiles& WrittenFiles::operator=(WrittenFiles&&) noexcept = default;

void WrittenFiles::hash_beside(const WriterOptions& options) {
    // A repeated call keeps the lanes and buffers that copies may already be using.
    if (lanes_)
        return;
    pieces_ = std::make_unique<ChunkBufferPool>(static_cast<size_t>(kWrittenPieceBytes));
    lanes_ = std::make_unique<HashLanes>(options);
}

// Waits in the order the files were added, so a path added twice as pending keeps the later
// result. `files()` lacks a pending file until this has run.
void WrittenFiles::settle() {
    for (Pending& pending : pending_) {
        Duration unused;
        if (std::optional<Digest> digest = pending.digest->wait(unused))
            files_[pending.path] = WrittenFile{pending.size, *digest, pending.stamp};
    }
    pending_.clear();
}

void WrittenFiles::add(std::string path, const WrittenFile& file) {
    files_[std::move(path)] = file;
}

void WrittenFiles::add_pending(std::string path, uint64_t size, std::shared_ptr<FileDigest> digest,
                               std::optional<FileStamp> stamp) {
    pending_.push_back({std::move(path), size, std::move(digest), std::move(stamp)});
}

std::set<std::string> WrittenFiles::paths() const {
    std::set<std::string> out;
    for (const auto& [path, file] : files_)
        out.insert(path);
    // A path that is both settled and pending appears once, as the result is a set.
    for (const Pending& pending : pending_)
        out.insert(pending.path);
    return out;
}

}  // namespace ordwick
