// SHA-256 of a file's pieces on one helper thread, so that the writing thread
// stores a piece as a block while the helper hashes the same bytes.
#pragma once

#include <condition_variable>
#include <mutex>

#include "archive/chunk_buffer.h"
#include "archive/write_statistics.h"
#include "base/bytes.h"
#include "base/checksum.h"
#include "base/options.h"
#include "platform/thread.h"

namespace ordwick {

// Pieces smaller than this are hashed on the writing thread: handing them over
// would cost more than it saves.
inline constexpr size_t kBackgroundHashMinPiece = 32 * 1024;

// Owned by the writing thread. At most one piece is in flight; its bytes and
// its Sha256 stay untouched by the caller until the next `begin` or `wait`,
// and its `hold` is kept until the piece is hashed. The thread,
// named "tq-sha256", starts at the first large piece; when it cannot be
// started every piece is hashed in place. Dropping the hasher waits for the
// piece in flight and joins the thread.
class PieceHasher {
  public:
    explicit PieceHasher(const WriterOptions& options);
    ~PieceHasher();
    PieceHasher(const PieceHasher&) = delete;
    PieceHasher& operator=(const PieceHasher&) = delete;

    // Waits for the piece begun before, then adds `piece` to `sha`, in the
    // background when it is large enough.
    void begin(Sha256& sha, ByteSpan piece, ChunkHold hold = {});
    // Waits until the piece begun last is in its Sha256 and adds the time spent
    // hashing it to `hash_time`. Nothing to wait for returns at once. A piece
    // skipped because the write was cancelled leaves its Sha256 incomplete; the
    // writing thread sees the cancellation before it uses the digest.
    void wait(Duration& hash_time);

  private:
    bool start_thread();
    void worker();

    CancelToken cancel_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Sha256* sha_ = nullptr;  // the piece in flight, when `busy_`
    ByteSpan piece_;
    ChunkHold hold_;
    bool busy_ = false;
    bool stopping_ = false;
    Duration spent_;  // hashing time not yet collected by `wait`
    bool tried_start_ = false;
    Thread thread_;
};

}  // namespace ordwick
