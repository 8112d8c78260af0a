// Independent jobs, numbered 0 to count - 1, run on a few named threads that
// take the numbers in ascending order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// How many jobs may hold their buffers at once: `wanted`, or as many as `room`
// bytes hold at `per_job` bytes each when that is fewer, but always one (what a
// pass of one job at a time holds anyway).
size_t affordable_jobs(size_t wanted, uint64_t room, uint64_t per_job);

}  // namespace ordwick
