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
    uint32_t recipe_scan_lanes = 0;    // recipe scans running beside the write
    // The compression workers once those scans have ended: the plan without
    // them. The workers beyond compression_workers wait until then.
    uint32_t workers_after_scans = 1;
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
//
// Recipe scans that run beside the write (`scans`, as many as are wanted) keep
// two hashing threads busy each, so a scan counts as one processor. They take
// the processors the write leaves over, at least one scan when any is wanted;
// what they take beyond those comes out of the compression workers, down to
// the two kept from two processors on. Once the scans end, the workers grow to
// those of the plan without scans.
WriteThreadPlan plan_write_threads(unsigned processors, bool verify, uint32_t scans = 0);

// The plan for the processors this process may use, the options' `verify` and
// the recipe scans the options say run beside the write, none once their gate
// has opened.
WriteThreadPlan write_thread_plan(const WriterOptions& options);

}  // namespace ordwick
