// Proofs of an archive's stored blocks made beside the extraction, for the
// restoration recipe to take instead of making them itself.
#include "restore/block_proofs_ahead.h"

#include <algorithm>

#include "archive/block_compression.h"
#include "base/indexed_jobs.h"
#include "reader/archive_source.h"
#include "reader/stored_block.h"
#include "restore/native_export.h"
#include "restore/restoration_format.h"

namespace ordwick {
namespace {

// The smallest stored size whose block the recipe may refer to the files.
constexpr uint32_t kMinTriedStored = 129;

}  // namespace

BlockProofsAhead::BlockProofsAhead(const std::string& archive_path, const WriterOptions& options,
                                   uint32_t threads)
    : options_(options) {
    options_.cancel = new_cancel_token();
    options_.progress = new_progress_counters();
    auto started = Thread::start("tq-proof-ahead", 0, [this, archive_path, threads] {
        auto opened = open_archive_for_export(archive_path, options_);
        if (!opened)
            return;
        auto source = FileArchiveSource::open(opened->file);
        if (!source)
            return;
        const std::vector<StoredBlockRecord>& blocks = opened->index.blocks;
        std::vector<uint32_t> order(blocks.size());
        for (uint32_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
            return blocks[a].payload.offset < blocks[b].payload.offset;
        });
        std::vector<std::optional<AheadProof>> proofs(blocks.size());
        // Runs of blocks, in the recipe's order, one run per job.
        constexpr size_t kRun = 8;
        (void)run_indexed_jobs(
            (order.size() + kRun - 1) / kRun, threads, "tq-proof-ahead", [&](size_t run) -> Status {
                thread_local ZstdDecoder decoder;
                thread_local Bytes frame;
                thread_local Bytes logical;
                for (size_t i = run * kRun; i < std::min(order.size(), (run + 1) * kRun); ++i) {
                    OW_TRY(check_write_cancelled(options_));
                    const StoredBlockRecord& block = blocks[order[i]];
                    auto decoded =
                        decode_stored_block(*source, block, frame, logical, decoder, options_);
                    if (!decoded || !matches_crc32c_granules(block, logical))
                        continue;
                    AheadProof proof{block, false, false};
                    if (block.codec != BlockCodec::Raw && block.stored_size >= kMinTriedStored) {
                        auto made = compress_restoration_block(logical, kFirstZstdParameters.first,
                                                               kFirstZstdParameters.second);
                        if (!made)
                            continue;
                        const ByteSpan stored = ByteSpan(frame).first(block.stored_size);
                        proof.tried = true;
                        proof.matches =
                            std::equal(made->begin(), made->end(), stored.begin(), stored.end());
                    }
                    proofs[order[i]] = std::move(proof);
                }
                return {};
            });
        proofs_ = std::move(proofs);
    });
    if (started)
        threads_.push_back(std::move(*started));
}

BlockProofsAhead::~BlockProofsAhead() {
    stop();
}

void BlockProofsAhead::finish() {
    for (Thread& thread : threads_) {
        if (thread.joinable())
            thread.join();
    }
}

void BlockProofsAhead::stop() {
    set_cancelled(options_.cancel);
    for (Thread& thread : threads_) {
        if (thread.joinable())
            thread.join();
    }
}

std::vector<std::optional<AheadProof>> BlockProofsAhead::take() {
    stop();
    return std::move(proofs_);
}

}  // namespace ordwick
