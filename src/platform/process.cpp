// POSIX implementation of process facts.
#include "platform/process.h"

#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace ordwick {

// Reads process, clock and processor facts straight from the system, keeping no state between
// calls.
uint32_t current_process_id() {
    return static_cast<uint32_t>(::getpid());
}

bool process_is_running(uint32_t pid) {
    // kill treats 0 and negative numbers as process groups, so ids that would become one are not
    // passed on.
    if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX))
        return true;
    // Signal 0 delivers nothing and only probes; EPERM still proves that the process exists.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

unsigned __int128 unix_time_nanos() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Negative seconds would wrap to a huge unsigned value.
    if (ts.tv_sec < 0)
        return 0;
    return static_cast<unsigned __int128>(ts.tv_sec) * 1000000000u +
           static_cast<unsigned __int128>(ts.tv_nsec);
}

double monotonic_seconds() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

unsigned available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // This fails when the kernel's mask is larger than cpu_set_t.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0)
            return static_cast<unsigned>(count);
    }
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1u;
}

}  // namespace ordwick
