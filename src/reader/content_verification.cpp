// Content verification of an opened archive: a Media pass, a file pass that
// decodes every block reference into the file's running digest and checks each
// block's CRCs once, and a last pass over the blocks no file refers to.
#include "reader/content_verification.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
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
// A file of at least this many blocks has its blocks decoded side by side.
constexpr uint32_t kLargeFileBlocks = 16;
// Blocks decoded in each round of such a file.
constexpr size_t kRoundBlocks = 8;

void add_done(const WriterOptions& options, uint64_t amount) {
    if (options.progress)
        add_progress_done(*options.progress, amount);
}

// What each verifying thread reuses from one block to the next.
struct DecodeState {
    ZstdDecoder decoder;
    Bytes frame;
    Bytes output;
    uint64_t blocks_decoded = 0;
    uint64_t zstd_bytes_decoded = 0;
};

// The per-thread decoder states of the file pass: a job takes a free one (or
// makes one) and gives it back when done, so there are never more states
// than threads.
class DecodeStates {
  public:
    Result<std::unique_ptr<DecodeState>> take() {
        {
            std::lock_guard guard(lock_);
            if (!free_.empty()) {
                std::unique_ptr<DecodeState> state = std::move(free_.back());
                free_.pop_back();
                return state;
            }
        }
        auto state = std::make_unique<DecodeState>();
        OW_TRY(state->decoder.ensure());
        return state;
    }

    void give_back(std::unique_ptr<DecodeState> state) {
        std::lock_guard guard(lock_);
        free_.push_back(std::move(state));
    }

    // Adds every state's decode counts to `summary`.
    void add_counts(VerifySummary& summary) const {
        std::lock_guard guard(lock_);
        for (const auto& state : free_) {
            summary.blocks_decoded += state->blocks_decoded;
            summary.zstd_bytes_decoded += state->zstd_bytes_decoded;
        }
    }

  private:
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<DecodeState>> free_;
};

// The memory a verifying thread holds besides its decoder's own: a frame
// buffer and an output buffer of the largest block.
uint64_t per_thread_bytes(const ArchiveIndex& index) {
    uint64_t largest = 0;
    for (const StoredBlockRecord& block : index.blocks)
        largest = std::max(largest, saturating_add(block.logical_size, block.stored_size));
    return saturating_add(largest, kDecoderAllowance);
}

// The state of one verification: the per-block verified flags, the decoder
// states and the running summary. Files are proven on a few threads, each
// with a decoder of its own; the failure returned is the one of the first
// failing file in file order, as a pass in order would meet it.
class Verification {
  public:
    Verification(const ArchiveSource& source, const ArchiveIndex& index,
                 const WriterOptions& options)
        : source_(source), index_(index), options_(options), verified_(index.blocks.size()) {}

    Result<VerifySummary> run() {
        if (options_.progress)
            add_progress_total(*options_.progress, verification_work_total(index_));
        OW_TRY(media_pass());
        OW_TRY(file_pass());
        OW_TRY(unreferenced_pass());
        states_.add_counts(summary_);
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
    // one of the last few proven is skipped); the proofs are independent.
    Status file_pass() {
        const uint64_t window_limit =
            std::min<uint64_t>(options_.strict_file_cache, options_.memory_limit / 16384);
        RecentFileWindow window;
        std::vector<uint32_t> proven;
        for (size_t i = 0; i < index_.manifest.files.size(); ++i) {
            const FileRow& file = index_.manifest.files[i];
            if (is_recent_duplicate_file(index_, window, file)) {
                summary_.files_reused += 1;
                summary_.file_bytes_reused += file.logical_size;
                add_done(options_, file.logical_size);
                continue;
            }
            proven.push_back(static_cast<uint32_t>(i));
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
        // Files are proven side by side. A file of many blocks takes two
        // threads: one decodes and CRC-checks a round of its blocks while the
        // other hashes the round before, so where the archive holds such a
        // file half as many files run at once. The failure returned is the
        // one of the first failing file in file order, as a pass in order
        // would meet it.
        const uint64_t per_thread = per_thread_bytes(index_);
        const uint32_t threads = static_cast<uint32_t>(affordable_jobs(
            standalone_worker_count(options_), options_.memory_limit / 8, per_thread));
        const size_t round = affordable_jobs(kRoundBlocks, options_.memory_limit / 8 / threads,
                                             saturating_mul(per_thread, 2));
        auto is_large = [&](uint32_t file) {
            return threads > 1 && round > 1 &&
                   index_.manifest.files[file].reference_count >= kLargeFileBlocks;
        };
        const bool any_large = std::ranges::any_of(proven, is_large);
        const uint32_t side_by_side = any_large ? std::max(1u, threads / 2) : threads;
        return run_indexed_jobs(proven.size(), side_by_side, "tq-verify", [&](size_t j) -> Status {
            const FileRow& file = index_.manifest.files[proven[j]];
            return is_large(proven[j]) ? prove_large_file(file, round) : prove_file(file);
        });
    }

    // Proves a file of many blocks in rounds of `round` blocks on two
    // threads: a round's blocks are decoded and CRC-checked while the
    // previous round's are hashed, in two alternating sets of decoder states.
    Status prove_large_file(const FileRow& file, size_t round) {
        OW_TRY(check_write_cancelled(options_));
        add_done(options_, file.logical_size);
        std::vector<std::unique_ptr<DecodeState>> slots;
        Status proven = [&]() -> Status {
            for (size_t i = 0; i < 2 * round; ++i)
                slots.push_back(OW_TRY(states_.take()));
            std::vector<ByteSpan> decoded(2 * round);
            Sha256 hash;
            const size_t count = file.reference_count;
            const size_t rounds = (count + round - 1) / round;
            size_t previous = 0;  // blocks decoded in the previous round
            for (size_t k = 0; k <= rounds; ++k) {
                OW_TRY(check_write_cancelled(options_));
                const size_t first = k * round;
                const size_t blocks = k < rounds ? std::min(round, count - first) : 0;
                const size_t set = (k % 2) * round;
                const size_t previous_set = round - set;
                OW_TRY(run_indexed_jobs(1 + blocks, 2, "tq-verify-file", [&](size_t j) -> Status {
                    if (j == 0) {
                        for (size_t i = 0; i < previous; ++i)
                            hash.update(decoded[previous_set + i]);
                        return {};
                    }
                    const uint32_t block_id =
                        index_.manifest.block_references[file.first_reference + first + j - 1];
                    const ByteSpan bytes = OW_TRY(decode(block_id, *slots[set + j - 1]));
                    OW_TRY(check_block_once(block_id, bytes));
                    decoded[set + j - 1] = bytes;
                    return {};
                }));
                previous = blocks;
            }
            if (hash.finish() != file.digest)
                return fail(WriterErrorKind::Integrity, "source logical File SHA-256 mismatch");
            return {};
        }();
        for (auto& slot : slots)
            states_.give_back(std::move(slot));
        return proven;
    }

    Status prove_file(const FileRow& file) {
        OW_TRY(check_write_cancelled(options_));
        add_done(options_, file.logical_size);
        std::unique_ptr<DecodeState> state = OW_TRY(states_.take());
        Status proven = prove_file_with(file, *state);
        states_.give_back(std::move(state));
        return proven;
    }

    Status prove_file_with(const FileRow& file, DecodeState& state) {
        Sha256 hash;
        for (uint32_t r = 0; r < file.reference_count; ++r) {
            const uint32_t block_id = index_.manifest.block_references[file.first_reference + r];
            const ByteSpan bytes = OW_TRY(decode(block_id, state));
            OW_TRY(check_block_once(block_id, bytes));
            hash.update(bytes);
        }
        if (hash.finish() != file.digest)
            return fail(WriterErrorKind::Integrity, "source logical File SHA-256 mismatch");
        return {};
    }

    Status unreferenced_pass() {
        std::unique_ptr<DecodeState> state = OW_TRY(states_.take());
        Status passed = [&]() -> Status {
            for (size_t id = 0; id < index_.blocks.size(); ++id) {
                if (verified_[id].load(std::memory_order_acquire))
                    continue;
                const uint32_t block_id = static_cast<uint32_t>(id);
                OW_TRY(check_block_once(block_id, OW_TRY(decode(block_id, *state))));
            }
            return {};
        }();
        states_.give_back(std::move(state));
        return passed;
    }

    // Decodes one block into the state's output buffer and counts the decode.
    Result<ByteSpan> decode(uint32_t block_id, DecodeState& state) {
        const StoredBlockRecord& block = index_.blocks[block_id];
        const size_t length = OW_TRY(decode_stored_block(source_, block, state.frame, state.output,
                                                         state.decoder, options_));
        state.blocks_decoded += 1;
        if (block.codec == BlockCodec::Zstandard)
            state.zstd_bytes_decoded += length;
        return ByteSpan(state.output.data(), length);
    }

    // Checks a block's CRCs unless they were checked already. Two threads may
    // check the same block at once; only the one that marks it counts it.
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
    DecodeStates states_;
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
