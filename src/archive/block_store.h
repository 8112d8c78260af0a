// The block store of one write: every chunk of file content becomes a block of
// the Data region, unless a block with the same bytes exists already. New blocks
// go to the ordered compression pool, are compressed on the writing thread, or
// are stored raw.
//
// Use, all on the writing thread:
//   1. The write driver writes the header area through its OutputWriter, then
//      makes the store with `BlockStore::start`, which applies the worker-count
//      rule and starts the compression pool when one is due.
//   2. File streaming calls `store_chunk` for every piece of every file, in
//      streaming order, and appends the returned block id to the file's block
//      references; `reused` tells it to count a deduplicated chunk. For the
//      first-chunk compressibility test it borrows the writing thread's
//      compressor through `bounded_compressor`.
//   3. The write driver calls `finish_block_store`: every pending block is
//      written and the pool's threads are joined; the output position is then the
//      end of the Data region. `blocks()` and `integrity()` feed the block index,
//      the integrity table and read-back verification; `dedup_index_bytes()` the
//      report.
// Any failure ends the write: the store stops its pool at once (every worker is
// joined) and must then only be dropped. Dropping the store at any point also
// stops and joins the pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "archive/block_compression.h"
#include "archive/block_dedup.h"
#include "archive/compression_pool.h"
#include "archive/layout.h"
#include "archive/output_writer.h"
#include "archive/stored_twins.h"
#include "archive/write_statistics.h"
#include "base/error.h"
#include "base/options.h"

namespace ordwick {

struct StoredBlock {
    uint32_t block_id = 0;
    bool reused = false;  // an existing block was returned
};

class BlockStore {
  public:
    // An empty block table, integrity list and dedup index over `writer`, which
    // must outlive the store. Starts the pool under the worker-count rule,
    // charging it to `memory`; an automatic worker count leaves `held_back`
    // bytes of the limit free (see start_block_compression). `job` replaces
    // the workers' block job (tests only). With `twins` (which must outlive
    // the store) and compression on, a new chunk that one of them holds takes
    // its stored payload instead of being compressed.
    static Result<BlockStore> start(OutputWriter& writer, const WriterOptions& options,
                                    WriterMemory& memory, BlockJobFunction job = {},
                                    uint64_t held_back = 0, const StoredTwins* twins = nullptr);

    BlockStore(BlockStore&&) noexcept = default;
    BlockStore& operator=(BlockStore&&) noexcept = default;

    // One record per block id, in id order.
    const std::vector<BlockRecord>& blocks() const { return blocks_; }
    // One CRC-32C per 16 KiB granule of every block, blocks in id order.
    const std::vector<uint32_t>& integrity() const { return integrity_; }
    // The dedup index's estimated size as charged against `dedup_index_limit`.
    uint64_t dedup_index_bytes() const { return index_.estimate; }
    // Worker threads of the running pool; 0 when blocks are compressed inline.
    uint32_t pool_workers() const { return pool_ ? pool_->worker_count() : 0; }
    OutputWriter& writer() { return *writer_; }

    // The writing thread's compressor, made (and charged) at first need.
    Result<BoundedCompressor*> bounded_compressor(const WriterOptions& options,
                                                  WriterMemory& memory);
    // That compressor once made, else null.
    BoundedCompressor* made_bounded_compressor() { return bounded_ ? &*bounded_ : nullptr; }

  private:
    friend Result<StoredBlock> store_chunk(BlockStore&, ByteSpan, WriterMemory&,
                                           const WriterOptions&, WriteStatistics&, ChunkHold,
                                           std::span<const uint32_t>);
    friend Status finish_block_store(BlockStore&, const WriterOptions&, WriteStatistics&);
    explicit BlockStore(OutputWriter& writer) : writer_(&writer) {}
    BlockSink sink() { return BlockSink{*writer_, blocks_}; }
    Result<StoredBlock> store(ByteSpan chunk, const ChunkHold& hold,
                              std::span<const uint32_t> granules, WriterMemory& memory,
                              const WriterOptions& options, WriteStatistics& statistics);
    Result<uint32_t> new_block(ByteSpan chunk, const ChunkHold& hold, DedupKey key,
                               uint64_t first_entry, WriterMemory& memory,
                               const WriterOptions& options, WriteStatistics& statistics);
    Status store_inline(uint32_t block_id, ByteSpan chunk, const StoredTwin* twin,
                        WriterMemory& memory, const WriterOptions& options,
                        WriteStatistics& statistics);

    OutputWriter* writer_;
    std::vector<BlockRecord> blocks_;
    std::vector<uint32_t> integrity_;
    DedupIndex index_;
    DedupComparison comparison_;
    std::unique_ptr<CompressionPool> pool_;
    std::optional<BoundedCompressor> bounded_;
    RoundTripState inline_round_trip_;
    const StoredTwins* twins_ = nullptr;
    Bytes twin_payload_;  // the inline path's read of a twin's payload
};

// Stores one chunk (1 byte up to `chunk_size`) and returns its block id: an
// existing block whose bytes are equal, or a new one. With a `hold` that keeps
// the chunk's buffer alive, a compression job takes the buffer over instead of
// a copy of the bytes; the caller must not change them afterwards. Non-empty
// `granules` are the chunk's granule CRC-32C values, computed ahead.
Result<StoredBlock> store_chunk(BlockStore& store, ByteSpan chunk, WriterMemory& memory,
                                const WriterOptions& options, WriteStatistics& statistics,
                                ChunkHold hold = {}, std::span<const uint32_t> granules = {});

// Writes every pending block, stops the pool and checks that every block id
// issued reached the output.
Status finish_block_store(BlockStore& store, const WriterOptions& options,
                          WriteStatistics& statistics);

}  // namespace ordwick
