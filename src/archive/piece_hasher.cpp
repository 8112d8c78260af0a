// The background SHA-256 of file pieces: hand-over, wait and the helper thread.
#include "archive/piece_hasher.h"

namespace ordwick {

PieceHasher::PieceHasher(const WriterOptions& options) : cancel_(options.cancel) {}

PieceHasher::~PieceHasher() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

bool PieceHasher::start_thread() {
    if (!tried_start_) {
        tried_start_ = true;
        auto started = Thread::start("tq-sha256", 0, [this] { worker(); });
        if (started)
            thread_ = std::move(*started);
    }
    return thread_.joinable();
}

void PieceHasher::begin(Sha256& sha, ByteSpan piece, ChunkHold hold) {
    // Pieces enter their Sha256 in order: the previous one first.
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !busy_; });
    }
    if (piece.size() < kBackgroundHashMinPiece || !start_thread()) {
        Stopwatch timer;
        sha.update(piece);
        std::lock_guard lock(mutex_);
        spent_.add(timer.elapsed());
        return;
    }
    {
        std::lock_guard lock(mutex_);
        sha_ = &sha;
        piece_ = piece;
        hold_ = std::move(hold);
        busy_ = true;
    }
    changed_.notify_all();
}

void PieceHasher::wait(Duration& hash_time) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
    hash_time.add(spent_);
    spent_ = Duration{};
}

void PieceHasher::worker() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return busy_ || stopping_; });
        // A piece in flight is finished even when stopping: its owner waits for it.
        if (!busy_)
            return;
        Sha256* sha = sha_;
        ByteSpan piece = piece_;
        lock.unlock();
        Stopwatch timer;
        if (!(cancel_ && cancel_->is_set()))
            sha->update(piece);
        Duration elapsed = timer.elapsed();
        lock.lock();
        spent_.add(elapsed);
        busy_ = false;
        sha_ = nullptr;
        hold_.reset();
        changed_.notify_all();
    }
}

}  // namespace ordwick
