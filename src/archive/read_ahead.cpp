// The read-ahead pool and its submission rule.
#include "archive/read_ahead.h"

namespace ordwick {

// Threads that fail to start are left out. With none at all, submitted jobs stay queued until
// `stop` clears them.
ReadAheadPool::ReadAheadPool(size_t threads) {
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
        auto thread = Thread::start("tq-read-ahead", 0, [this] { worker(); });
        if (thread)
            threads_.push_back(std::move(*thread));
    }
}

ReadAheadPool::~ReadAheadPool() {
    stop();
}

void ReadAheadPool::submit(uint64_t position, std::shared_ptr<ReadAheadAction> action) {
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
        jobs_.push_back(Job{position, std::move(action)});
    }
    ready_.notify_one();
}

// A job already running is finished before its join returns; queued ones are dropped. Afterwards
// no threads remain, so the destructor's later call finds nothing to join.
void ReadAheadPool::stop() {
    stopping_.store(true, std::memory_order_relaxed);
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        jobs_.clear();
    }
    ready_.notify_all();
    for (Thread& thread : threads_) {
        if (thread.joinable())
            thread.join();
    }
    threads_.clear();
}

void ReadAheadPool::worker() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
            // The wait ends with an empty queue only once the pool is closed.
            if (jobs_.empty())
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        if (stopping_.load(std::memory_order_relaxed))
            continue;
        // With the current position at 7, a queued job for 5 is dropped, while one for 7 still
        // runs.
        if (job.position < current_.load(std::memory_order_relaxed))
            continue;
        try {
            job.action->run();
        } catch (...) {
            // A read-ahead never reports anything.
        }
    }
}

ReadAheadSchedule::ReadAheadSchedule(std::vector<uint64_t> sizes,
                                     std::vector<std::shared_ptr<ReadAheadAction>> actions,
                                     size_t threads)
    : sizes_(std::move(sizes)), actions_(std::move(actions)), threads_(threads) {}

bool ReadAheadSchedule::qualifies(uint64_t position) const {
    return sizes_[position] <= kReadAheadMaxFileBytes && actions_[position] != nullptr;
}

void ReadAheadSchedule::advance(uint64_t p) {
    if (pool_)
        pool_->set_current(p);
    if (next_ <= p)
        next_ = p + 1;
    // The window is tested before each file, so the last one submitted may overshoot it by up to
    // `kReadAheadMaxFileBytes`. Files that do not qualify are passed over for good.
    while (next_ < sizes_.size() && submitted_ < saturating_add(consumed_, kReadAheadWindowBytes)) {
        if (qualifies(next_)) {
            if (!pool_) {
                pool_ = std::make_unique<ReadAheadPool>(threads_);
                // A pool made here missed the call at the top, so it learns the position before
                // its first job.
                pool_->set_current(p);
            }
            pool_->submit(next_, actions_[next_]);
            submitted_ += sizes_[next_];
        }
        next_ += 1;
    }
}

// Uses the same test as `advance`, so both totals count the same kind of file; each qualifying
// file moves the window on by its size.
void ReadAheadSchedule::consumed(uint64_t p) {
    if (qualifies(p))
        consumed_ += sizes_[p];
}

void ReadAheadSchedule::stop() {
    if (pool_)
        pool_->stop();
}

}  // namespace ordwick
