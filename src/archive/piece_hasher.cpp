// The hash lanes: hand-over of pieces, lane choice, the lane threads and the
// wait for a file's digest.
#include "archive/piece_hasher.h"

#include <algorithm>
#include <string>

#include "archive/thread_plan.h"

namespace ordwick {

// Needs `HashLanes::finish` to have been called for the file, or still to be called: that work
// item is what wakes this wait. A cancelled write wakes it too, since `hash` sets `done_` even for
// a skipped file.
std::optional<Digest> FileDigest::wait(Duration& hash_time) {
    std::unique_lock lock(mutex_);
    done_changed_.wait(lock, [&] { return done_; });
    // Handing the time over clears it, so a second wait on the same file returns the same digest
    // but adds no time twice.
    hash_time.add(spent_);
    spent_ = Duration{};
    if (skipped_)
        return std::nullopt;
    return digest_;
}

bool FileDigest::ready() {
    std::lock_guard lock(mutex_);
    return done_;
}

HashLanes::HashLanes(const WriterOptions& options) : cancel_(options.cancel) {
    const size_t count = std::min<size_t>(write_thread_plan(options).hash_lanes, kHashLanes);
    for (size_t i = 0; i < count; ++i) {
        auto lane = std::make_unique<Lane>();
        Lane* raw = lane.get();
        auto started =
            Thread::start("tq-sha256-" + std::to_string(i), 0, [this, raw] { run(*raw); });
        if (!started)
            break;
        lane->thread = std::move(*started);
        lanes_.push_back(std::move(lane));
    }
}

HashLanes::~HashLanes() {
    {
        // Set under the lock, so that a lane cannot test the flag, miss the notification and then
        // sleep for good.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        interrupted_ = true;
    }
    changed_.notify_all();
    for (auto& lane : lanes_)
        lane->thread.join();
    // Work left in the queues is dropped; a file it belonged to is not the
    // file's digest, and nobody can wait for it any more.
    for (auto& lane : lanes_) {
        for (Work& work : lane->queue) {
            std::lock_guard lock(work.file->mutex_);
            work.file->skipped_ = true;
            work.file->done_ = true;
        }
    }
}

std::shared_ptr<FileDigest> HashLanes::start_file() {
    auto file = std::make_shared<FileDigest>();
    std::lock_guard lock(mutex_);
    // `lane_` starts at 0 and only a strictly shorter queue replaces it: with 5, 2 and 2 MiB
    // queued, lane 1 wins. Without lanes the loop does not run and `push` never uses the index.
    for (size_t i = 1; i < lanes_.size(); ++i) {
        if (lanes_[i]->queued_bytes < lanes_[file->lane_]->queued_bytes)
            file->lane_ = i;
    }
    return file;
}

// Runs without the hasher's lock. `sha_` needs no lock because one lane takes a file's work in
// order; the finish item publishes the result under the file's mutex.
void HashLanes::hash(Work& work) {
    FileDigest& file = *work.file;
    Stopwatch timer;
    if (cancel_ && cancel_->is_set()) {
        file.skipped_ = true;
    } else if (!work.finish) {
        file.sha_.update(work.piece);
    }
    if (!work.finish) {
        std::lock_guard lock(file.mutex_);
        file.spent_.add(timer.elapsed());
        return;
    }
    const Digest digest = file.sha_.finish();
    std::lock_guard lock(file.mutex_);
    file.spent_.add(timer.elapsed());
    file.digest_ = digest;
    file.done_ = true;
    file.done_changed_.notify_all();
}

void HashLanes::push(Work work) {
    if (lanes_.empty()) {
        hash(work);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        Lane& lane = *lanes_[work.file->lane_];
        // Both counters drop again only in `run`, after hashing, so a piece still counts as
        // waiting while it is being hashed. Finish items hold no bytes and are not counted.
        lane.queued_bytes += work.piece.size();
        waiting_pieces_ += work.finish ? 0 : 1;
        lane.queue.push_back(std::move(work));
    }
    changed_.notify_all();
}

void HashLanes::add(const std::shared_ptr<FileDigest>& file, ByteSpan piece, ChunkHold hold) {
    push(Work{file, piece, std::move(hold), false});
}

void HashLanes::finish(const std::shared_ptr<FileDigest>& file) {
    push(Work{file, ByteSpan(), {}, true});
}

// `limit` must be at least 1: the count cannot fall below 0, so a limit of 0 would wait until
// `interrupt`.
void HashLanes::wait_below(size_t limit) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_pieces_ < limit || interrupted_; });
}

void HashLanes::interrupt() {
    {
        std::lock_guard lock(mutex_);
        interrupted_ = true;
    }
    changed_.notify_all();
}

void HashLanes::run(Lane& lane) {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return !lane.queue.empty() || stopping_; });
        if (stopping_)
            return;
        Work work = std::move(lane.queue.front());
        lane.queue.pop_front();
        lock.unlock();
        hash(work);
        // Size and kind are read first because the reset clears them and the counters below need
        // them.
        const size_t bytes = work.piece.size();
        const bool piece = !work.finish;
        work = Work{};  // gives the piece's buffer back before the next one
        lock.lock();
        lane.queued_bytes -= bytes;
        waiting_pieces_ -= piece ? 1 : 0;
        changed_.notify_all();
    }
}

}  // namespace ordwick
