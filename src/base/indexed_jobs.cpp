// Numbered jobs on worker threads, with the first failure in number order.
#include "base/indexed_jobs.h"

#include <algorithm>
#include <atomic>
#include <optional>

namespace ordwick {

namespace {

constexpr size_t kJobStackBytes = 512 * 1024;

}  // namespace

// One run of numbered jobs, taken by every thread that serves it.
struct IndexedJobRound {
    IndexedJobRound(size_t count, const std::function<Status(size_t)>& job)
        : count(count), job(job) {}

    // Takes numbers until none is left or a job failed.
    void serve() {
        while (!failed.load(std::memory_order_acquire)) {
            const size_t i = next.fetch_add(1);
            if (i >= count)
                return;
            Status done = job(i);
            if (!done) {
                std::lock_guard guard(lock);
                if (!first || i < first->first)
                    first.emplace(i, std::move(done).error());
                failed.store(true, std::memory_order_release);
            }
        }
    }

    Status result() {
        if (first)
            return std::unexpected(std::move(first->second));
        return {};
    }

    const size_t count;
    const std::function<Status(size_t)>& job;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex lock;
    std::optional<std::pair<size_t, WriterError>> first;
};

Status run_indexed_jobs(size_t count, uint32_t workers, const std::string& name,
                        const std::function<Status(size_t)>& job) {
    IndexedJobRound round(count, job);
    std::vector<Thread> threads;
    if (workers > 1 && count > 1) {
        const size_t wanted = std::min<size_t>(workers, count);
        for (size_t t = 0; t < wanted; ++t) {
            auto started = Thread::start(name + "-" + std::to_string(t), kJobStackBytes,
                                         [&] { round.serve(); });
            if (!started)
                break;
            threads.push_back(std::move(*started));
        }
    }
    if (threads.empty())
        round.serve();
    for (Thread& thread : threads)
        thread.join();
    return round.result();
}

IndexedJobPool::IndexedJobPool(uint32_t workers, const std::string& name) {
    for (uint32_t t = 1; t < workers; ++t) {
        auto started =
            Thread::start(name + "-" + std::to_string(t - 1), kJobStackBytes, [this] { serve(); });
        if (!started)
            break;
        threads_.push_back(std::move(*started));
    }
}

IndexedJobPool::~IndexedJobPool() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (Thread& thread : threads_)
        thread.join();
}

void IndexedJobPool::serve() {
    uint64_t seen = 0;
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [&] { return stopping_ || generation_ != seen; });
        if (stopping_)
            return;
        seen = generation_;
        const std::shared_ptr<IndexedJobRound> round = round_;
        guard.unlock();
        round->serve();
        guard.lock();
        if (--busy_ == 0)
            done_.notify_all();
    }
}

Status IndexedJobPool::run(size_t count, const std::function<Status(size_t)>& job) {
    auto round = std::make_shared<IndexedJobRound>(count, job);
    const bool helped = !threads_.empty() && count > 1;
    if (helped) {
        std::lock_guard guard(lock_);
        round_ = round;
        busy_ = threads_.size();
        ++generation_;
    }
    if (helped)
        wake_.notify_all();
    round->serve();
    if (helped) {
        std::unique_lock guard(lock_);
        done_.wait(guard, [&] { return busy_ == 0; });
        round_.reset();
    }
    return round->result();
}

size_t affordable_jobs(size_t wanted, uint64_t room, uint64_t per_job) {
    const uint64_t fit = per_job == 0 ? wanted : room / per_job;
    return static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(wanted, fit)));
}

}  // namespace ordwick
