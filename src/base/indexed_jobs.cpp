// Numbered jobs on worker threads, with the first failure in number order.
#include "base/indexed_jobs.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/thread.h"

namespace ordwick {

namespace {

constexpr size_t kJobStackBytes = 512 * 1024;

}  // namespace

Status run_indexed_jobs(size_t count, uint32_t workers, const std::string& name,
                        const std::function<Status(size_t)>& job) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex lock;
    std::optional<std::pair<size_t, WriterError>> first;
    auto run = [&] {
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
    };
    std::vector<Thread> threads;
    if (workers > 1 && count > 1) {
        const size_t wanted = std::min<size_t>(workers, count);
        for (size_t t = 0; t < wanted; ++t) {
            auto started = Thread::start(name + "-" + std::to_string(t), kJobStackBytes, run);
            if (!started)
                break;
            threads.push_back(std::move(*started));
        }
    }
    if (threads.empty())
        run();
    for (Thread& thread : threads)
        thread.join();
    if (first)
        return std::unexpected(std::move(first->second));
    return {};
}

struct JobTeam::Shared {
    std::mutex lock;
    std::condition_variable started;
    std::condition_variable ended;
    uint64_t batch = 0;  // counts the batches begun
    bool stop = false;
    uint32_t busy = 0;  // threads still inside the current batch
    const std::function<Status(size_t, uint32_t)>* job = nullptr;
    size_t count = 0;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::optional<std::pair<size_t, WriterError>> first;
    std::vector<Thread> threads;

    // Takes numbers of the current batch until none is left or a job failed.
    void work(uint32_t worker) {
        while (!failed.load(std::memory_order_acquire)) {
            const size_t i = next.fetch_add(1);
            if (i >= count)
                return;
            Status done = (*job)(i, worker);
            if (!done) {
                std::lock_guard guard(lock);
                if (!first || i < first->first)
                    first.emplace(i, std::move(done).error());
                failed.store(true, std::memory_order_release);
            }
        }
    }

    void serve(uint32_t worker) {
        uint64_t seen = 0;
        std::unique_lock guard(lock);
        for (;;) {
            started.wait(guard, [&] { return stop || batch != seen; });
            if (stop)
                return;
            seen = batch;
            guard.unlock();
            work(worker);
            guard.lock();
            if (--busy == 0)
                ended.notify_one();
        }
    }
};

JobTeam::JobTeam(uint32_t workers, const std::string& name) : shared_(std::make_unique<Shared>()) {
    Shared* shared = shared_.get();
    for (uint32_t t = 1; t < workers; ++t) {
        auto started = Thread::start(name + "-" + std::to_string(t - 1), kJobStackBytes,
                                     [shared, t] { shared->serve(t); });
        if (!started)
            break;
        shared_->threads.push_back(std::move(*started));
    }
}

JobTeam::~JobTeam() {
    {
        std::lock_guard guard(shared_->lock);
        shared_->stop = true;
    }
    shared_->started.notify_all();
    for (Thread& thread : shared_->threads)
        thread.join();
}

uint32_t JobTeam::size() const {
    return static_cast<uint32_t>(shared_->threads.size()) + 1;
}

Status JobTeam::run(size_t count, const std::function<Status(size_t, uint32_t)>& job) {
    Shared& shared = *shared_;
    shared.job = &job;
    shared.count = count;
    shared.next.store(0);
    shared.failed.store(false);
    shared.first.reset();
    // A batch of one job, or a team of one, runs on the calling thread alone.
    const bool helped = count > 1 && !shared.threads.empty();
    if (helped) {
        {
            std::lock_guard guard(shared.lock);
            shared.busy = static_cast<uint32_t>(shared.threads.size());
            ++shared.batch;
        }
        shared.started.notify_all();
    }
    shared.work(0);
    if (helped) {
        std::unique_lock guard(shared.lock);
        shared.ended.wait(guard, [&] { return shared.busy == 0; });
    }
    shared.job = nullptr;
    if (shared.first)
        return std::unexpected(std::move(shared.first->second));
    return {};
}

size_t affordable_jobs(size_t wanted, uint64_t room, uint64_t per_job) {
    const uint64_t fit = per_job == 0 ? wanted : room / per_job;
    return static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(wanted, fit)));
}

}  // namespace ordwick
