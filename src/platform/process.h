// Process facts: id, clock and the processors available to the process.
#pragma once

#include <cstdint>

namespace ordwick {

uint32_t current_process_id();
// False only when the system says no process of that id exists; a process
// that exists but belongs to someone else counts as running.
bool process_is_running(uint32_t pid);
// Nanoseconds since 1970-01-01 00:00:00 UTC; 0 when the clock is earlier.
unsigned __int128 unix_time_nanos();
// Seconds on a monotonic clock, for durations.
double monotonic_seconds();
// The processors this process may run on (its affinity mask), at least 1.
unsigned available_processors();

}  // namespace ordwick
