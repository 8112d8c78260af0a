// The read-ahead pool of file streaming: threads that run the read-ahead actions
// of the files ahead of the writing thread, warming the operating system's cache,
// and the submission rule that keeps them at most 128 MiB ahead.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "archive/writer_input.h"
#include "platform/thread.h"

namespace ordwick {

// The most read-ahead threads; a write runs as many as its thread plan says.
inline constexpr size_t kReadAheadThreads = 16;
inline constexpr uint64_t kReadAheadMaxFileBytes = 16 * 1024 * 1024;
inline constexpr uint64_t kReadAheadWindowBytes = 128 * 1024 * 1024;

// Threads sharing one unbounded job channel. A job runs only while the pool is
// not stopping and the writing thread has not passed its position. Dropping the
// pool stops it and joins every thread.
class ReadAheadPool {
  public:
    // Starts `threads` threads; a thread that cannot be started is left out
    // (read-ahead only warms the cache, so the write goes on without it).
    explicit ReadAheadPool(size_t threads);
    ~ReadAheadPool();
    ReadAheadPool(const ReadAheadPool&) = delete;
    ReadAheadPool& operator=(const ReadAheadPool&) = delete;

    void submit(uint64_t position, std::shared_ptr<ReadAheadAction> action);
    // The position the writing thread is at.
    void set_current(uint64_t position) { current_.store(position, std::memory_order_relaxed); }
    // Sets the stop flag, closes the channel and joins every thread.
    void stop();
    size_t thread_count() const { return threads_.size(); }

  private:
    struct Job {
        uint64_t position;
        std::shared_ptr<ReadAheadAction> action;
    };
    void worker();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;
    bool closed_ = false;
    std::atomic<uint64_t> current_{0};
    std::atomic<bool> stopping_{false};
    std::vector<Thread> threads_;
};

// What one streamed tree submits: the writing thread calls `advance` before it
// writes the file at each position and `consumed` after.
class ReadAheadSchedule {
  public:
    // `sizes` and `actions` are the files in streaming order; the pool, once
    // made, has `threads` threads.
    ReadAheadSchedule(std::vector<uint64_t> sizes,
                      std::vector<std::shared_ptr<ReadAheadAction>> actions,
                      size_t threads = kReadAheadThreads);

    // Submits the jobs that the window allows ahead of position `p`, making the
    // pool at the first job.
    void advance(uint64_t p);
    // The file at position `p` has been written.
    void consumed(uint64_t p);
    // Stops and joins the pool, when one was made.
    void stop();
    bool pool_started() const { return pool_ != nullptr; }
    uint64_t next_position() const { return next_; }
    uint64_t submitted_bytes() const { return submitted_; }

  private:
    bool qualifies(uint64_t position) const;

    std::vector<uint64_t> sizes_;
    std::vector<std::shared_ptr<ReadAheadAction>> actions_;
    uint64_t next_ = 0;
    uint64_t submitted_ = 0;
    uint64_t consumed_ = 0;
    size_t threads_ = kReadAheadThreads;
    std::unique_ptr<ReadAheadPool> pool_;
};

}  // namespace ordwick
