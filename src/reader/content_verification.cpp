// Content verification of an opened archive: a Media pass, a file pass that
// hashes every block reference into the file's running digest and checks each
// block's CRCs once, and a last pass over the blocks no file refers to.
#include "reader/content_verification.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "archive/block_compression.h"
#include "archive/compression_pool.h"
#include "base/checksum.h"
#include "base/indexed_jobs.h"
#include "reader/stored_block.h"

namespace ordwick {
namespace {

constexpr const char* kVerifiedOverflow = "verified byte count overflow";
// What a Zstandard decoding context holds, with room to spare.
constexpr uint64_t kDecoderAllowance = 256 * 1024;

void add_done(const WriterOptions& options, uint64_t amount) {
    if (options.progress)
        add_progress_done(*options.progress, amount);
}

// Files hashed side by side, each on a lane of its own.
constexpr size_t kHashLanes = 4;
// Block references each lane takes in one round.
constexpr size_t kRoundReferences = 32;
constexpr uint32_t kNoSlot = UINT32_MAX;

// What each verifying thread reuses from one block to the next.
struct DecodeState {
    ZstdDecoder decoder;
    Bytes frame;
    Bytes output;
};

// One block's logical bytes, decoded once for every reference that a round
// or one of the next two rounds makes to it, and the outcome of decoding it
// and checking its CRCs.
struct DecodedSlot {
    Bytes bytes;
    size_t length = 0;
    Status outcome;
    uint32_t block_id = 0;
    size_t last_round = 0;  // the last round whose references read it
};

// One block reference of a lane's round: the proven file (an index into the
// list of files to prove), the block and the slot holding its bytes (none for
// a file without blocks) and whether it starts or ends the file.
struct LaneReference {
    uint32_t file = 0;
    uint32_t block_id = 0;
    uint32_t slot = kNoSlot;
    bool first = false;
    bool last = false;
};

// A file hashed on a lane: the lane's next reference to plan, and the
// hashing state of the file whose references it hashes.
struct HashLane {
    static constexpr size_t kIdle = SIZE_MAX;
    size_t file = kIdle;  // the file being planned, or kIdle
    uint32_t position = 0;
    std::vector<LaneReference> planned[2];  // by round parity
    Sha256 hash;
    bool failed = false;  // the file being hashed failed already
};

// How many slots the buffers of two rounds may take from `room`, and the
// lanes and the references per lane of a round that fill them.
struct RoundShape {
    size_t lanes = 1;
    size_t references = 1;
};

RoundShape round_shape(uint64_t room, uint64_t largest_block) {
    const size_t slots = std::max<size_t>(
        2, affordable_jobs(2 * kHashLanes * kRoundReferences, room, largest_block));
    RoundShape shape;
    shape.lanes = std::clamp<size_t>(slots / 2, 1, kHashLanes);
    shape.references = std::max<size_t>(1, slots / (2 * shape.lanes));
    return shape;
}

// The memory a verifying thread holds besides its decoder's own: a frame
// buffer and an output buffer of the largest block.
uint64_t per_thread_bytes(const ArchiveIndex& index) {
    uint64_t largest = 0;
    for (const StoredBlockRecord& block : index.blocks)
        largest = std::max(largest, saturating_add(block.logical_size, block.stored_size));
    return saturating_add(largest, kDecoderAllowance);
}

uint64_t largest_logical_block(const ArchiveIndex& index) {
    uint64_t largest = 0;
    for (const StoredBlockRecord& block : index.blocks)
        largest = std::max<uint64_t>(largest, block.logical_size);
    return largest;
}

// The state of one verification. Files are proven in rounds: in each round
// every lane takes the next references of its file (and of the files after
// it, which lanes claim in file order), the blocks a round needs are decoded
// and CRC-checked side by side while the previous round's are hashed on their
// lanes. A block that a reference of the last two rounds decoded is not
// decoded again: the references share its bytes. Which references share is
// decided by the budget alone, never by the thread count. The failure
// returned is the one of the first failing file in file order, as a pass in
// order would meet it.
class Verification {
  public:
    Verification(const ArchiveSource& source, const ArchiveIndex& index,
                 const WriterOptions& options)
        : source_(source),
          index_(index),
          options_(options),
          verified_(index.blocks.size()),
          team_(static_cast<uint32_t>(affordable_jobs(standalone_worker_count(options),
                                                      options.memory_limit / 8,
                                                      per_thread_bytes(index))),
                "tq-verify"),
          states_(team_.size()) {}

    Result<VerifySummary> run() {
        if (options_.progress)
            add_progress_total(*options_.progress, verification_work_total(index_));
        OW_TRY(media_pass());
        OW_TRY(file_pass());
        OW_TRY(unreferenced_pass());
        return summary_;
    }

  private:
    Status media_pass() {
        for (const MediaRecord& media : index_.media) {
            OW_TRY(check_write_cancelled(options_));
            OW_TRY(verify_media_payload(source_, media, options_));
            add_done(options_, media.size);
            OW_TRY(add_to(summary_.verified_bytes, media.size, kVerifiedOverflow));
        }
        return {};
    }

    // Which files to prove is decided in file order first (a file equal to
    // one of the last few proven is skipped); then they are proven in rounds.
    Status file_pass() {
        const uint64_t window_limit =
            std::min<uint64_t>(options_.strict_file_cache, options_.memory_limit / 16384);
        RecentFileWindow window;
        for (size_t i = 0; i < index_.manifest.files.size(); ++i) {
            const FileRow& file = index_.manifest.files[i];
            if (is_recent_duplicate_file(index_, window, file)) {
                summary_.files_reused += 1;
                summary_.file_bytes_reused += file.logical_size;
                add_done(options_, file.logical_size);
                continue;
            }
            proven_.push_back(static_cast<uint32_t>(i));
            if (window_limit > 0) {
                if (window.size() == window_limit)
                    window.pop_front();
                window.push_back(static_cast<uint32_t>(i));
                summary_.peak_window =
                    std::max(summary_.peak_window, static_cast<uint32_t>(window.size()));
            }
            summary_.files_verified += 1;
            summary_.file_bytes_verified += file.logical_size;
        }
        if (proven_.empty())
            return {};
        const RoundShape shape =
            round_shape(options_.memory_limit / 8, largest_logical_block(index_));
        references_ = shape.references;
        lanes_.resize(shape.lanes);
        slots_.resize(2 * shape.lanes * shape.references);
        for (size_t s = slots_.size(); s > 0; --s)
            free_slots_.push_back(static_cast<uint32_t>(s - 1));
        slot_of_block_.assign(index_.blocks.size(), kNoSlot);

        // Round k's blocks are decoded while round k - 1's are hashed.
        for (size_t round = 0;; ++round) {
            OW_TRY(check_write_cancelled(options_));
            std::vector<uint32_t> decodes = plan_round(round);
            const size_t parity = (round + 1) % 2;  // the round hashed now
            std::vector<size_t> hashing;
            for (size_t l = 0; l < lanes_.size(); ++l) {
                if (round > 0 && !lanes_[l].planned[parity].empty())
                    hashing.push_back(l);
            }
            if (decodes.empty() && hashing.empty() && all_lanes_idle())
                break;
            OW_TRY(team_.run(hashing.size() + decodes.size(),
                             [&](size_t j, uint32_t worker) -> Status {
                                 if (j < hashing.size()) {
                                     hash_lane(lanes_[hashing[j]], parity);
                                     return {};
                                 }
                                 decode_into(decodes[j - hashing.size()], states_[worker]);
                                 return {};
                             }));
            for (size_t l = 0; l < lanes_.size(); ++l)
                lanes_[l].planned[parity].clear();
        }
        if (first_failure_)
            return std::unexpected(std::move(first_failure_->second));
        return {};
    }

    bool all_lanes_idle() const {
        return std::ranges::all_of(lanes_, [](const HashLane& lane) {
            return lane.file == HashLane::kIdle && lane.planned[0].empty() &&
                   lane.planned[1].empty();
        });
    }

    // The proven file before which a file failed, or none.
    size_t failure_bound() const { return first_failure_ ? first_failure_->first : SIZE_MAX; }

    // Plans the references of `round` on every lane and returns the slots to
    // decode for them. Slots read by no reference of the round before or of
    // this one become free first; a block held in a slot still is shared.
    std::vector<uint32_t> plan_round(size_t round) {
        const size_t parity = round % 2;
        // The lanes take their references; a file after a failing one is
        // given up, and no file is claimed after a failure.
        std::vector<uint32_t> blocks;
        for (HashLane& lane : lanes_) {
            if (lane.file != HashLane::kIdle && lane.file > failure_bound())
                lane.file = HashLane::kIdle;
            std::vector<LaneReference>& planned = lane.planned[parity];
            while (planned.size() < references_) {
                if (lane.file == HashLane::kIdle) {
                    if (first_failure_ || next_file_ == proven_.size())
                        break;
                    lane.file = next_file_++;
                    lane.position = 0;
                    add_done(options_, index_.manifest.files[proven_[lane.file]].logical_size);
                }
                const FileRow& file = index_.manifest.files[proven_[lane.file]];
                LaneReference reference;
                reference.file = static_cast<uint32_t>(lane.file);
                reference.first = lane.position == 0;
                if (file.reference_count > 0) {
                    const uint32_t block_id =
                        index_.manifest.block_references[file.first_reference + lane.position];
                    blocks.push_back(block_id);
                    reference.block_id = block_id;
                    reference.slot = 0;  // given below
                    lane.position += 1;
                }
                reference.last = lane.position >= file.reference_count;
                planned.push_back(reference);
                if (reference.last)
                    lane.file = HashLane::kIdle;
            }
        }
        // Slots that this round reads are kept; those that only earlier
        // rounds than the previous one read become free.
        for (uint32_t block_id : blocks) {
            const uint32_t slot = slot_of_block_[block_id];
            if (slot != kNoSlot)
                slots_[slot].last_round = round;
        }
        for (size_t s = 0; s < slots_.size(); ++s) {
            DecodedSlot& slot = slots_[s];
            if (slot_of_block_[slot.block_id] == s && slot.last_round + 1 < round) {
                slot_of_block_[slot.block_id] = kNoSlot;
                free_slots_.push_back(static_cast<uint32_t>(s));
            }
        }
        std::vector<uint32_t> decodes;
        for (HashLane& lane : lanes_) {
            for (LaneReference& reference : lane.planned[parity]) {
                if (reference.slot == kNoSlot)
                    continue;
                const uint32_t block_id = reference.block_id;
                const StoredBlockRecord& block = index_.blocks[block_id];
                summary_.blocks_decoded += 1;
                if (block.codec == BlockCodec::Zstandard)
                    summary_.zstd_bytes_decoded += block.logical_size;
                uint32_t slot = slot_of_block_[block_id];
                if (slot != kNoSlot) {
                    summary_.decodings_shared += 1;
                } else {
                    slot = free_slots_.back();
                    free_slots_.pop_back();
                    slot_of_block_[block_id] = slot;
                    slots_[slot].block_id = block_id;
                    slots_[slot].last_round = round;
                    decodes.push_back(slot);
                }
                reference.slot = slot;
            }
        }
        return decodes;
    }

    // Decodes a slot's block and checks its CRCs, keeping the outcome for
    // every reference that reads the slot.
    void decode_into(uint32_t slot_index, DecodeState& state) {
        DecodedSlot& slot = slots_[slot_index];
        slot.outcome = [&]() -> Status {
            const StoredBlockRecord& block = index_.blocks[slot.block_id];
            OW_TRY(state.decoder.ensure());
            slot.length = OW_TRY(decode_stored_block(source_, block, state.frame, slot.bytes,
                                                     state.decoder, options_));
            return check_block_once(slot.block_id, ByteSpan(slot.bytes.data(), slot.length));
        }();
    }

    // Hashes a lane's references of a round in order; a file's first failing
    // reference, or its digest, gives its failure.
    void hash_lane(HashLane& lane, size_t parity) {
        for (const LaneReference& reference : lane.planned[parity]) {
            if (reference.first) {
                lane.hash = Sha256();
                lane.failed = false;
            }
            if (lane.failed)
                continue;
            if (reference.slot != kNoSlot) {
                const DecodedSlot& slot = slots_[reference.slot];
                if (!slot.outcome) {
                    lane.failed = true;
                    record_failure(reference.file, slot.outcome.error());
                    continue;
                }
                lane.hash.update(ByteSpan(slot.bytes.data(), slot.length));
            }
            if (reference.last &&
                lane.hash.finish() != index_.manifest.files[proven_[reference.file]].digest) {
                lane.failed = true;
                record_failure(reference.file, WriterError{WriterErrorKind::Integrity,
                                                           "source logical File SHA-256 mismatch"});
            }
        }
    }

    void record_failure(size_t file, WriterError error) {
        std::lock_guard guard(failure_lock_);
        if (!first_failure_ || file < first_failure_->first)
            first_failure_.emplace(file, std::move(error));
    }

    // The blocks no proven file refers to, decoded and CRC-checked side by
    // side; the failure returned is the one of the lowest block id.
    Status unreferenced_pass() {
        std::vector<uint32_t> unchecked;
        for (size_t id = 0; id < index_.blocks.size(); ++id) {
            if (!verified_[id].load(std::memory_order_acquire))
                unchecked.push_back(static_cast<uint32_t>(id));
        }
        slots_ = {};
        OW_TRY(team_.run(unchecked.size(), [&](size_t j, uint32_t worker) -> Status {
            DecodeState& state = states_[worker];
            const uint32_t block_id = unchecked[j];
            OW_TRY(state.decoder.ensure());
            const size_t length =
                OW_TRY(decode_stored_block(source_, index_.blocks[block_id], state.frame,
                                           state.output, state.decoder, options_));
            return check_block_once(block_id, ByteSpan(state.output.data(), length));
        }));
        for (uint32_t block_id : unchecked) {
            summary_.blocks_decoded += 1;
            if (index_.blocks[block_id].codec == BlockCodec::Zstandard)
                summary_.zstd_bytes_decoded += index_.blocks[block_id].logical_size;
        }
        return {};
    }

    // Checks a block's CRCs unless they were checked already, counting the
    // block's bytes once.
    Status check_block_once(uint32_t block_id, ByteSpan bytes) {
        if (verified_[block_id].load(std::memory_order_acquire))
            return {};
        const StoredBlockRecord& block = index_.blocks[block_id];
        if (!matches_crc32c_granules(block, bytes))
            return fail(WriterErrorKind::Integrity, "source block CRC-32C mismatch");
        if (verified_[block_id].exchange(1, std::memory_order_acq_rel) != 0)
            return {};
        add_done(options_, block.logical_size);
        std::lock_guard guard(summary_lock_);
        return add_to(summary_.verified_bytes, block.stored_size, kVerifiedOverflow);
    }

    const ArchiveSource& source_;
    const ArchiveIndex& index_;
    const WriterOptions& options_;
    std::vector<std::atomic<uint8_t>> verified_;
    JobTeam team_;
    std::vector<DecodeState> states_;  // by worker
    std::vector<uint32_t> proven_;     // the files to prove, in file order
    size_t references_ = 1;
    std::vector<HashLane> lanes_;
    std::vector<DecodedSlot> slots_;
    std::vector<uint32_t> free_slots_;
    std::vector<uint32_t> slot_of_block_;  // the slot holding each block, or kNoSlot
    size_t next_file_ = 0;                 // the next proven file to claim
    std::mutex failure_lock_;
    std::optional<std::pair<size_t, WriterError>> first_failure_;
    std::mutex summary_lock_;
    VerifySummary summary_;
};

}  // namespace

Status verify_media_payload(const ArchiveSource& source, const MediaRecord& media,
                            const WriterOptions& options) {
    const Digest digest =
        OW_TRY(hash_file_range(source, media.payload.offset, media.payload.length, options));
    if (digest != media.digest)
        return fail(WriterErrorKind::Integrity, "source Media payload SHA-256 mismatch");
    return {};
}

Result<VerifySummary> verify_archive_contents(const ArchiveSource& source,
                                              const ArchiveIndex& index,
                                              const WriterOptions& options) {
    return Verification(source, index, options).run();
}

uint64_t verification_work_total(const ArchiveIndex& index) {
    uint64_t total = 0;
    for (const StoredBlockRecord& block : index.blocks)
        total = saturating_add(total, block.logical_size);
    for (const MediaRecord& media : index.media)
        total = saturating_add(total, media.size);
    for (const FileRow& file : index.manifest.files)
        total = saturating_add(total, file.logical_size);
    return total;
}

bool same_native_file(const ArchiveIndex& index, const FileRow& a, const FileRow& b) {
    if (a.logical_size != b.logical_size || a.chunk_size != b.chunk_size || a.digest != b.digest ||
        a.reference_count != b.reference_count) {
        return false;
    }
    const auto& refs = index.manifest.block_references;
    return std::equal(refs.begin() + a.first_reference,
                      refs.begin() + a.first_reference + a.reference_count,
                      refs.begin() + b.first_reference);
}

bool is_recent_duplicate_file(const ArchiveIndex& index, const RecentFileWindow& window,
                              const FileRow& file) {
    return std::ranges::any_of(window, [&](uint32_t recent) {
        return same_native_file(index, index.manifest.files[recent], file);
    });
}

}  // namespace ordwick
