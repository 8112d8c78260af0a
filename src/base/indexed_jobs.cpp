// Numbered jobs on worker threads, with the first failure in number order.
#include "base/indexed_jobs.h"

#include <algorithm>
#include <atomic>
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

size_t affordable_jobs(size_t wanted, uint64_t room, uint64_t per_job) {
    const uint64_t fit = per_job == 0 ? wanted : room / per_job;
    return static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(wanted, fit)));
}

}  // namespace ordwick
