// Reads a written archive back and compares it with what the writer planned.
#include "archive/read_back.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "platform/thread.h"

namespace ordwick {

namespace {

// Compares a finished archive with the plan it was written from and stops at the first difference.
// Both header slots and the physical size come first, then the hashes of the sections and index at
// offsets taken from the planned slot. With the verify option, block payloads are cut into runs
// that helper threads check by CRC-32C, while the calling thread collects results in order and
// moves the progress counter. Media headers and descriptors are rebuilt from the staged records
// and compared byte for byte. Mismatches are Integrity errors, and long reads poll for
// cancellation between pieces.
Status integrity(const char* message) {
    return fail(WriterErrorKind::Integrity, message);
}

Status read_at(const File& file, MutableByteSpan buffer, uint64_t offset) {
    auto read = file.read_exact_at(buffer, offset);
    if (!read)
        return std::unexpected(io_error(read.error()));
    return {};
}

Result<Digest> hash_range(const File& file, uint64_t offset, uint64_t length,
                          const WriterOptions& options) {
    Sha256 hash;
    OW_TRY(hash_file_range(file, offset, length, hash, options));
    return hash.finish();
}

// A run of consecutive block payloads that one read covers: blocks
// [first, end) in the bytes [offset, offset + length), padding included.
struct PayloadRun {
    size_t first = 0;
    size_t end = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
};

// Cuts the blocks into runs of at most kReadBackRunBytes (a longer block gets a
// run of its own); a block that does not follow the one before starts a run.
std::vector<PayloadRun> plan_payload_runs(std::span<const BlockRecord> blocks) {
    std::vector<PayloadRun> runs;
    for (size_t id = 0; id < blocks.size(); ++id) {
        const uint64_t start = blocks[id].payload_offset;
        const uint64_t end = start + blocks[id].stored_size;
        if (!runs.empty()) {
            PayloadRun& run = runs.back();
            const uint64_t run_end = run.offset + run.length;
            // The first test admits gaps between payloads but sends a block that lies before the
            // end of the run into a new one, which also keeps the subtraction from going below
            // zero. The second counts gaps towards the limit: with 2 MiB runs, a run from 0 to 1.5
            // MiB takes a block ending at 1.9 MiB, but one ending at 2.2 MiB starts the next run.
            if (start >= run_end && end - run.offset <= kReadBackRunBytes) {
                run.end = id + 1;
                run.length = end - run.offset;
                continue;
            }
        }
        // No length test here, so an oversized block still gets its run. Whatever follows it fails
        // the limit above and starts another.
        runs.push_back(PayloadRun{id, id + 1, start, end - start});
    }
    return runs;
}

// Reads the runs of the Data region and checks the CRC-32C of every payload in
// them. Up to kReadBackThreads helper threads named "tq-read-back-<i>" each
// take the next unread run into a buffer of their own, so reads and CRCs run
// side by side; the caller takes the results in block order. Without helpers
// the caller reads each run itself. Dropping the checker stops and joins them.
class PayloadChecker {
  public:
    PayloadChecker(const File& file, std::span<const BlockRecord> blocks,
                   std::span<const uint32_t> crcs, const WriterOptions& options)
        : file_(file),
          blocks_(blocks),
          crcs_(crcs),
          options_(options),
          runs_(plan_payload_runs(blocks)),
          results_(runs_.size()) {
        // A single run gains nothing from a helper, so the caller reads it itself. Three runs get
        // three helpers, ten get four.
        const size_t helpers = runs_.size() > 1 ? std::min(kReadBackThreads, runs_.size()) : 0;
        for (size_t i = 0; i < helpers; ++i) {
            auto started =
                Thread::start("tq-read-back-" + std::to_string(i), 0, [this] { help(); });
            // The helpers already started can work through all runs alone, so a failed start just
            // ends the loop. If none started, take() reads on the calling thread.
            if (!started)
                break;
            helpers_.push_back(std::move(*started));
        }
    }
    ~PayloadChecker() {
        {
            // The lock is released before the joins because a helper needs the mutex to store its
            // last result. The flag is looked at between runs, so a join may wait for one whole
            // run to be read and checked.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        for (Thread& helper : helpers_)
            helper.join();
    }
    PayloadChecker(const PayloadChecker&) = delete;
    PayloadChecker& operator=(const PayloadChecker&) = delete;

    size_t run_count() const { return runs_.size(); }
    const PayloadRun& run(size_t r) const { return runs_[r]; }

    // The check of run `r`; runs are taken in order.
    Status take(size_t r) {
        if (helpers_.empty()) {
            Bytes buffer;
            return check(runs_[r], buffer);
        }
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return results_[r].has_value(); });
        // The result is moved out while its slot stays filled, so each run may be taken once: a
        // second call would not wait and would get a moved-from status.
        return std::move(*results_[r]);
    }

  private:
    void help() {
        Bytes buffer;
        while (true) {
            size_t r;
            {
                // Claiming a run under the lock gives it to one helper. The lock ends with this
                // block, so that the read and the CRCs below run in parallel with those of other
                // helpers.
                std::lock_guard lock(mutex_);
                if (stopping_ || next_ == runs_.size())
                    return;
                r = next_++;
            }
            Status result = check(runs_[r], buffer);
            std::lock_guard lock(mutex_);
            // Only the status is kept, not the payload, so helpers may run far ahead of the caller
            // while memory stays at one buffer per thread.
            results_[r] = std::move(result);
            done_.notify_all();
        }
    }

    Status check(const PayloadRun& run, Bytes& buffer) {
        OW_TRY(check_write_cancelled(options_));
        try {
            // The buffer grows but never shrinks, and starts at the usual run size, so later runs
            // of ordinary length need no new allocation. A failed allocation becomes a status that
            // a helper can pass on through results_.
            if (buffer.size() < run.length)
                buffer.resize(std::max<size_t>(static_cast<size_t>(run.length), kReadBackRunBytes));
        } catch (const std::bad_alloc&) {
            return fail(WriterErrorKind::ResourceLimit, "unable to reserve output readback buffer");
        }
        OW_TRY(read_at(file_, MutableByteSpan(buffer.data(), static_cast<size_t>(run.length)),
                       run.offset));
        for (size_t id = run.first; id < run.end; ++id) {
            const BlockRecord& block = blocks_[id];
            // Turns the file offset into a buffer offset: in a run starting at 4096, a block at
            // 4608 begins at byte 512. Padding between payloads is read with the run but enters no
            // CRC.
            const ByteSpan payload(buffer.data() + (block.payload_offset - run.offset),
                                   block.stored_size);
            if (crc32c(payload) != crcs_[id])
                return integrity("output block payload differs from what was written");
        }
        return {};
    }

    // The file, the options and both spans are borrowed, so they must outlive the checker.
    const File& file_;
    std::span<const BlockRecord> blocks_;
    std::span<const uint32_t> crcs_;
    const WriterOptions& options_;
    // Must stay declared before results_, whose size is taken from it during construction.
    std::vector<PayloadRun> runs_;
    std::mutex mutex_;
    std::condition_variable done_;
    // One slot per run, empty until a helper has checked that run; guarded by mutex_, as are next_
    // and stopping_.
    std::vector<std::optional<Status>> results_;
    size_t next_ = 0;  // the first run no helper has taken
    bool stopping_ = false;
    std::vector<Thread> helpers_;  // last: joined before the state they use goes away
};

// Adds to the done counter whatever of share × read / total is not yet added.
class ShareProgress {
  public:
    ShareProgress(const WriterOptions& options, uint64_t share, uint64_t total)
        : progress_(options.progress.get()), share_(share), total_(total) {}

    void reached(uint64_t read) {
        // Working from the running total avoids rounding drift: a share of 100 over three blocks
        // of equal size reaches 33, 66 and 100, adding 33, 33 and 34. The product may need more
        // than 64 bits, hence the wider type. A total of zero gives the whole share instead of
        // dividing by zero.
        uint64_t target =
            total_ == 0
                ? share_
                : static_cast<uint64_t>(static_cast<unsigned __int128>(share_) * read / total_);
        advance_to(target);
    }
    void finish() { advance_to(share_); }

  private:
    void advance_to(uint64_t target) {
        // A target at or below what was added changes nothing, so the counter never moves back and
        // finish() may follow a complete count. Without a progress object the bookkeeping still
        // runs.
        if (target > added_) {
            if (progress_)
                add_progress_done(*progress_, target - added_);
            added_ = target;
        }
    }
    ProgressState* progress_;
    uint64_t share_;
    uint64_t total_;
    uint64_t added_ = 0;
};

Status verify_block_payloads(const File& output, std::span<const BlockRecord> blocks,
                             std::span<const uint32_t> payload_crcs, const WriterOptions& options,
                             uint64_t verification_share) {
    // The checker indexes the CRCs by block number, so the counts must agree before it is made.
    if (blocks.size() != payload_crcs.size())
        return integrity("output block readback is incomplete");
    uint64_t total = 0;
    for (const BlockRecord& block : blocks)
        total += block.stored_size;
    PayloadChecker checker(output, blocks, payload_crcs, options);
    ShareProgress progress(options, verification_share, total);
    uint64_t read = 0;
    for (size_t r = 0; r < checker.run_count(); ++r) {
        OW_TRY(check_write_cancelled(options));
        // Results are taken in block order, so the error returned is that of the earliest failing
        // run even if a later one failed sooner. Leaving early destroys the checker, which stops
        // and joins its helpers.
        OW_TRY(checker.take(r));
        const PayloadRun& run = checker.run(r);
        for (size_t id = run.first; id < run.end; ++id) {
            read += blocks[id].stored_size;
            progress.reached(read);
        }
    }
    // Covers an empty block list, where the loop never reports anything but the share is still
    // due.
    progress.finish();
    return {};
}

Status verify_media(const File& output, uint64_t media_offset, uint64_t media_size,
                    std::span<const StagedMedia> media, const WriterOptions& options) {
    // Holds the header first and then each descriptor, so kMediaHeaderSize must not exceed
    // kMediaDescriptorSize.
    uint8_t found[kMediaDescriptorSize];
    Bytes expected = media_header_bytes(media_size, static_cast<uint32_t>(media.size()));
    OW_TRY(read_at(output, MutableByteSpan(found, kMediaHeaderSize), media_offset));
    if (std::memcmp(found, expected.data(), kMediaHeaderSize) != 0) {
        return integrity("output Media header mismatch");
    }
    for (size_t i = 0; i < media.size(); ++i) {
        const StagedMedia& record = media[i];
        expected = media_descriptor_bytes(record);
        // Descriptors follow the header without gaps, in the order of the staged records. The
        // multiplication is done in 64 bits.
        uint64_t at = media_offset + kMediaHeaderSize + uint64_t{kMediaDescriptorSize} * i;
        OW_TRY(read_at(output, MutableByteSpan(found, kMediaDescriptorSize), at));
        if (std::memcmp(found, expected.data(), kMediaDescriptorSize) != 0) {
            return integrity("output Media descriptor mismatch");
        }
        if (options.verify) {
            Digest digest = OW_TRY(
                hash_range(output, media_offset + record.region_offset, record.size, options));
            if (digest != record.digest)
                return integrity("output Media payload hash mismatch");
        }
    }
    return {};
}

}  // namespace

Status hash_file_range(const File& file, uint64_t offset, uint64_t length, Sha256& hash,
                       const WriterOptions& options) {
    // A range shorter than one piece gets a buffer of just its length. With 64 KiB pieces, 150000
    // bytes are read as 65536, 65536 and 18928; a length of zero reads nothing and leaves the hash
    // as it was.
    Bytes piece(static_cast<size_t>(std::min<uint64_t>(kMediaCopyPiece, length)));
    for (uint64_t done = 0; done < length;) {
        OW_TRY(check_write_cancelled(options));
        size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), length - done));
        OW_TRY(read_at(file, MutableByteSpan(piece.data(), n), offset + done));
        hash.update(ByteSpan(piece.data(), n));
        done += n;
    }
    return {};
}

Status verify_written_archive(const File& output, const HeaderSlotBytes& planned,
                              std::span<const StagedMedia> media,
                              std::span<const BlockRecord> blocks,
                              std::span<const uint32_t> payload_crcs, const WriterOptions& options,
                              uint64_t verification_share) {
    namespace at = header_slot_offset;
    auto u64 = [&](size_t offset) { return load_u64le(planned.data() + offset); };
    auto digest = [&](size_t offset) {
        Digest d;
        std::memcpy(d.data(), planned.data() + offset, d.size());
        return d;
    };

    HeaderSlotBytes slot;
    // Both copies must equal the plan byte for byte, so a difference in either one fails the
    // check.
    for (uint64_t offset : {kHeaderSlot0Offset, kHeaderSlot1Offset}) {
        OW_TRY(read_at(output, MutableByteSpan(slot), offset));
        if (slot != planned)
            return integrity("output header slot differs from the serialization plan");
    }

    auto info = output.info();
    if (!info)
        return std::unexpected(io_error(info.error()));
    if (info->size != u64(at::archive_size)) {
        return integrity("output physical size differs from the serialization plan");
    }

    const size_t sections[2][3] = {{at::catalog_offset, at::catalog_size, at::catalog_digest},
                                   {at::manifest_offset, at::manifest_size, at::manifest_digest}};
    for (const auto& section : sections) {
        Digest found = OW_TRY(hash_range(output, u64(section[0]), u64(section[1]), options));
        if (found != digest(section[2]))
            return integrity("output section hash mismatch");
    }

    uint64_t index_length = OW_TRY(checked_table_size(u64(at::block_count), kBlockIndexEntrySize));
    // One digest covers two ranges, the block index and then the integrity region. hash_file_range
    // leaves the hash open so they can be chained, and swapping the calls would change the result.
    Sha256 index;
    OW_TRY(hash_file_range(output, u64(at::block_index_offset), index_length, index, options));
    OW_TRY(hash_file_range(output, u64(at::integrity_offset), u64(at::integrity_size), index,
                           options));
    if (index.finish() != digest(at::index_digest))
        return integrity("output index hash mismatch");

    // The verification share is added to the progress only on this path.
    if (options.verify) {
        OW_TRY(verify_block_payloads(output, blocks, payload_crcs, options, verification_share));
    }
    if (!media.empty()) {
        OW_TRY(verify_media(output, u64(at::media_offset), u64(at::media_size), media, options));
    }
    // A last poll, so that a cancellation arriving during the final checks is still reported
    // instead of success.
    return check_write_cancelled(options);
}

}  // namespace ordwick
