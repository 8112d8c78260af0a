// How many threads of each kind a write runs beside its writing thread, sized
// together from the processors the process may use, so that the busy threads
// match them instead of every kind filling the processors on its own.
#pragma once

#include <cstdint>

#include "base/options.h"

namespace ordwick {

struct WriteThreadPlan {
    uint32_t compression_workers = 1;  // the automatic pool size; 1 compresses inline
    uint32_t hash_lanes = 1;           // SHA-256 of the files read
    uint32_t verification_lanes = 0;   // round trips and CRCs of new frames (with a pool)
    uint32_t read_ahead_threads = 1;   // threads that warm the file cache ahead of reading
};

// The plan for `processors` processors (0 when unknown, taken as 1): one hash
// lane per four processors (one to three), with `verify` one verification
// lane per eight (one or two). Hashing, verifying and the writing thread's own
// work cost a small part of compressing (SHA-256 with the processor's
// extensions and a Zstandard decode against a level-3 encode), so the writing
// thread and each lane count as half a processor, rounded down, and the
// compression workers take the rest: at least two from two processors on, at
// most four (one means inline compression). Read-ahead threads mostly wait for
// the disk: one per two processors, one to sixteen.
WriteThreadPlan plan_write_threads(unsigned processors, bool verify);

// The plan for the processors this process may use and the options' `verify`.
WriteThreadPlan write_thread_plan(const WriterOptions& options);

}  // namespace ordwick
