// pthread implementation of named threads.
#include "platform/thread.h"

#include <pthread.h>

#include <cerrno>
#include <utility>

namespace ordwick {

namespace {

// Carries a callable onto a pthread. Thread::start moves name and body into a heap ThreadStart,
// and thread_main in the new thread takes ownership of it. A Thread answers for its handle while
// started_ is true; join, detach and moving away clear the flag, so a handle is joined or detached
// at most once.
struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

void* thread_main(void* arg) {
    // Frees the body and its captures on the new thread, before a join returns.
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    if (!start->name.empty()) {
        ::pthread_setname_np(::pthread_self(), start->name.substr(0, 15).c_str());
    }
    start->body();
    return nullptr;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), started_(std::exchange(other.started_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        // Overwriting a running handle would lose it, so assignment may block here.
        join();
        handle_ = std::exchange(other.handle_, 0);
        started_ = std::exchange(other.started_, false);
    }
    return *this;
}

Thread::~Thread() {
    join();
}

std::expected<Thread, IoError> Thread::start(const std::string& name, size_t stack_bytes,
                                             std::function<void()> body) {
    pthread_attr_t attr;
    // pthread calls return their error code and do not set errno.
    if (int rc = ::pthread_attr_init(&attr); rc != 0)
        return std::unexpected(IoError::from_os(rc));
    if (stack_bytes > 0) {
        if (int rc = ::pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) {
            ::pthread_attr_destroy(&attr);
            return std::unexpected(IoError::from_os(rc));
        }
    }
    auto* start = new ThreadStart{name, std::move(body)};
    pthread_t handle;
    int rc = ::pthread_create(&handle, &attr, thread_main, start);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread was created, so thread_main will not free this.
        delete start;
        return std::unexpected(IoError::from_os(rc));
    }
    Thread thread;
    thread.handle_ = handle;
    thread.started_ = true;
    return thread;
}

void Thread::join() {
    if (started_) {
        ::pthread_join(static_cast<pthread_t>(handle_), nullptr);
        started_ = false;
    }
}

void Thread::detach() {
    if (started_) {
        ::pthread_detach(static_cast<pthread_t>(handle_));
        started_ = false;
    }
}

}  // namespace ordwick
