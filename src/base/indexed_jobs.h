// Independent jobs, numbered 0 to count - 1, run on a few named threads that
// take the numbers in ascending order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/thread.h"

namespace ordwick {

struct IndexedJobRound;

// Runs `job`(0) .. `job`(count - 1) on up to `workers` threads named "<name>-<i>"
// (on the calling thread alone when fewer than two are asked for, there are
// fewer than two jobs, or no thread starts). After a failure no further number
// is taken; every number below the failing one has been taken already, so the
// failure returned, the one of the lowest number, is the one a run in order
// would have met first.
Status run_indexed_jobs(size_t count, uint32_t workers, const std::string& name,
                        const std::function<Status(size_t)>& job);

// Threads kept for many runs of numbered jobs, so that each run starts none:
// `run` takes the numbers as `run_indexed_jobs` does, on the calling thread and
// `workers` - 1 threads named "<name>-<i>" (the calling thread alone when fewer
// than two are asked for or no thread starts). One run at a time; destroying
// the pool stops and waits for its threads.
class IndexedJobPool {
  public:
    IndexedJobPool(uint32_t workers, const std::string& name);
    ~IndexedJobPool();
    IndexedJobPool(const IndexedJobPool&) = delete;
    IndexedJobPool& operator=(const IndexedJobPool&) = delete;

    Status run(size_t count, const std::function<Status(size_t)>& job);

  private:
    void serve();

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::shared_ptr<IndexedJobRound> round_;
    uint64_t generation_ = 0;
    size_t busy_ = 0;
    bool stopping_ = false;
    std::vector<Thread> threads_;
};

// How many jobs may hold their buffers at once: `wanted`, or as many as `room`
// bytes hold at `per_job` bytes each when that is fewer, but always one (what a
// pass of one job at a time holds anyway).
size_t affordable_jobs(size_t wanted, uint64_t room, uint64_t per_job);

}  // namespace ordwick
