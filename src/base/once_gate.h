// A gate that starts closed and, once opened, stays open; threads wait at it
// until it opens or their own stop flag is set.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace ordwick {

class OnceGate {
  public:
    void open() {
        std::lock_guard lock(mutex_);
        open_.store(true, std::memory_order_release);
        changed_.notify_all();
    }

    bool is_open() const { return open_.load(std::memory_order_acquire); }

    // Returns once the gate is open or `stop` is set; whoever sets `stop`
    // calls wake() afterwards.
    void wait(const std::atomic<bool>& stop) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return is_open() || stop.load(std::memory_order_acquire); });
    }

    void wake() {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<bool> open_{false};
};

}  // namespace ordwick
