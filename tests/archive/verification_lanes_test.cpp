// The verification lanes: a frame is proved against its block, every payload
// gets its CRC-32C, failures and cancellation reach the block's delivery, and
// stopping drops what is still queued.
#include "archive/verification_lanes.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <future>

#include "archive/thread_plan.h"
#include "base/checksum.h"
#include "block_store_fixture.h"
#include "platform/process.h"

namespace ordwick {
namespace {

using testing::random_bytes;
using testing::text_bytes;

// ZSTD_compressBound gives room for the worst case, so the frame cannot run out of space; the
// buffer then shrinks to the size that ZSTD_compress returns.
Bytes frame_of(const Bytes& block) {
    Bytes frame(ZSTD_compressBound(block.size()));
    frame.resize(ZSTD_compress(frame.data(), frame.size(), block.data(), block.size(), 3));
    return frame;
}

// An empty frame stands for a block that is stored raw. The input is copied into the outcome, so
// the caller's bytes need not outlive the job.
BlockOutcome outcome_of(const Bytes& input, Bytes frame) {
    BlockOutcome outcome;
    outcome.frame = std::move(frame);
    outcome.input = HeldChunk::copy_of(input, "test").value();
    return outcome;
}

// Verifies one outcome and waits for its delivery.
Result<BlockOutcome> verified(VerificationLanes& lanes, BlockOutcome outcome) {
    // The callback refers to this local promise, and get() below blocks until it has been
    // fulfilled. A dropped job would therefore hang the caller, so this helper needs lanes whose
    // stop flag is clear.
    std::promise<Result<BlockOutcome>> delivered;
    auto result = delivered.get_future();
    lanes.submit(std::move(outcome), [&delivered](Result<BlockOutcome> r) mutable {
        delivered.set_value(std::move(r));
    });
    return result.get();
}

TEST(VerificationLanes, ProvesFramesAndAddsPayloadCrcs) {
    WriterOptions options;
    std::atomic<bool> stop{false};
    VerificationLanes lanes(options, stop);
    ASSERT_TRUE(lanes.running());
    // As many lanes as the thread plan gives this machine's processors.
    const int planned =
        static_cast<int>(plan_write_threads(available_processors(), true).verification_lanes);
    EXPECT_EQ(testing::settled_threads_named("tq-verify-", planned), planned);

    const Bytes text = text_bytes(65536, 1);
    const Bytes frame = frame_of(text);
    Result<BlockOutcome> good = verified(lanes, outcome_of(text, frame));
    ASSERT_TRUE(good) << good.error().message;
    // The CRC covers the payload as stored, which is the compressed frame and not the text it
    // decodes to.
    EXPECT_EQ(good->payload_crc, crc32c(frame));
    EXPECT_EQ(good->frame, frame);

    const Bytes raw = random_bytes(100'000, 2);
    // Without a frame the block itself is the payload, so there is nothing to decode and the CRC
    // is taken over the raw bytes.
    Result<BlockOutcome> stored_raw = verified(lanes, outcome_of(raw, {}));
    ASSERT_TRUE(stored_raw);
    EXPECT_EQ(stored_raw->payload_crc, crc32c(raw));

    struct Case {
        const char* name;
        Bytes frame;
        const char* message;
    };
    // One changed bit at byte 100 gives a frame that decodes cleanly to the right length, 65536
    // bytes, so only a comparison of the contents can refuse it. The shorter frame below decodes
    // to 65535 bytes.
    Bytes other = text;
    other[100] ^= 1;
    const Case failures[] = {
        {"frame of other bytes", frame_of(other),
         "Zstandard frame does not round-trip to its input"},
        {"frame of a shorter block", frame_of(Bytes(text.begin(), text.end() - 1)),
         "Zstandard frame does not round-trip to its input"},
        {"not a frame", Bytes(64, 0x5A), "unable to decode a freshly compressed block"},
    };
    // The same lanes serve every case in turn, so a failed proof must not end the lane that found
    // it.
    for (const Case& c : failures) {
        Result<BlockOutcome> r = verified(lanes, outcome_of(text, c.frame));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, WriterErrorKind::Integrity) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
    }

    // The token is set before these lanes exist, and the frame is a good one. Cancellation still
    // has to deliver an error, since the submitter waits for an answer; stopping, in contrast,
    // delivers nothing.
    options.cancel->set();
    VerificationLanes cancelled(options, stop);
    Result<BlockOutcome> r = verified(cancelled, outcome_of(text, frame));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, WriterErrorKind::Cancelled);
}

TEST(VerificationLanes, StoppingDropsQueuedJobs) {
    WriterOptions options;
    // The flag is already set when the lanes start, so none of the eight jobs may be carried
    // through to its delivery.
    std::atomic<bool> stop{true};
    VerificationLanes lanes(options, stop);
    std::atomic<int> deliveries{0};
    for (int i = 0; i < 8; ++i) {
        lanes.submit(outcome_of(text_bytes(4096, i), {}),
                     [&deliveries](Result<BlockOutcome>) { deliveries += 1; });
    }
    // The count is read only after stop() has returned. `deliveries` is declared after `lanes` and
    // so is destroyed before it, which means no callback may run later than this call.
    lanes.stop();
    EXPECT_EQ(deliveries.load(), 0);
    EXPECT_EQ(testing::settled_threads_named("tq-verify-", 0), 0);
}

}  // namespace
}  // namespace ordwick
