// Named threads with a chosen stack size. A Thread must be joined (or it joins
// itself when destroyed), so no thread outlives the operation that started it.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/io_error.h"

namespace ordwick {

class Thread {
  public:
    Thread() = default;
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();

    // Starts `body` on a new thread named `name` (cut to the system's limit of
    // 15 bytes) with a stack of `stack_bytes` (0: the system default).
    static std::expected<Thread, IoError> start(const std::string& name, size_t stack_bytes,
                                                std::function<void()> body);
    bool joinable() const { return started_; }
    void join();
    // Lets the thread run on without being joined (the standard-input watcher).
    void detach();

  private:
    unsigned long handle_ = 0;
    bool started_ = false;
};

}  // namespace ordwick
