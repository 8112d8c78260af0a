// File streaming's view of the write's block store: chunks go through
// store_chunk, the first-chunk test through the writing thread's compressor.
#pragma once

#include "archive/block_compression.h"
#include "archive/block_store.h"
#include "archive/file_streaming.h"

namespace ordwick {

class BlockChunkStore final : public ChunkStore {
  public:
    BlockChunkStore(BlockStore& store, WriterMemory& memory, const WriterOptions& options,
                    WriteStatistics& statistics)
        : store_(store), memory_(memory), options_(options), statistics_(statistics) {}

    Result<StoredChunk> store_chunk(ByteSpan chunk, const ChunkHold& hold,
                                    std::span<const uint32_t> granules) override {
        StoredBlock stored = OW_TRY(
            ordwick::store_chunk(store_, chunk, memory_, options_, statistics_, hold, granules));
        return StoredChunk{stored.block_id, stored.reused};
    }
    Result<size_t> first_chunk_frame_size(ByteSpan chunk) override {
        BoundedCompressor* compressor = OW_TRY(store_.bounded_compressor(options_, memory_));
        return compress_bounded_frame(*compressor, chunk, options_, statistics_);
    }
    // While workers compress the blocks, the writing thread's compressor serves
    // the first-chunk tests alone, so the reader may make them once it exists.
    ReaderProbe first_chunk_probe_for_reader() override {
        if (store_.pool_workers() == 0)
            return {};
        BlockStore& store = store_;
        const WriterOptions& options = options_;
        FirstChunkProbe probe = [&store, &options](ByteSpan chunk, WriteStatistics& statistics) {
            return compress_bounded_frame(*store.made_bounded_compressor(), chunk, options,
                                          statistics);
        };
        return ReaderProbe{std::move(probe), store_.made_bounded_compressor() != nullptr};
    }
    bool compresses_in_background() const override { return store_.pool_workers() > 0; }
    // Inline compression makes the compressor at the first new block; with
    // workers only a first-chunk test does.
    uint64_t compressor_charge_ahead(bool first_chunk_tests) const override {
        if (!options_.compress || store_.made_bounded_compressor() != nullptr ||
            (store_.pool_workers() > 0 && !first_chunk_tests))
            return 0;
        return bounded_compressor_charge(options_);
    }

  private:
    BlockStore& store_;
    WriterMemory& memory_;
    const WriterOptions& options_;
    WriteStatistics& statistics_;
};

}  // namespace ordwick
