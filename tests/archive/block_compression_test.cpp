// Block compression: savings rules, the probe, both compressors, the frame
// parameters, the round trip, and the fixed workspace at the highest level.
#define ZSTD_STATIC_LINKING_ONLY
#include "archive/block_compression.h"

#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "block_store_fixture.h"

namespace ordwick {
namespace {

using testing::error;
using testing::random_bytes;
using testing::text_bytes;

// Exercises compression at three levels: the plain savings and window rules, the bounded
// compressor, and the job a pool worker runs. The required savings, min_gain_bp, are in basis
// points of the block, so 2500 asks for a quarter: 65536 bytes must shrink to 49152 or less, and
// at 0 the frame must still be at least one byte smaller. A raw decision shows as a length equal
// to the block's from the bounded compressor, but as an empty frame from the worker job. Several
// tests use one context for many blocks, which also shows that nothing carries over from one block
// to the next.
TEST(BlockCompression, FinalSavingsRule) {
    struct Case {
        uint64_t n, m;
        uint32_t g;
        bool used;
    } cases[] = {
        {65536, 49152, 2500, true}, {65536, 49153, 2500, false}, {65536, 65536, 0, false},
        {65536, 65535, 0, true},    {65536, 70000, 0, false},    {100, 50, 5000, true},
        {100, 51, 5000, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(frame_saves_enough(c.n, c.m, c.g), c.used) << c.n << " " << c.m;
}

// The window log is the base-2 logarithm of the chunk size, so the window spans exactly one chunk:
// 2^18 is 262144.
TEST(BlockCompression, WindowLogOfEveryChunkSize) {
    EXPECT_EQ(chunk_window_log(65536), 16);
    EXPECT_EQ(chunk_window_log(262144), 18);
    EXPECT_EQ(chunk_window_log(1048576), 20);
}

TEST(BlockCompression, WorkerErrorNamesTheLibraryError) {
    // A plain size is no error and passes through unchanged.
    EXPECT_EQ(zstd_worker_error(42).value(), 42u);
    // zstd returns an error as its negated code in a size_t, which puts errors at the very top of
    // the range.
    auto e = zstd_worker_error(static_cast<size_t>(-ZSTD_error_dstSize_tooSmall));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), error(WriterErrorKind::ResourceLimit,
                               std::string("bounded Zstandard worker failed: ") +
                                   ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall)));
}

// The returned length tells whether the probe ran: a probe that chose raw
// returns the block's own length, a full compression the frame's.
TEST(BlockCompression, ProbeDecisionsOnTheBoundedCompressor) {
    struct Case {
        const char* name;
        Bytes block;
        uint16_t min_gain_bp;
        bool probe_chose_raw;
    } cases[] = {
        {"random below 16 KiB is never probed", random_bytes(16383, 1), 2500, false},
        {"random 16 KiB is probed", random_bytes(16384, 2), 2500, true},
        {"random 256 KiB is probed", random_bytes(262144, 3), 2500, true},
        {"no savings required: no probe", random_bytes(262144, 4), 0, false},
        {"text passes the probe", text_bytes(262144, 5), 2500, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriterOptions options;
        options.min_gain_bp = c.min_gain_bp;
        WriterMemory memory = WriterMemory::for_options(options);
        // Fresh for each case, since a peak left by an earlier case would break the check for 0
        // below.
        WriteStatistics stats;
        BoundedCompressor compressor = new_bounded_compressor(options, memory).value();
        size_t length = compress_bounded_frame(compressor, c.block, options, stats).value();
        if (c.probe_chose_raw) {
            EXPECT_EQ(length, c.block.size());
            // The raw decision comes before the full compression that would record a context size.
            EXPECT_EQ(stats.peak_context_bytes, 0u);
        } else {
            // Not "less than": random data does not shrink, so its full frame is longer than the
            // block. The bounded compressor returns that length as it is and leaves the final
            // savings rule to its caller.
            EXPECT_NE(length, c.block.size());
            EXPECT_GT(stats.peak_context_bytes, 0u);
        }
    }
}

// A 16 KiB block is sampled at 0, 6144 and 12288. With min_gain_bp 2000 the
// samples need 1229 bytes of savings, the level -5 trial 1639: a run of 1450
// zero bytes in random data passes the probe only where a sample sees it.
TEST(BlockCompression, ProbeSamplesAtStartMiddleAndEnd) {
    struct Case {
        // Runs at 4096 and 10240 end at 5546 and 11690, before the samples at 6144 and 12288
        // begin, so they fall into the gaps.
        size_t zeros_at;
        bool probe_chose_raw;
    } cases[] = {{0, false}, {6144, false}, {12288, false}, {4096, true}, {10240, true}};
    WriterOptions options;
    options.min_gain_bp = 2000;
    WriterMemory memory = WriterMemory::for_options(options);
    WriteStatistics stats;
    BoundedCompressor compressor = new_bounded_compressor(options, memory).value();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zeros_at);
        // The seed depends on the offset, so every case has its own random data but repeats from
        // run to run.
        Bytes block = random_bytes(16384, 20 + c.zeros_at);
        // 1450 lies between the two bounds: enough for the 1229 bytes asked of the samples, too
        // little for the 1639 asked of the trial.
        std::fill_n(block.begin() + c.zeros_at, 1450, 0);
        size_t length = compress_bounded_frame(compressor, block, options, stats).value();
        EXPECT_EQ(length == block.size(), c.probe_chose_raw) << length;
    }
}

TEST(BlockCompression, LevelIsRestoredAfterTheProbe) {
    WriterOptions options;
    WriterMemory memory = WriterMemory::for_options(options);
    WriteStatistics stats;
    Bytes text = text_bytes(262144, 9);
    // This compressor sees only the text, so its frame is the reference for the one used twice.
    BoundedCompressor fresh = new_bounded_compressor(options, memory).value();
    size_t expected = compress_bounded_frame(fresh, text, options, stats).value();
    // frame() gives a view into the compressor, so the bytes are copied out to be compared later.
    Bytes expected_frame(fresh.frame(expected).begin(), fresh.frame(expected).end());

    BoundedCompressor reused = new_bounded_compressor(options, memory).value();
    // Random data of this size is probed and found raw, which leaves the context just after a
    // trial at another level.
    EXPECT_EQ(compress_bounded_frame(reused, random_bytes(262144, 10), options, stats).value(),
              262144u);
    size_t length = compress_bounded_frame(reused, text, options, stats).value();
    // Compares whole frames, not just lengths: a leftover probe level would yield different bytes
    // that still decode correctly.
    EXPECT_EQ(Bytes(reused.frame(length).begin(), reused.frame(length).end()), expected_frame);

    // The same on a worker context: the frame after a raw decision equals a fresh one.
    FixedWorkerContext a = FixedWorkerContext::create(options).value();
    FixedWorkerContext b = FixedWorkerContext::create(options).value();
    RoundTripState rt;
    // Only context a goes through the raw decision; b stays fresh as the reference.
    EXPECT_TRUE(compress_block_job(a, random_bytes(262144, 11), options, rt).value().frame.empty());
    EXPECT_EQ(compress_block_job(a, text, options, rt).value().frame,
              compress_block_job(b, text, options, rt)->frame);
}

TEST(BlockCompression, BoundedCompressorIsChargedFirst) {
    WriterOptions options;
    // One byte less than the frame buffer and the context need together.
    WriterMemory memory{0, 0, zstd_compress_bound(options.chunk_size) + kBoundedContextCharge - 1};
    auto r = new_bounded_compressor(options, memory);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              error(WriterErrorKind::ResourceLimit,
                    "writer memory estimate exceeds configured limit while accounting bounded "
                    "Zstandard context and frame buffer"));
    WriterMemory enough = WriterMemory::for_options(options);
    // The compressor is gone at the end of this statement, yet its charge stays in the account, as
    // the next check shows.
    ASSERT_TRUE(new_bounded_compressor(options, enough));
    EXPECT_EQ(enough.current, zstd_compress_bound(options.chunk_size) + kBoundedContextCharge);
}

// Every frame: content size present, no checksum, no dictionary, window at
// most the chunk size.
void expect_block_frame(ByteSpan frame, size_t logical_size, uint32_t chunk_size) {
    ZSTD_frameHeader header;
    // 0 means the header was read in full; a positive value would ask for more input or be an
    // error code. A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
    EXPECT_EQ(header.frameType, ZSTD_frame);
    EXPECT_EQ(header.frameContentSize, logical_size);
    EXPECT_EQ(header.checksumFlag, 0u);
    EXPECT_EQ(header.dictID, 0u);
    EXPECT_LE(header.windowSize, chunk_size);
    EXPECT_LE(header.windowSize, uint64_t{1} << kBlockWindowLogLimit);
    // The frame fills its span exactly, with no bytes after it.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
}

TEST(BlockCompression, WorkerJobOutcomes) {
    WriterOptions options;
    FixedWorkerContext context = FixedWorkerContext::create(options).value();
    RoundTripState rt;
    Bytes text = text_bytes(200'000, 12);
    BlockOutcome outcome = compress_block_job(context, text, options, rt).value();
    ASSERT_FALSE(outcome.frame.empty());
    // The frame keeps no spare capacity, so its memory use is its stored size.
    EXPECT_EQ(outcome.frame.size(), outcome.frame.capacity());
    // A worker reports its whole fixed workspace, whatever the block needed of it.
    EXPECT_EQ(outcome.context_size, kFixedWorkspaceBytes);
    // The round-trip check made the decoder on its first use; the untouched state below shows the
    // opposite case.
    EXPECT_TRUE(rt.decoder.created());
    expect_block_frame(outcome.frame, text.size(), options.chunk_size);
    Bytes decoded(text.size());
    EXPECT_EQ(
        ZSTD_decompress(decoded.data(), decoded.size(), outcome.frame.data(), outcome.frame.size()),
        text.size());
    EXPECT_EQ(decoded, text);

    // Random bytes go raw whatever the savings asked for.
    options.min_gain_bp = 0;
    EXPECT_TRUE(
        compress_block_job(context, random_bytes(100'000, 13), options, rt).value().frame.empty());

    // Without verification no decoder is ever made.
    options.verify = 0;
    // A new state is needed here, because rt already owns a decoder from the first job.
    RoundTripState untouched;
    EXPECT_FALSE(compress_block_job(context, text, options, untouched).value().frame.empty());
    EXPECT_FALSE(untouched.decoder.created());

    // Comes last, since later jobs with these options would be refused.
    options.cancel->set();
    EXPECT_EQ(compress_block_job(context, text, options, rt).error(),
              error(WriterErrorKind::Cancelled, "archive write cancelled"));
}

TEST(BlockCompression, RoundTripFailures) {
    WriterOptions options;
    FixedWorkerContext context = FixedWorkerContext::create(options).value();
    RoundTripState rt;
    Bytes text = text_bytes(100'000, 14);
    Bytes frame = compress_block_job(context, text, options, rt).value().frame;
    // The untouched pair passes first, so the failures below come from what each case changes.
    ASSERT_TRUE(verify_frame_round_trip(frame, text, rt));

    Bytes other = text;
    // One flipped bit in the expected block: the frame still decodes, and only the comparison of
    // bytes can notice.
    other[5000] ^= 1;
    Bytes longer = text;
    // Despite its name this block is one byte shorter than the input; it is the frame that decodes
    // to one byte too many for it.
    longer.pop_back();
    Bytes corrupt = frame;
    corrupt[corrupt.size() / 2] ^= 0xFF;
    corrupt[corrupt.size() / 2 + 1] ^= 0xFF;
    struct Case {
        const char* name;
        ByteSpan frame;
        ByteSpan block;
        const char* message;
    } cases[] = {
        {"other bytes", frame, other, "Zstandard frame does not round-trip to its input"},
        {"decodes to more than the block", frame, longer,
         "unable to decode a freshly compressed block"},
        {"not a frame", text, text, "unable to decode a freshly compressed block"},
        {"truncated", ByteSpan(frame).first(frame.size() - 3), text,
         "unable to decode a freshly compressed block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = verify_frame_round_trip(c.frame, c.block, rt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), error(WriterErrorKind::Integrity, c.message));
    }
}

// The highest level that option validation accepts is 13; the fixed 32 MiB
// workspace holds it at every chunk size, for full blocks of hard data.
TEST(BlockCompression, FixedWorkspaceHoldsTheHighestAcceptedLevel) {
    WriterOptions options;
    options.zstd_level = 14;
    // The level just above the limit must be refused, or the workspace check below would not cover
    // the highest level.
    EXPECT_FALSE(validate_writer_options(options));
    options.zstd_level = 13;
    ASSERT_TRUE(validate_writer_options(options));
    // Turns the probe off, so the half-random blocks reach the full compressor at level 13 and any
    // saving keeps the frame.
    options.min_gain_bp = 0;
    for (uint32_t chunk : {65536u, 131072u, 262144u, 524288u, 1048576u}) {
        SCOPED_TRACE(chunk);
        options.chunk_size = chunk;
        // Text with a random half: both the match finder and the entropy stages work.
        Bytes block = text_bytes(chunk, chunk);
        Bytes noise = random_bytes(chunk / 2, chunk + 1);
        // The noise covers the middle half, from a quarter to three quarters of the chunk, with
        // text on both sides.
        std::copy(noise.begin(), noise.end(), block.begin() + chunk / 4);
        // Made anew for each chunk size, as the context is created from the options.
        FixedWorkerContext context = FixedWorkerContext::create(options).value();
        RoundTripState rt;
        auto outcome = compress_block_job(context, block, options, rt);
        // A workspace too small for level 13 would show up here as an error from the job.
        ASSERT_TRUE(outcome) << outcome.error().message;
        ASSERT_FALSE(outcome->frame.empty());
        expect_block_frame(outcome->frame, block.size(), chunk);

        // The library's own estimate for these parameters and a pledged size of
        // a whole chunk (every block pledges its size) fits as well.
        ZSTD_CCtx_params* params = ZSTD_createCCtxParams();
        ZSTD_CCtxParams_setParameter(params, ZSTD_c_compressionLevel, 13);
        // Set after the level, to replace the window the level would choose by the one used for
        // blocks.
        ZSTD_CCtxParams_setParameter(params, ZSTD_c_windowLog, chunk_window_log(chunk));
        ZSTD_CCtxParams_setParameter(params, ZSTD_c_srcSizeHint, static_cast<int>(chunk));
        size_t estimate = ZSTD_estimateCCtxSize_usingCCtxParams(params);
        ZSTD_freeCCtxParams(params);
        EXPECT_FALSE(ZSTD_isError(estimate));
        EXPECT_LE(estimate, kFixedWorkspaceBytes);
    }
}

}  // namespace
}  // namespace ordwick
