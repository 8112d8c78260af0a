// store_chunk: the deduplicating store step of file streaming, and the end of
// the Data region.
#include "archive/block_store.h"
#include "archive/write_charges.h"

#include <algorithm>
#include <new>

#include "base/checksum.h"

namespace ordwick {

// Turns a stream of chunks into numbered blocks, storing equal chunks once. store() appends a
// chunk's checksums to integrity_, looks their key up in index_ and compares the bytes with each
// candidate; without a match new_block() assigns the next ID, records the block and sends it raw
// to the writer, to the worker pool or through store_inline(). A block's ID is its position in
// blocks_, and IDs below the writer's count of written blocks are in the output.
// finish_block_store() comes after the last chunk.
Result<BlockStore> BlockStore::start(OutputWriter& writer, const WriterOptions& options,
                                     WriterMemory& memory, BlockJobFunction job, uint64_t held_back,
                                     const StoredTwins* twins) {
    BlockStore store(writer);
    store.pool_ = OW_TRY(start_block_compression(options, memory, std::move(job), held_back));
    if (twins && !twins->empty() && options.compress) {
        store.twins_ = twins;
        // Pool workers read a twin's payload into their job's room; the
        // writing thread needs a buffer of its own.
        if (!store.pool_) {
            OW_TRY(charge_writer_memory(memory, zstd_compress_bound(options.chunk_size),
                                        "stored twin payload buffer"));
        }
    }
    return store;
}

// Later calls return the same compressor without a new charge. The pointer leads into the store
// itself, so it holds only while the store stays where it is.
Result<BoundedCompressor*> BlockStore::bounded_compressor(const WriterOptions& options,
                                                          WriterMemory& memory) {
    if (!bounded_)
        bounded_.emplace(OW_TRY(new_bounded_compressor(options, memory)));
    return &*bounded_;
}

Status BlockStore::store_inline(uint32_t block_id, ByteSpan chunk, const StoredTwin* twin,
                                WriterMemory& memory, const WriterOptions& options,
                                WriteStatistics& statistics) {
    // When the twin does not match after all, the chunk simply goes on to ordinary compression. A
    // match on a raw twin means the payload is the chunk itself, so the chunk is written instead
    // of a buffer.
    if (twin && OW_TRY(twins_->matches(*twin, chunk, twin_payload_, inline_round_trip_))) {
        statistics.stored_twin_blocks += 1;
        const BlockCodec codec = twin->codec;
        return write_block(*writer_, block_id, blocks_[block_id], codec,
                           codec == BlockCodec::Raw ? chunk : ByteSpan(twin_payload_), options,
                           statistics);
    }
    // Counts blocks that go through the compressor, including those that end up raw below.
    statistics.compressed_blocks += 1;
    BoundedCompressor* compressor = OW_TRY(bounded_compressor(options, memory));
    size_t length = OW_TRY(compress_bounded_frame(*compressor, chunk, options, statistics));
    BlockRecord& record = blocks_[block_id];
    // This also catches the probe's raw verdict, which arrives as a length equal to the chunk's:
    // 65536 is not shorter than 65536.
    if (!frame_saves_enough(chunk.size(), length, options.min_gain_bp)) {
        return write_block(*writer_, block_id, record, BlockCodec::Raw, chunk, options, statistics);
    }
    // A view into the compressor's buffer, valid until its next compression; the check and the
    // write below both finish before that.
    ByteSpan frame = compressor->frame(length);
    if (options.verify)
        OW_TRY(verify_frame_round_trip(frame, chunk, inline_round_trip_));
    return write_block(*writer_, block_id, record, BlockCodec::Zstandard, frame, options,
                       statistics);
}

// Expects the chunk's checksums to stand in integrity_ from `first_entry` on, and no stored block
// to have matched. The limits are tested and room in the block table is made before the index
// learns the new ID.
Result<uint32_t> BlockStore::new_block(ByteSpan chunk, const ChunkHold& hold, DedupKey key,
                                       uint64_t first_entry, WriterMemory& memory,
                                       const WriterOptions& options, WriteStatistics& statistics) {
    // The size before the append is the new ID, so 4'294'967'295 is still accepted as the last one
    // and 4'294'967'296 is refused.
    if (blocks_.size() >= (uint64_t{1} << 32)) {
        return fail(WriterErrorKind::ResourceLimit, "block count exceeds u32 IDs");
    }
    if (first_entry >= (uint64_t{1} << 32)) {
        return fail(WriterErrorKind::ResourceLimit, "integrity check count exceeds u32");
    }
    const uint32_t id = static_cast<uint32_t>(blocks_.size());
    try {
        // Room for one more record; growing geometrically keeps appends linear.
        if (blocks_.size() == blocks_.capacity())
            blocks_.reserve(std::max<size_t>(64, blocks_.capacity() * 2));
    } catch (const std::bad_alloc&) {
        return fail(WriterErrorKind::ResourceLimit, "unable to reserve block table");
    }
    // A known key here means that its earlier blocks all differed from this chunk. The new block
    // joins them as a further candidate at the smaller charge: three blocks under one key cost 160
    // + 32 + 32 = 224 bytes.
    if (auto found = index_.entries.find(key); found != index_.entries.end()) {
        OW_TRY(charge_dedup_index(index_, kDedupCandidateCharge, options, memory));
        try {
            found->second.further.push_back(id);
        } catch (const std::bad_alloc&) {
            return fail(WriterErrorKind::ResourceLimit,
                        "unable to reserve hash-collision candidates");
        }
    } else {
        OW_TRY(charge_dedup_index(index_, kDedupEntryCharge, options, memory));
        try {
            index_.entries.emplace(key, DedupBucket{id, {}});
        } catch (const std::bad_alloc&) {
            return fail(WriterErrorKind::ResourceLimit,
                        "unable to reserve block-deduplication index");
        }
    }
    // The checksums were appended by store() already but are charged only now, because a reused
    // chunk drops its entries again.
    const uint64_t granules = integrity_entry_count(chunk.size());
    OW_TRY(charge_writer_memory(memory, granules * kGranuleCharge + kBlockMetadataCharge,
                                "block and integrity metadata"));
    const uint32_t size = static_cast<uint32_t>(chunk.size());
    // The record has to exist before the payload is stored: a later chunk may find this block
    // while it is still in the pool, and store() then reads its logical size and first integrity
    // entry. Raw at full size is the starting value.
    blocks_.push_back(
        BlockRecord{0, size, size, static_cast<uint32_t>(first_entry), BlockCodec::Raw});

    if (!options.compress) {
        OW_TRY(write_block(*writer_, id, blocks_[id], BlockCodec::Raw, chunk, options, statistics));
        return id;
    }
    // A chunk that the archive being added to stores already is compared with
    // that block instead of being compressed.
    const StoredTwin* twin =
        twins_ ? twins_->find(std::span<const uint32_t>(integrity_.data() + first_entry, granules),
                              size)
               : nullptr;
    std::optional<StoredTwinJob> twin_job;
    if (twin)
        twin_job = StoredTwinJob{twins_, *twin};
    // With a pool the ID can be returned before the payload is in the output; store() waits for
    // such a block before comparing against it. Without one, the block is written before this
    // returns.
    if (pool_ && hold) {
        OW_TRY(submit_compression_job(*pool_, id, HeldChunk(chunk, hold), options, statistics,
                                      sink(), twin_job));
    } else if (pool_) {
        OW_TRY(submit_compression_job(*pool_, id, chunk, options, statistics, sink(), twin_job));
    } else {
        OW_TRY(store_inline(id, chunk, twin, memory, options, statistics));
    }
    return id;
}

Result<StoredBlock> BlockStore::store(ByteSpan chunk, const ChunkHold& hold,
                                      std::span<const uint32_t> granules, WriterMemory& memory,
                                      const WriterOptions& options, WriteStatistics& statistics) {
    // Marks where this chunk's checksums begin, and is the length to cut the table back to if they
    // are not kept.
    const size_t first_entry = integrity_.size();
    Stopwatch hash_timer;
    try {
        // Checksums supplied by the caller are used only when their count fits the chunk;
        // otherwise they are computed here.
        if (!granules.empty() && granules.size() == integrity_entry_count(chunk.size()))
            integrity_.insert(integrity_.end(), granules.begin(), granules.end());
        else
            crc32c_granules(chunk, integrity_);
    } catch (const std::bad_alloc&) {
        integrity_.resize(first_entry);
        return fail(WriterErrorKind::ResourceLimit, "unable to reserve integrity table");
    }
    // This view points into integrity_, so the table must not grow while the candidates are
    // compared.
    const std::span<const uint32_t> values(integrity_.data() + first_entry,
                                           integrity_.size() - first_entry);
    const DedupKey key{dedup_key(values), static_cast<uint32_t>(chunk.size())};
    hash_timer.add_to(statistics.hash_time);

    Stopwatch dedup_timer;
    if (auto found = index_.entries.find(key); found != index_.entries.end()) {
        const DedupBucket& bucket = found->second;
        // Index 0 is the bucket's first block and i the further one at i - 1, so two further
        // blocks make three rounds.
        for (size_t i = 0; i <= bucket.further.size(); ++i) {
            const uint32_t candidate = i == 0 ? bucket.first : bucket.further[i - 1];
            OW_TRY(check_write_cancelled(options));
            const BlockRecord& record = blocks_[candidate];
            const std::span<const uint32_t> stored(integrity_.data() + record.first_integrity_entry,
                                                   values.size());
            // Different checksum lists can share a 64-bit key. Comparing the lists in memory weeds
            // those out before a block is read back from the output.
            if (record.logical_size != chunk.size() || !std::ranges::equal(values, stored))
                continue;
            // A candidate still in the pool is waited for in block order.
            if (candidate >= writer_->blocks_written() && pool_) {
                OW_TRY(drain_compression_results(*pool_, candidate, sink(), options, statistics));
            }
            // With 5 blocks written, IDs 0 to 4 can be read back. Candidate 7 has to be there
            // after the drain, or reading it would use a payload that is not in the output.
            if (candidate >= writer_->blocks_written()) {
                return fail(WriterErrorKind::Integrity, "dedup candidate was not written");
            }
            if (OW_TRY(comparison_.equals_written_block(*writer_, record, chunk))) {
                // The matching block has its own entries, so the ones added for this chunk go.
                // Left in place, they would put entries in the table that belong to no block.
                integrity_.resize(first_entry);
                dedup_timer.add_to(statistics.dedup_time);
                return StoredBlock{candidate, true};
            }
        }
    }
    // The time includes waiting for pooled candidates and reading them back.
    dedup_timer.add_to(statistics.dedup_time);
    uint32_t id = OW_TRY(new_block(chunk, hold, key, first_entry, memory, options, statistics));
    return StoredBlock{id, false};
}

Result<StoredBlock> store_chunk(BlockStore& store, ByteSpan chunk, WriterMemory& memory,
                                const WriterOptions& options, WriteStatistics& statistics,
                                ChunkHold hold, std::span<const uint32_t> granules) {
    auto stored = store.store(chunk, hold, granules, memory, options, statistics);
    // A failure ends the write: no worker may outlive it.
    if (!stored)
        store.pool_.reset();
    return stored;
}

Status finish_block_store(BlockStore& store, const WriterOptions& options,
                          WriteStatistics& statistics) {
    // The size of the block table tells the pool how many blocks the write has in total, so no
    // chunk may be stored after this call.
    return finish_compression_pool(store.pool_, store.blocks_.size(), store.sink(), options,
                                   statistics);
}

}  // namespace ordwick
