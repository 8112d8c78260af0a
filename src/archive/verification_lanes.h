// The verification lanes of the compression pool: the round trip of every new
// frame and the CRC-32C of every payload, on threads of their own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "archive/block_compression.h"
#include "base/error.h"
#include "base/options.h"
#include "platform/thread.h"

namespace ordwick {

// Where a verified block's outcome, or its failure, goes.
using OutcomeDelivery = std::move_only_function<void(Result<BlockOutcome>)>;

// With `verify`, a write's compression workers only compress: the round trip
// and the CRC-32C of each new frame run on a few threads of their own
// ("tq-verify-<i>"), since decoding is cheap beside compressing and the
// workers are what a write waits for. (An outcome without a frame only gets
// its CRC here.) Each lane has its own decoder and
// buffer. Every block's outcome is delivered on its own, so the writing thread
// still sees every result, and the first failure, in block order.
//
// The round trip fails as `verify_frame_round_trip` does, then cancellation is
// polled; an outcome that passes gets its `payload_crc`. Dropping or stopping
// the lanes drops the jobs still queued, and with them their deliveries.
class VerificationLanes {
  public:
    // The most lanes; as many start as the thread plan says.
    static constexpr size_t kLanes = 2;

    // Jobs still queued once `stop` is set are dropped unverified.
    VerificationLanes(const WriterOptions& options, const std::atomic<bool>& stop);
    ~VerificationLanes();
    VerificationLanes(const VerificationLanes&) = delete;
    VerificationLanes& operator=(const VerificationLanes&) = delete;

    // False when no lane thread could be started.
    bool running() const { return !threads_.empty(); }
    // Queues a block's outcome (its `input` holding the block's bytes).
    void submit(BlockOutcome outcome, OutcomeDelivery deliver);
    // Joins the lanes.
    void stop();

  private:
    struct Job {
        BlockOutcome outcome;
        OutcomeDelivery deliver;
    };
    void run(RoundTripState& state);
    Result<BlockOutcome> verify(BlockOutcome& outcome, RoundTripState& state);

    const WriterOptions options_;
    const std::atomic<bool>& stop_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;
    bool closed_ = false;
    std::vector<std::unique_ptr<RoundTripState>> states_;
    std::vector<Thread> threads_;  // last: joined before the state they use goes away
};

}  // namespace ordwick
