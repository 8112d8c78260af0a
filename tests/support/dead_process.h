// The id of a process that has ended: a child that exits at once and is reaped,
// so that names carrying it stand for the leftovers of a run that no longer runs.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace ordwick::testing {

inline uint32_t ended_process_id() {
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<uint32_t>(child);
}

}  // namespace ordwick::testing
