// Block compression rules on a pool worker's fixed context or on the writing
// thread's bounded compressor, and the round trip of fresh frames.
#define ZSTD_STATIC_LINKING_ONLY
#include "archive/block_compression.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <type_traits>

namespace ordwick {

namespace {

// Decides whether a block is worth storing as one Zstandard frame and produces that frame. A pool
// worker enters through compress_block_job with its fixed context, the writing thread through
// compress_bounded_frame with its heap context; both run savings_probe, then a full compression
// through compress_into, whose output lands in the compressor's own frame buffer.
// frame_saves_enough has the last word: the worker path applies it here, the bounded path leaves
// it to its caller. A frame buffer is overwritten by the next compression, so a frame must be
// copied or written out first.
constexpr int kProbeSampleLevel = 1;
constexpr int kProbeTrialLevel = -5;

// How a compressor reports a failing library call: the fixed worker context as
// a ResourceLimit naming the worker, the bounded compressor as Io.
enum class Flavour { Worker, Bounded };

// The library's text for a context it could not allocate.
const char* allocation_failure_text() {
    return ZSTD_getErrorString(ZSTD_error_memory_allocation);
}

// Zstandard returns sizes and errors in the same size_t, so a code is usable as a length only
// after this test.
Result<size_t> library_result(Flavour flavour, size_t code) {
    if (!ZSTD_isError(code))
        return code;
    if (flavour == Flavour::Worker)
        return zstd_worker_error(code);
    return fail(WriterErrorKind::Io, ZSTD_getErrorName(code));
}

Status set_parameter(Flavour flavour, ZSTD_CCtx* context, ZSTD_cParameter parameter, int value) {
    OW_TRY(library_result(flavour, ZSTD_CCtx_setParameter(context, parameter, value)));
    return {};
}

// The five parameters of every block frame, in their fixed order.
Status set_block_parameters(Flavour flavour, ZSTD_CCtx* context, const WriterOptions& options) {
    // Zstandard keeps parameters on a context from one frame to the next, so these are set once
    // when a compressor is made. compress_into later changes just the level; the window log set
    // here therefore also holds for the probe's passes.
    OW_TRY(set_parameter(flavour, context, ZSTD_c_compressionLevel, options.zstd_level));
    OW_TRY(set_parameter(flavour, context, ZSTD_c_windowLog, chunk_window_log(options.chunk_size)));
    OW_TRY(set_parameter(flavour, context, ZSTD_c_contentSizeFlag, 1));
    OW_TRY(set_parameter(flavour, context, ZSTD_c_checksumFlag, 0));
    OW_TRY(set_parameter(flavour, context, ZSTD_c_dictIDFlag, 0));
    return {};
}

// The output goes to `frame`, which holds the compression bound of `chunk_size` bytes. Even
// incompressible input fits as long as `bytes` is no longer than one chunk; a longer input can
// fail for lack of room.
Result<size_t> compress_into(Flavour flavour, ZSTD_CCtx* context, MutableByteSpan frame, int level,
                             ByteSpan bytes) {
    OW_TRY(set_parameter(flavour, context, ZSTD_c_compressionLevel, level));
    // Pledging the exact size lets the library record it in the frame header and refuse an input
    // of another length.
    OW_TRY(library_result(flavour, ZSTD_CCtx_setPledgedSrcSize(context, bytes.size())));
    return library_result(
        flavour, ZSTD_compress2(context, frame.data(), frame.size(), bytes.data(), bytes.size()));
}

// Compress means no more than that the full compression is worth trying: frame_saves_enough can
// still turn its frame down.
enum class ProbeVerdict { Compress, Raw };

// The savings probe: three 4 KiB samples at level 1 need to show half of the
// required saving; failing that, one level -5 pass over the whole block needs
// to show half of it. Leaves the context at `zstd_level`.
template <typename Compressor>
Result<ProbeVerdict> savings_probe(Compressor& compressor, ByteSpan block,
                                   const WriterOptions& options) {
    const uint64_t n = block.size();
    const uint64_t g = options.min_gain_bp;
    // With a required gain of 0 both comparisons below would ask for a number under 0, so the
    // probe could never answer Raw and its passes would be wasted.
    if (n < kProbeMinimumBlock || g == 0)
        return ProbeVerdict::Compress;
    // Start, middle and end of the block. At the minimum of 16384 bytes the offsets are 0, 6144
    // and 12288, so the samples do not overlap and the last one ends exactly at the block's end.
    const size_t offsets[3] = {0, n / 2 - kProbeSampleBytes / 2, n - kProbeSampleBytes};
    uint64_t sampled = 0;
    for (size_t offset : offsets) {
        sampled += OW_TRY(compress_with_level(compressor, kProbeSampleLevel,
                                              block.subspan(offset, kProbeSampleBytes)));
    }
    constexpr uint64_t kSampled = 3 * kProbeSampleBytes;
    // Frame overhead can make the samples grow; the test keeps the unsigned subtraction from
    // wrapping round to a huge saving.
    uint64_t sample_savings = sampled > kSampled ? 0 : kSampled - sampled;
    ProbeVerdict verdict = ProbeVerdict::Compress;
    // The factor is 20'000 instead of 10'000 because half the required saving is enough. With g =
    // 500 (5 %) and 12288 sampled bytes the samples must save 308 bytes: 307 * 20'000 is below 500
    // * 12288 = 6'144'000, 308 * 20'000 is not.
    if (sample_savings * 20'000 < g * kSampled) {
        // Poor samples alone do not condemn a block, since its compressible part may lie between
        // them. This pass sees all of it: a 65536-byte block at g = 500 has to save 1639 bytes to
        // go on to full compression.
        uint64_t trial = OW_TRY(compress_with_level(compressor, kProbeTrialLevel, block));
        uint64_t trial_savings = trial > n ? 0 : n - trial;
        if (trial_savings * 20'000 < n * g)
            verdict = ProbeVerdict::Raw;
    }
    // The template knows its compressor only by type, so the type selects which kind of error a
    // failure is reported as.
    OW_TRY(set_parameter(
        std::is_same_v<Compressor, FixedWorkerContext> ? Flavour::Worker : Flavour::Bounded,
        compressor.context(), ZSTD_c_compressionLevel, options.zstd_level));
    return verdict;
}

}  // namespace

uint64_t zstd_compress_bound(uint64_t size) {
    return ZSTD_compressBound(size);
}

// Counts up while the next power of two still fits: 65536 gives 16, and 100000 gives 16 as well,
// because 2^17 is larger. The 64-bit shift keeps the comparison right for the largest 32-bit
// sizes.
int chunk_window_log(uint32_t chunk_size) {
    int log = 0;
    while ((uint64_t{1} << (log + 1)) <= chunk_size)
        ++log;
    return log;
}

// The first test also guards the unsigned subtraction in the second. A 65536-byte block at 500
// basis points must save 3277 bytes, so a frame of 62259 is taken and one of 62260 is not. At 0
// basis points a frame still has to be at least one byte shorter.
bool frame_saves_enough(uint64_t block_size, uint64_t frame_size, uint32_t min_gain_bp) {
    return frame_size < block_size &&
           (block_size - frame_size) * 10'000 >= block_size * min_gain_bp;
}

Result<size_t> zstd_worker_error(size_t code) {
    if (!ZSTD_isError(code))
        return code;
    return fail(WriterErrorKind::ResourceLimit,
                std::string("bounded Zstandard worker failed: ") + ZSTD_getErrorName(code));
}

// ---- decoder and round trip -----------------------------------------------

void ZstdDecoder::Free::operator()(ZSTD_DCtx_s* context) const {
    ZSTD_freeDCtx(context);
}

Status ZstdDecoder::ensure() {
    if (context_)
        return {};
    // The context stays local until its window limit is set, so `context_` never holds a
    // half-configured decoder and a failure here frees it.
    std::unique_ptr<ZSTD_DCtx_s, Free> context(ZSTD_createDCtx());
    if (!context) {
        return fail(WriterErrorKind::Io, allocation_failure_text());
    }
    size_t rc = ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, kBlockWindowLogLimit);
    if (ZSTD_isError(rc))
        return fail(WriterErrorKind::Io, ZSTD_getErrorName(rc));
    context_ = std::move(context);
    return {};
}

// ensure() must have succeeded before. A frame that decodes to more than `out` holds yields an
// error code, to be tested with is_error before the result is used as a length.
size_t ZstdDecoder::decompress(ByteSpan frame, MutableByteSpan out) {
    return ZSTD_decompressDCtx(context_.get(), out.data(), out.size(), frame.data(), frame.size());
}

bool ZstdDecoder::is_error(size_t code) {
    return ZSTD_isError(code);
}

Status verify_frame_round_trip(ByteSpan frame, ByteSpan block, RoundTripState& state) {
    OW_TRY(state.decoder.ensure());
    try {
        state.buffer.resize(block.size());
    } catch (const std::bad_alloc&) {
        return fail(WriterErrorKind::ResourceLimit, "unable to reserve frame verification buffer");
    }
    size_t decoded = state.decoder.decompress(frame, state.buffer);
    if (ZSTD_isError(decoded)) {
        return fail(WriterErrorKind::Integrity, "unable to decode a freshly compressed block");
    }
    // The length is compared first because the reused buffer may still hold bytes of an earlier
    // block behind a short decode.
    if (decoded != block.size() || !std::ranges::equal(ByteSpan(state.buffer), block)) {
        return fail(WriterErrorKind::Integrity, "Zstandard frame does not round-trip to its input");
    }
    return {};
}

// ---- fixed worker context -------------------------------------------------

void FixedWorkerContext::Free::operator()(uint64_t* words) const {
    std::free(words);
}

Result<FixedWorkerContext> FixedWorkerContext::create(const WriterOptions& options) {
    FixedWorkerContext fixed;
    // calloc hands out zeroed memory without touching pages it maps fresh.
    fixed.workspace_.reset(
        static_cast<uint64_t*>(std::calloc(kFixedWorkspaceWords, sizeof(uint64_t))));
    if (!fixed.workspace_)
        return fail(WriterErrorKind::ResourceLimit, "unable to reserve fixed Zstandard workspace");
    try {
        fixed.frame_.resize(zstd_compress_bound(options.chunk_size));
    } catch (const std::bad_alloc&) {
        return fail(WriterErrorKind::ResourceLimit, "unable to reserve worker frame");
    }
    // The static context lives inside the workspace and is never freed on its own; releasing the
    // workspace ends it. Moving the object hands over the same heap block, so `context_` stays
    // valid. The library returns null when the workspace is too small or misaligned.
    fixed.context_ = ZSTD_initStaticCCtx(fixed.workspace_.get(), kFixedWorkspaceBytes);
    if (!fixed.context_) {
        return fail(WriterErrorKind::ResourceLimit,
                    "unable to initialize fixed Zstandard workspace");
    }
    OW_TRY(set_block_parameters(Flavour::Worker, fixed.context_, options));
    return fixed;
}

uint64_t FixedWorkerContext::context_size() const {
    return ZSTD_sizeof_CCtx(context_);
}

Result<size_t> compress_with_level(FixedWorkerContext& compressor, int level, ByteSpan bytes) {
    return compress_into(Flavour::Worker, compressor.context(), compressor.frame_buffer(), level,
                         bytes);
}

// ---- bounded compressor ---------------------------------------------------

void BoundedCompressor::Free::operator()(ZSTD_CCtx_s* context) const {
    ZSTD_freeCCtx(context);
}

uint64_t BoundedCompressor::context_size() const {
    return ZSTD_sizeof_CCtx(context_.get());
}

uint64_t bounded_compressor_charge(const WriterOptions& options) {
    return zstd_compress_bound(options.chunk_size) + kBoundedContextCharge;
}

Result<BoundedCompressor> new_bounded_compressor(const WriterOptions& options,
                                                 WriterMemory& memory) {
    const uint64_t bound = zstd_compress_bound(options.chunk_size);
    // The charge comes before either allocation, so a write over its memory limit fails without
    // having taken the memory.
    OW_TRY(charge_writer_memory(memory, bounded_compressor_charge(options),
                                "bounded Zstandard context and frame buffer"));
    BoundedCompressor compressor;
    compressor.context_.reset(ZSTD_createCCtx());
    if (!compressor.context_) {
        return fail(WriterErrorKind::Io, allocation_failure_text());
    }
    OW_TRY(set_block_parameters(Flavour::Bounded, compressor.context(), options));
    try {
        compressor.frame_.resize(bound);
    } catch (const std::bad_alloc&) {
        return fail(WriterErrorKind::ResourceLimit,
                    "unable to reserve bounded Zstandard frame buffer");
    }
    return compressor;
}

Result<size_t> compress_with_level(BoundedCompressor& compressor, int level, ByteSpan bytes) {
    return compress_into(Flavour::Bounded, compressor.context(), compressor.frame_buffer(), level,
                         bytes);
}

// ---- the two block paths --------------------------------------------------

Result<BlockOutcome> compress_block_job(FixedWorkerContext& context, ByteSpan block,
                                        const WriterOptions& options, RoundTripState& round_trip,
                                        bool round_trip_here) {
    OW_TRY(check_write_cancelled(options));
    Stopwatch timer;
    BlockOutcome outcome;
    ProbeVerdict verdict = OW_TRY(savings_probe(context, block, options));
    // The outcome leaves with an empty frame, which is the sign for a raw block.
    if (verdict == ProbeVerdict::Raw) {
        outcome.compression_time = timer.elapsed();
        outcome.context_size = context.context_size();
        OW_TRY(check_write_cancelled(options));
        return outcome;
    }
    size_t length = OW_TRY(compress_with_level(context, options.zstd_level, block));
    if (length > context.frame_buffer().size()) {
        return fail(WriterErrorKind::Integrity, "worker output exceeds frame capacity");
    }
    // The time covers the probe and the full compression, but not the copy or the round trip that
    // follow.
    outcome.compression_time = timer.elapsed();
    outcome.context_size = context.context_size();
    OW_TRY(check_write_cancelled(options));
    if (frame_saves_enough(block.size(), length, options.min_gain_bp)) {
        try {
            // The frame is copied because the worker's next job overwrites the buffer. The round
            // trip below then checks this copy, the bytes that are handed on.
            outcome.frame.assign(context.frame_buffer().begin(),
                                 context.frame_buffer().begin() + length);
        } catch (const std::bad_alloc&) {
            return fail(WriterErrorKind::ResourceLimit, "unable to reserve pending frame");
        }
        if (options.verify && round_trip_here)
            OW_TRY(verify_frame_round_trip(outcome.frame, block, round_trip));
    }
    OW_TRY(check_write_cancelled(options));
    return outcome;
}

Result<size_t> compress_bounded_frame(BoundedCompressor& compressor, ByteSpan block,
                                      const WriterOptions& options, WriteStatistics& statistics) {
    OW_TRY(check_write_cancelled(options));
    Stopwatch timer;
    ProbeVerdict verdict = OW_TRY(savings_probe(compressor, block, options));
    if (verdict == ProbeVerdict::Raw) {
        timer.add_to(statistics.compression_time);
        // The block's own length stands for the raw verdict: frame_saves_enough requires a shorter
        // frame, so the caller rejects it without a separate flag and never reads the frame
        // buffer.
        return block.size();
    }
    size_t length = OW_TRY(compress_with_level(compressor, options.zstd_level, block));
    timer.add_to(statistics.compression_time);
    statistics.raise_peak_context(compressor.context_size());
    OW_TRY(check_write_cancelled(options));
    if (length > compressor.frame_buffer().size()) {
        return fail(WriterErrorKind::Integrity,
                    "Zstandard output length disagrees with its reusable buffer");
    }
    return length;
}

}  // namespace ordwick
