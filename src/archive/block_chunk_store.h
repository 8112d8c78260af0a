// File streaming's view of the write's block store: chunks go through
// store_chunk, the first-chunk test through the writing thread's compressor.
// `after_store`, when given, runs after every stored chunk (the write driver
// paces its write-back with it).
#pragma once

#include "archive/block_compression.h"
#include "archive/block_store.h"
#include "archive/file_streaming.h"

#include <functional>

namespace ordwick {

class BlockChunkStore final : public ChunkStore {
  public:
    BlockChunkStore(BlockStore& store, WriterMemory& memory, const WriterOptions& options,
                    WriteStatistics& statistics, std::function<void()> after_store = {})
        : store_(store),
          memory_(memory),
          options_(options),
          statistics_(statistics),
          after_store_(std::move(after_store)) {}

    Result<StoredChunk> store_chunk(ByteSpan chunk, const ChunkHold& hold) override {
        StoredBlock stored =
            OW_TRY(ordwick::store_chunk(store_, chunk, memory_, options_, statistics_, hold));
        if (after_store_)
            after_store_();
        return StoredChunk{stored.block_id, stored.reused};
    }
    Result<size_t> first_chunk_frame_size(ByteSpan chunk) override {
        BoundedCompressor* compressor = OW_TRY(store_.bounded_compressor(options_, memory_));
        return compress_bounded_frame(*compressor, chunk, options_, statistics_);
    }

  private:
    BlockStore& store_;
    WriterMemory& memory_;
    const WriterOptions& options_;
    WriteStatistics& statistics_;
    std::function<void()> after_store_;
};

}  // namespace ordwick
