// SHA-256 of the files of a write on a few helper threads ("hash lanes"): each
// file's pieces go in order to one lane, and different files are hashed side
// by side, so that hashing keeps up with reading and storing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "archive/chunk_buffer.h"
#include "archive/write_statistics.h"
#include "base/bytes.h"
#include "base/checksum.h"
#include "base/options.h"
#include "platform/thread.h"

namespace ordwick {

// The most hash lanes; a hasher starts as many as the thread plan says.
inline constexpr size_t kHashLanes = 3;

// The SHA-256 of one file, built by its lane from the file's pieces.
class FileDigest {
  public:
    // Waits until the file is hashed and adds the time its lane spent on it to
    // `hash_time`. Nothing when the write was cancelled before every piece was
    // hashed.
    std::optional<Digest> wait(Duration& hash_time);
    // True once `wait` would return at once.
    bool ready();

  private:
    friend class HashLanes;
    Sha256 sha_;
    size_t lane_ = 0;
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    bool skipped_ = false;  // a piece was skipped: the digest is not the file's
    Digest digest_{};
    Duration spent_;
};

// Owned by the thread that reads the files, which hands every file's pieces
// over in order and then finishes the file; the writing thread waits for the
// digest. A piece's bytes stay untouched and its `hold` is kept until the
// piece is hashed. A new file goes to the lane with the fewest bytes waiting.
// The lanes, named "tq-sha256-<i>", start with the hasher; without them every
// piece is hashed in place. Dropping the hasher drops the work still queued
// (its files count as skipped) and joins the lanes.
class HashLanes {
  public:
    explicit HashLanes(const WriterOptions& options);
    ~HashLanes();
    HashLanes(const HashLanes&) = delete;
    HashLanes& operator=(const HashLanes&) = delete;

    std::shared_ptr<FileDigest> start_file();
    void add(const std::shared_ptr<FileDigest>& file, ByteSpan piece, ChunkHold hold);
    void finish(const std::shared_ptr<FileDigest>& file);
    // Waits until fewer than `limit` pieces are waiting for a lane, or until
    // `interrupt` was called.
    void wait_below(size_t limit);
    // Ends every wait in `wait_below` from now on.
    void interrupt();

  private:
    struct Work {
        std::shared_ptr<FileDigest> file;
        ByteSpan piece;
        ChunkHold hold;
        bool finish = false;
    };
    struct Lane {
        std::deque<Work> queue;
        uint64_t queued_bytes = 0;
        Thread thread;
    };
    void hash(Work& work);
    void run(Lane& lane);
    void push(Work work);

    CancelToken cancel_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    size_t waiting_pieces_ = 0;
    bool stopping_ = false;
    bool interrupted_ = false;
};

}  // namespace ordwick
