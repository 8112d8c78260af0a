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

// The numbers of one run of jobs, taken in ascending order by every thread
// that works on it until none is left or a job failed. Every number below a
// failing one has been taken already, so the failure kept, the one of the
// lowest number, is the one a run in order would have met first.
class NumberedRun {
  public:
    void begin(size_t count) {
        count_ = count;
        next_.store(0);
        failed_.store(false);
        first_.reset();
    }

    template <class Job>
    void work(const Job& job) {
        while (!failed_.load(std::memory_order_acquire)) {
            const size_t i = next_.fetch_add(1);
            if (i >= count_)
                return;
            Status done = job(i);
            if (!done) {
                std::lock_guard guard(lock_);
                if (!first_ || i < first_->first)
                    first_.emplace(i, std::move(done).error());
                failed_.store(true, std::memory_order_release);
            }
        }
    }

    // Called once every thread has stopped working on the run.
    Status result() {
        if (first_)
            return std::unexpected(std::move(first_->second));
        return {};
    }

  private:
    size_t count_ = 0;
    std::atomic<size_t> next_{0};
    std::atomic<bool> failed_{false};
    std::mutex lock_;
    std::optional<std::pair<size_t, WriterError>> first_;
};

}  // namespace

Status run_indexed_jobs(size_t count, uint32_t workers, const std::string& name,
                        const std::function<Status(size_t)>& job) {
    NumberedRun numbers;
    numbers.begin(count);
    auto run = [&] { numbers.work(job); };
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
    return numbers.result();
}

struct JobTeam::Shared {
    std::mutex lock;
    std::condition_variable started;
    std::condition_variable ended;
    uint64_t batch = 0;  // counts the batches begun
    bool stop = false;
    uint32_t busy = 0;  // threads still inside the current batch
    const std::function<Status(size_t, uint32_t)>* job = nullptr;
    NumberedRun numbers;  // of the current batch
    std::vector<Thread> threads;

    void work(uint32_t worker) {
        numbers.work([&](size_t i) { return (*job)(i, worker); });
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
    shared.numbers.begin(count);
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
    return shared.numbers.result();
}

size_t affordable_jobs(size_t wanted, uint64_t room, uint64_t per_job) {
    const uint64_t fit = per_job == 0 ? wanted : room / per_job;
    return static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(wanted, fit)));
}

}  // namespace ordwick
