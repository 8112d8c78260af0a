// The verification lanes: queue, lane threads and the check of one outcome.
#include "archive/verification_lanes.h"

#include <algorithm>
#include <optional>
#include <string>

#include "archive/thread_plan.h"
#include "base/checksum.h"
#include "platform/process.h"

namespace ordwick {

namespace {
constexpr size_t kLaneStackBytes = 524'288;
}  // namespace

VerificationLanes::VerificationLanes(const WriterOptions& options, const std::atomic<bool>& stop)
    : options_(options), stop_(stop) {
    // The plan is asked with `verify` set, so it gives at least one lane: 8 processors give one,
    // 16 give two.
    const size_t count = std::clamp<size_t>(
        plan_write_threads(available_processors(), true).verification_lanes, 1, kLanes);
    for (size_t i = 0; i < count; ++i) {
        auto state = std::make_unique<RoundTripState>();
        // The thread keeps this raw pointer. It stays valid when `states_` grows, because the
        // vector moves the owning pointers and not the states.
        RoundTripState* raw = state.get();
        auto started = Thread::start("tq-verify-" + std::to_string(i), kLaneStackBytes,
                                     [this, raw] { run(*raw); });
        // The lanes started before a failure carry on; `running` is false only when the first one
        // failed.
        if (!started)
            break;
        states_.push_back(std::move(state));
        threads_.push_back(std::move(*started));
    }
}

VerificationLanes::~VerificationLanes() {
    stop();
}

void VerificationLanes::submit(BlockOutcome outcome, OutcomeDelivery deliver) {
    std::lock_guard lock(mutex_);
    // One job per pending block at most waits here, so the queue stays within
    // the pool's slots.
    jobs_.push_back(Job{std::move(outcome), std::move(deliver)});
    ready_.notify_one();
}

void VerificationLanes::stop() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
    for (Thread& thread : threads_)
        thread.join();
    threads_.clear();
    // The jobs leave the queue under the lock but are destroyed at the end of the function, when
    // the mutex is free again.
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(jobs_);
    }
}

void VerificationLanes::run(RoundTripState& state) {
    while (true) {
        std::optional<Job> job;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return !jobs_.empty() || closed_; });
            // Closing alone does not end a lane while jobs are queued; an empty queue or a set
            // `stop_` does.
            if (jobs_.empty() || stop_.load(std::memory_order_acquire))
                return;
            job.emplace(std::move(jobs_.front()));
            jobs_.pop_front();
        }
        // The lock is released by now, so the other lane can take a job during the check.
        job->deliver(verify(job->outcome, state));
    }
}

Result<BlockOutcome> VerificationLanes::verify(BlockOutcome& outcome, RoundTripState& state) {
    try {
        const ByteSpan input = outcome.input.bytes();
        if (!outcome.frame.empty())
            OW_TRY(verify_frame_round_trip(outcome.frame, input, state));
        OW_TRY(check_write_cancelled(options_));
        outcome.payload_crc = crc32c(outcome.frame.empty() ? input : ByteSpan(outcome.frame));
    } catch (...) {
        // An exception becomes an ordinary failure, so the job's delivery is still called.
        return fail(WriterErrorKind::Integrity, "compression worker panicked");
    }
    // `outcome` is a reference, so without the explicit move it would be copied.
    return std::move(outcome);
}

}  // namespace ordwick
