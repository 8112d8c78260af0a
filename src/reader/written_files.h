// The files that an export copies out of an archive, each with the SHA-256 of
// the bytes written, worked out beside the copy.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"
#include "platform/file_probe.h"

namespace ordwick {

class ChunkBufferPool;
class FileDigest;
class HashLanes;

struct WrittenFile {
    uint64_t size = 0;
    Digest digest{};  // of the bytes written
    // The file's stamp right after its last byte was written, through the
    // handle that wrote it; none when it could not be read.
    std::optional<FileStamp> stamp;
    bool operator==(const WrittenFile&) const = default;
};

// The written files by their '/'-separated paths relative to the export's
// folder. A copy into it hashes its pieces as it writes them: in place, or,
// once `hash_beside` gave it hash lanes, on those, with at most
// `kWrittenPiecesInFlight` pieces waiting; `settle` then waits for the digests
// still being worked out. A file whose digest was not completed (a cancelled
// run) is left out.
class WrittenFiles {
  public:
    WrittenFiles();
    ~WrittenFiles();
    WrittenFiles(WrittenFiles&&) noexcept;
    WrittenFiles& operator=(WrittenFiles&&) noexcept;

    // Hashes the pieces of the copies from now on on hash lanes.
    void hash_beside(const WriterOptions& options);
    void settle();

    void add(std::string path, const WrittenFile& file);
    // The settled files.
    const std::map<std::string, WrittenFile>& files() const { return files_; }
    // The paths of every file written, settled or not.
    std::set<std::string> paths() const;

    // The copy's side: the lanes and their piece buffers, none for hashing in
    // place; a file whose pieces all went to its digest becomes pending.
    HashLanes* lanes() const { return lanes_.get(); }
    ChunkBufferPool* pieces() const { return pieces_.get(); }
    void add_pending(std::string path, uint64_t size, std::shared_ptr<FileDigest> digest,
                     std::optional<FileStamp> stamp);

  private:
    struct Pending {
        std::string path;
        uint64_t size = 0;
        std::shared_ptr<FileDigest> digest;
        std::optional<FileStamp> stamp;
    };
    std::map<std::string, WrittenFile> files_;
    std::vector<Pending> pending_;
    std::unique_ptr<ChunkBufferPool> pieces_;
    std::unique_ptr<HashLanes> lanes_;
};

// The pieces a copy lets wait for the hash lanes, and their size.
inline constexpr size_t kWrittenPiecesInFlight = 16;
inline constexpr uint64_t kWrittenPieceBytes = 128 * 1024;

}  // namespace ordwick
