// Starting a file's write-back to the disk while it is still being written,
// so that the durable flush at its end finds little left to write.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/file.h"
#include "platform/io_error.h"
#include "platform/thread.h"

namespace ordwick {

// Starts the write-back of the bytes that reached a file on a thread of its
// own, named "tq-writeback", so that no writer waits while the disk's queue is
// full: only the furthest offset reported matters, and one reported while a
// start is under way is taken up by the next. Every `kDataFlushStep` bytes it
// also flushes the file's data to stable storage, so that the storage below
// (a disk cache, or a host's) persists the file while it is written rather
// than all at the final flush. Without the thread the write-back is started
// in place and nothing is flushed early.
//
// A failed early flush is kept and returned by `stop`: the system reports a
// write error to one flush only, so the final flush might not see it again.
class WritebackStarter {
  public:
    static constexpr uint64_t kDataFlushStep = 32 * 1024 * 1024;

    // `file` must outlive the starter; `step` is at least 1.
    WritebackStarter(File& file, uint64_t step);
    ~WritebackStarter() { (void)stop(); }
    WritebackStarter(const WritebackStarter&) = delete;
    WritebackStarter& operator=(const WritebackStarter&) = delete;

    // Joins the thread; the first failure of an early data flush.
    std::optional<IoError> stop();

    // The bytes before `end` are in the file.
    void reached(uint64_t end);

  private:
    void run();

    File& file_;
    const uint64_t step_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t reached_ = 0;
    uint64_t started_ = 0;  // the write-back was started for the bytes before
    uint64_t flushed_ = 0;  // an early data flush covered the bytes before
    std::optional<IoError> flush_failure_;
    bool stopping_ = false;
    Thread thread_;  // last: joined before the state it uses goes away
};

}  // namespace ordwick
