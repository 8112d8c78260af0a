// The write-back starter of files being written.
#include "base/writeback.h"

#include <algorithm>

namespace ordwick {

// Tells the system early to write out finished bytes, on a background thread that sleeps until the
// reported offset is a full step past the last start. Writers only raise that offset under the
// mutex; the thread claims the range, then does the disk calls unlocked. If the thread did not
// start, the reporting caller starts the write-back itself.
WritebackStarter::WritebackStarter(File& file, uint64_t step) : file_(file), step_(step) {
    auto started = Thread::start("tq-writeback", 0, [this] { run(); });
    if (started)
        thread_ = std::move(*started);
}

std::optional<IoError> WritebackStarter::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    // Read without the mutex, since the joined thread can no longer write it.
    return flush_failure_;
}

void WritebackStarter::reached(uint64_t end) {
    if (!thread_.joinable()) {
        if (end >= started_ + step_) {
            (void)file_.start_writeback(started_, end - started_);
            started_ = end;
        }
        return;
    }
    {
        std::lock_guard lock(mutex_);
        reached_ = std::max(reached_, end);
    }
    changed_.notify_all();
}

void WritebackStarter::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return reached_ >= started_ + step_ || stopping_; });
        // Stopping wins over a pending range, which is left unstarted.
        if (stopping_)
            return;
        const uint64_t from = started_;
        started_ = reached_;
        const uint64_t length = started_ - from;
        // With 8 MiB claimed per round, the fourth round reaches 32 MiB and flushes. After one
        // failure no further early flush is tried.
        const bool flush = started_ >= flushed_ + kDataFlushStep && !flush_failure_;
        if (flush)
            flushed_ = started_;
        lock.unlock();
        // Only a hint to the system: a failure is ignored.
        (void)file_.start_writeback(from, length);
        std::optional<IoError> failed;
        if (flush) {
            if (auto r = file_.sync_data(); !r)
                failed = r.error();
        }
        lock.lock();
        if (failed && !flush_failure_)
            flush_failure_ = std::move(failed);
    }
}

}  // namespace ordwick
