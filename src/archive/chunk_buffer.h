// Reusable chunk buffers that streaming hands to the hasher and the compression
// workers instead of copying: a buffer goes back to its pool when the last
// holder lets go of it, and a held chunk is a view that keeps its buffer alive.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace ordwick {

// Keeps the buffer that a chunk's bytes live in alive; empty when the bytes
// belong to someone who outlives every use of them.
using ChunkHold = std::shared_ptr<const void>;

// A chunk's bytes and what keeps them alive: a shared buffer, or a copy of its
// own. Moving it keeps the view valid.
class HeldChunk {
  public:
    HeldChunk() = default;
    HeldChunk(ByteSpan bytes, ChunkHold hold) : view_(bytes), hold_(std::move(hold)) {}
    // A copy of `bytes` that the chunk owns; ResourceLimit `message` when the
    // copy cannot be reserved.
    static Result<HeldChunk> copy_of(ByteSpan bytes, const char* message);

    ByteSpan bytes() const { return view_; }

  private:
    ByteSpan view_;
    ChunkHold hold_;
    Bytes own_;
};

// Buffers of one size, handed out from a free list and returned to it when
// their last holder drops them, from any thread. The list only holds what was
// handed out before, so it never grows beyond the most buffers live at once.
class ChunkBufferPool {
  public:
    explicit ChunkBufferPool(size_t buffer_bytes);

    size_t buffer_bytes() const { return shared_->buffer_bytes; }
    // A buffer of `buffer_bytes` (contents unspecified) from the free list, or a
    // new one; ResourceLimit `message` when a new one cannot be reserved.
    Result<std::shared_ptr<Bytes>> take(const char* message);
    // Buffers made so far: the most that were live at once.
    size_t made() const;

  private:
    struct Shared {
        size_t buffer_bytes = 0;
        std::mutex mutex;
        std::vector<std::unique_ptr<Bytes>> free;
        size_t made = 0;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace ordwick
