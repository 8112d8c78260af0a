// Independent jobs, numbered 0 to count - 1, run on a few named threads that
// take the numbers in ascending order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace ordwick {

// Runs `job`(0) .. `job`(count - 1) on up to `workers` threads named "<name>-<i>"
// (on the calling thread alone when fewer than two are asked for, there are
// fewer than two jobs, or no thread starts). After a failure no further number
// is taken; every number below the failing one has been taken already, so the
// failure returned, the one of the lowest number, is the one a run in order
// would have met first.
Status run_indexed_jobs(size_t count, uint32_t workers, const std::string& name,
                        const std::function<Status(size_t)>& job);

// Threads kept for a sequence of batches of numbered jobs, so that a pass of
// many short batches does not start threads for each. The calling thread works
// in every batch too; each job learns which worker (0 = the caller) runs it,
// so that what a worker reuses from job to job needs no lock.
class JobTeam {
  public:
    // Starts up to `workers` - 1 threads named "<name>-<i>" (fewer when a
    // start fails: the batches then run on fewer threads).
    JobTeam(uint32_t workers, const std::string& name);
    ~JobTeam();
    JobTeam(const JobTeam&) = delete;
    JobTeam& operator=(const JobTeam&) = delete;

    // The workers of every batch, the calling thread included.
    uint32_t size() const;

    // Runs `job`(i, worker) for i in 0 .. count - 1 and returns when every
    // job taken has ended. As with run_indexed_jobs, after a failure no
    // further number is taken and the failure of the lowest number is
    // returned.
    Status run(size_t count, const std::function<Status(size_t, uint32_t)>& job);

  private:
    struct Shared;
    std::unique_ptr<Shared> shared_;
};

// How many jobs may hold their buffers at once: `wanted`, or as many as `room`
// bytes hold at `per_job` bytes each when that is fewer, but always one (what a
// pass of one job at a time holds anyway).
size_t affordable_jobs(size_t wanted, uint64_t room, uint64_t per_job);

}  // namespace ordwick
