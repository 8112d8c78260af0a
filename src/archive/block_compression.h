// Block compression: the choice between a RAW block and one Zstandard frame by
// the savings probe and the final savings rule, the two compressors that carry
// the rules out (a pool worker's fixed context, the writing thread's bounded
// compressor) and the round-trip check of a fresh frame.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "archive/chunk_buffer.h"
#include "archive/write_statistics.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace ordwick {

// Workspace of a pool worker's static compression context: 32 MiB, held as
// 64-bit words so that it is 8-byte aligned.
inline constexpr size_t kFixedWorkspaceBytes = 33'554'432;
inline constexpr size_t kFixedWorkspaceWords = kFixedWorkspaceBytes / 8;
// Memory charged for the bounded compressor's context beside its frame buffer.
inline constexpr uint64_t kBoundedContextCharge = 33'554'432;
// Every reader decodes archive blocks with this window-log limit (1 MiB).
inline constexpr int kBlockWindowLogLimit = 20;
inline constexpr size_t kProbeMinimumBlock = 16384;
inline constexpr size_t kProbeSampleBytes = 4096;

// The compression library's compressed-size bound for `size` bytes.
uint64_t zstd_compress_bound(uint64_t size);
// log2 of a valid chunk size (16..20): the window log of every block frame.
int chunk_window_log(uint32_t chunk_size);

// The final savings rule: a frame of `frame_size` bytes is stored in place of a
// block of `block_size` bytes only if it is shorter and saves at least
// `min_gain_bp` basis points of the block.
bool frame_saves_enough(uint64_t block_size, uint64_t frame_size, uint32_t min_gain_bp);

// A result code of the compression library as a size, or the ResourceLimit
// error "bounded Zstandard worker failed: " and the library's name for it.
Result<size_t> zstd_worker_error(size_t code);

// A decompression context with the window-log limit of archive blocks, made at
// first use and then reused.
class ZstdDecoder {
  public:
    ZstdDecoder() = default;
    ZstdDecoder(ZstdDecoder&&) noexcept = default;
    ZstdDecoder& operator=(ZstdDecoder&&) noexcept = default;

    bool created() const { return context_ != nullptr; }
    // Makes the context if there is none; failures are Io with the library's text.
    Status ensure();
    // Decodes `frame` into `out`; the decoded length or the library's result code.
    size_t decompress(ByteSpan frame, MutableByteSpan out);
    static bool is_error(size_t code);

  private:
    struct Free {
        void operator()(ZSTD_DCtx_s* context) const;
    };
    std::unique_ptr<ZSTD_DCtx_s, Free> context_;
};

// The decoder slot and reusable buffer of the round-trip check; each pool
// worker has one, the writing thread one for the inline path.
struct RoundTripState {
    ZstdDecoder decoder;
    Bytes buffer;
};

// Proves that `frame` decodes to exactly `block`.
Status verify_frame_round_trip(ByteSpan frame, ByteSpan block, RoundTripState& state);

// A pool worker's compression context, placed on a fixed zeroed 32 MiB
// workspace so that it never allocates, with a frame buffer of the bound of
// `chunk_size` bytes. Made once per worker.
class FixedWorkerContext {
  public:
    // Reserves and zeroes the workspace, reserves the frame buffer, places the
    // static context and sets level, window log, content size 1, checksum 0 and
    // dictionary ID 0 in this order.
    static Result<FixedWorkerContext> create(const WriterOptions& options);

    FixedWorkerContext(FixedWorkerContext&&) noexcept = default;
    FixedWorkerContext& operator=(FixedWorkerContext&&) noexcept = default;

    ZSTD_CCtx_s* context() { return context_; }
    MutableByteSpan frame_buffer() { return frame_; }
    // The context's memory size as the library reports it.
    uint64_t context_size() const;

  private:
    struct Free {
        void operator()(uint64_t* words) const;
    };
    FixedWorkerContext() = default;
    std::unique_ptr<uint64_t, Free> workspace_;
    ZSTD_CCtx_s* context_ = nullptr;  // lives inside the workspace
    Bytes frame_;
};

// The writing thread's compressor: a heap context and a frame buffer of the
// bound of `chunk_size` bytes, made at first need and kept for the write.
class BoundedCompressor {
  public:
    BoundedCompressor(BoundedCompressor&&) noexcept = default;
    BoundedCompressor& operator=(BoundedCompressor&&) noexcept = default;

    ZSTD_CCtx_s* context() { return context_.get(); }
    MutableByteSpan frame_buffer() { return frame_; }
    // The frame of the last full compression: the first `length` bytes.
    ByteSpan frame(size_t length) const { return ByteSpan(frame_.data(), length); }
    uint64_t context_size() const;

  private:
    friend Result<BoundedCompressor> new_bounded_compressor(const WriterOptions&, WriterMemory&);
    struct Free {
        void operator()(ZSTD_CCtx_s* context) const;
    };
    BoundedCompressor() = default;
    std::unique_ptr<ZSTD_CCtx_s, Free> context_;
    Bytes frame_;
};

// What `new_bounded_compressor` charges: the frame buffer (the bound of one
// chunk) and the context.
uint64_t bounded_compressor_charge(const WriterOptions& options);

// Charges the bound plus 32 MiB as "bounded Zstandard context and frame buffer",
// then makes the context (level, window log, content size on, checksum off,
// dictionary ID off) and reserves the frame buffer.
Result<BoundedCompressor> new_bounded_compressor(const WriterOptions& options,
                                                 WriterMemory& memory);

// Sets the level, pledges the size of `bytes` and compresses them into the
// compressor's frame buffer; the compressed length.
Result<size_t> compress_with_level(FixedWorkerContext& compressor, int level, ByteSpan bytes);
Result<size_t> compress_with_level(BoundedCompressor& compressor, int level, ByteSpan bytes);

// The result of one block job.
struct BlockOutcome {
    Bytes frame;      // empty: store the block raw
    HeldChunk input;  // the block's own bytes, handed back for a raw block
    Duration compression_time;
    uint64_t context_size = 0;
    // CRC-32C of the payload to store (the frame, or the input when raw),
    // computed by the worker when the write verifies.
    std::optional<uint32_t> payload_crc;
    // The payload is a stored twin's (see stored_twins.h), not compressed here.
    bool stored_twin = false;
};

// One block on a pool worker: savings probe, full compression, final savings
// rule and, with `verify`, the round trip, unless `round_trip_here` is false
// because the caller proves the frame elsewhere. The outcome's `input` is left
// empty; the pool moves the job's bytes in.
Result<BlockOutcome> compress_block_job(FixedWorkerContext& context, ByteSpan block,
                                        const WriterOptions& options, RoundTripState& round_trip,
                                        bool round_trip_here = true);

// One block on the writing thread: the frame length (the frame is the first
// that many bytes of the compressor's frame buffer), or the block's own length
// when the savings probe chose raw. The caller applies `frame_saves_enough` and
// the round trip. Adds the compression time and raises the peak context size.
Result<size_t> compress_bounded_frame(BoundedCompressor& compressor, ByteSpan block,
                                      const WriterOptions& options, WriteStatistics& statistics);

}  // namespace ordwick
