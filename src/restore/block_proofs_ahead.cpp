// Proofs of an archive's stored blocks made beside the extraction, for the
// restoration recipe to take instead of making them itself.
#include "restore/block_proofs_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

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

// What a thread's share of the blocks waiting may hold.
constexpr uint64_t kWaitingBytesPerThread = 2 * 1024 * 1024;

// Whether the proof of `block` makes its stored frame again (and so needs its
// bytes), or only decodes and checks it.
bool is_tried(const StoredBlockRecord& block) {
    return block.codec != BlockCodec::Raw && block.stored_size >= kMinTriedStored;
}

// A block handed over: its id and, when its proof is tried, copies of its
// stored frame and logical bytes.
struct HandedBlock {
    uint32_t id = 0;
    Bytes stored;
    Bytes logical;
};

}  // namespace

// The claims of the blocks and the blocks handed over, waiting for a thread.
// Every block is claimed once, by an offer or by a thread that decodes it
// itself; an offer is turned down when its block is claimed already, when the
// waiting blocks would hold more than the limit, or before `open` and after
// `close`. A handed block belongs to the queue until `next` gives it to one
// thread, whose buffers go back with `recycle`.
class AheadProofQueue final : public DecodedBlocks {
  public:
    explicit AheadProofQueue(uint64_t byte_limit) : byte_limit_(byte_limit) {}

    // Makes the blocks known, with the order in which threads take them
    // from the back.
    void open(const FileIdentity& archive, std::vector<StoredBlockRecord> blocks,
              std::vector<uint32_t> order) {
        std::lock_guard guard(lock_);
        if (closed_)
            return;
        archive_ = archive;
        claimed_.assign(blocks.size(), false);
        blocks_ = std::move(blocks);
        order_ = std::move(order);
        back_ = order_.size();
        opened_ = true;
    }

    void offer(const File& archive, uint32_t id, const StoredBlockRecord& block, ByteSpan stored,
               ByteSpan logical) override {
        // Only blocks of the very file the proofs read.
        const auto info = archive.info();
        if (!info)
            return;
        HandedBlock handed;
        handed.id = id;
        bool tried = false;
        {
            std::lock_guard guard(lock_);
            if (!opened_ || closed_ || !(info->identity == archive_) || id >= blocks_.size() ||
                claimed_[id] || !(blocks_[id] == block))
                return;
            tried = is_tried(block);
            const uint64_t bytes = tried ? uint64_t{stored.size()} + logical.size() : 0;
            if (waiting_bytes_ + bytes > byte_limit_)
                return;
            claimed_[id] = true;
            waiting_bytes_ += bytes;
            ++on_the_way_;
            if (tried && !spare_.empty()) {
                handed.stored = std::move(spare_.back().stored);
                handed.logical = std::move(spare_.back().logical);
                spare_.pop_back();
            }
        }
        if (tried) {
            handed.stored.assign(stored.begin(), stored.end());
            handed.logical.assign(logical.begin(), logical.end());
        }
        {
            std::lock_guard guard(lock_);
            --on_the_way_;
            if (!closed_)
                waiting_.push_back(std::move(handed));
        }
        // Every waiting thread looks again: one takes the block, and with the
        // last offer on its way done the others may find nothing left.
        ready_.notify_all();
    }

    // The next block for a thread: a handed block when one waits, else the
    // last unclaimed block in the order, claimed (`stored` and `logical`
    // empty); none once every block is claimed and none waits or is on its
    // way, or once closed.
    std::optional<HandedBlock> next(bool& handed) {
        std::unique_lock guard(lock_);
        for (;;) {
            if (closed_ || !opened_)
                return std::nullopt;
            if (!waiting_.empty()) {
                HandedBlock block = std::move(waiting_.front());
                waiting_.pop_front();
                if (is_tried(blocks_[block.id]))
                    waiting_bytes_ -= block.stored.size() + block.logical.size();
                handed = true;
                return block;
            }
            while (back_ > 0 && claimed_[order_[back_ - 1]])
                --back_;
            if (back_ > 0) {
                const uint32_t id = order_[--back_];
                claimed_[id] = true;
                handed = false;
                return HandedBlock{id, {}, {}};
            }
            if (on_the_way_ == 0) {
                ready_.notify_all();
                return std::nullopt;
            }
            ready_.wait(guard);
        }
    }

    void recycle(HandedBlock&& block) {
        std::lock_guard guard(lock_);
        if (spare_.size() < kMostSpare)
            spare_.push_back(std::move(block));
    }

    void close() {
        {
            std::lock_guard guard(lock_);
            closed_ = true;
            waiting_.clear();
            spare_.clear();
        }
        ready_.notify_all();
    }

  private:
    // Buffers kept for the next offers: two, since every offer in a row
    // takes one.
    static constexpr size_t kMostSpare = 2;

    const uint64_t byte_limit_;
    std::mutex lock_;
    std::condition_variable ready_;
    bool opened_ = false;
    bool closed_ = false;
    FileIdentity archive_;
    std::vector<StoredBlockRecord> blocks_;
    std::vector<uint32_t> order_;
    std::vector<bool> claimed_;
    size_t back_ = 0;
    std::deque<HandedBlock> waiting_;
    uint64_t waiting_bytes_ = 0;
    size_t on_the_way_ = 0;
    std::vector<HandedBlock> spare_;
};

namespace {

// The proof of an intact block from its stored frame and logical bytes; none
// when its frame cannot be made again.
std::optional<AheadProof> prove_intact(const StoredBlockRecord& block, ByteSpan stored,
                                       ByteSpan logical) {
    AheadProof proof{block, false, false};
    if (is_tried(block)) {
        auto made = compress_restoration_block(logical, kFirstZstdParameters.first,
                                               kFirstZstdParameters.second);
        if (!made)
            return std::nullopt;
        proof.tried = true;
        proof.matches = std::equal(made->begin(), made->end(), stored.begin(), stored.end());
    }
    return proof;
}

}  // namespace

BlockProofsAhead::BlockProofsAhead(
    const std::string& archive_path, const WriterOptions& options, uint32_t threads,
    std::function<void(const std::shared_ptr<DecodedBlocks>&)> before_proving)
    : options_(options),
      queue_(std::make_shared<AheadProofQueue>(uint64_t{threads} * kWaitingBytesPerThread)) {
    options_.cancel = new_cancel_token();
    options_.progress = new_progress_counters();
    options_.decoded_blocks.reset();
    auto started = Thread::start(
        "tq-proof-ahead", 0,
        [this, archive_path, threads, before_proving = std::move(before_proving)] {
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
            auto info = opened->file.info();
            if (!info)
                return;
            std::vector<std::optional<AheadProof>> proofs(blocks.size());
            queue_->open(info->identity, blocks, std::move(order));
            if (before_proving)
                before_proving(queue_);
            // Each thread proves what the queue gives it until none is left.
            (void)run_indexed_jobs(threads, threads, "tq-proof-ahead", [&](size_t) -> Status {
                ZstdDecoder decoder;
                Bytes frame;
                Bytes logical;
                bool handed = false;
                while (std::optional<HandedBlock> next = queue_->next(handed)) {
                    OW_TRY(check_write_cancelled(options_));
                    const StoredBlockRecord& block = blocks[next->id];
                    if (handed) {
                        // Decoded and checked by the extraction, from the same
                        // record: its bytes are proven as they are.
                        proofs[next->id] = prove_intact(block, next->stored, next->logical);
                        queue_->recycle(std::move(*next));
                        handed_blocks_.fetch_add(1);
                        continue;
                    }
                    auto decoded =
                        decode_stored_block(*source, block, frame, logical, decoder, options_);
                    if (!decoded || !matches_crc32c_granules(block, logical))
                        continue;
                    proofs[next->id] = prove_intact(block,
                                                    block.codec == BlockCodec::Raw
                                                        ? ByteSpan()
                                                        : ByteSpan(frame).first(block.stored_size),
                                                    logical);
                }
                return {};
            });
            queue_->close();
            proofs_ = std::move(proofs);
        });
    if (started)
        threads_.push_back(std::move(*started));
    else
        queue_->close();
}

BlockProofsAhead::~BlockProofsAhead() {
    stop();
}

std::shared_ptr<DecodedBlocks> BlockProofsAhead::hand_over() const {
    return queue_;
}

void BlockProofsAhead::finish() {
    for (Thread& thread : threads_) {
        if (thread.joinable())
            thread.join();
    }
}

void BlockProofsAhead::stop() {
    set_cancelled(options_.cancel);
    queue_->close();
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
