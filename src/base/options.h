// The options and limits record of every long operation, the shared cancel token
// and progress counters, and the budget and cancellation checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/media_type.h"

namespace ordwick {

// A shared flag that starts clear and, once set, stays set.
class CancelFlag {
  public:
    void set() { flag_.store(1, std::memory_order_release); }
    bool is_set() const { return flag_.load(std::memory_order_acquire) != 0; }

  private:
    std::atomic<uint8_t> flag_{0};
};
using CancelToken = std::shared_ptr<CancelFlag>;

inline CancelToken new_cancel_token() {
    return std::make_shared<CancelFlag>();
}
inline bool is_cancelled(const CancelToken& token) {
    return token->is_set();
}
inline void set_cancelled(const CancelToken& token) {
    token->set();
}
inline bool cancel_requested(const CancelToken* token) {
    return token && *token && (*token)->is_set();
}

struct ProgressState {
    std::atomic<uint64_t> total{0};
    std::atomic<uint64_t> done{0};
    std::atomic<uint64_t> reserve{0};
};
using ProgressCounters = std::shared_ptr<ProgressState>;

inline ProgressCounters new_progress_counters() {
    return std::make_shared<ProgressState>();
}
// Announces `amount` bytes of work, first consuming any reserve announced ahead.
void add_progress_total(ProgressState& counters, uint64_t amount);
inline void add_progress_done(ProgressState& counters, uint64_t amount) {
    counters.done.fetch_add(amount, std::memory_order_relaxed);
}

struct FallbackIcon {
    MediaType type = MediaType::Png;
    std::shared_ptr<const Bytes> bytes;
};

struct DisplayFallback {
    std::optional<uint64_t> application_id;
    std::optional<std::string> fallback_title;
    std::optional<std::string> fallback_publisher;
    std::optional<FallbackIcon> fallback_icon;
    uint8_t override_present = 0;
};

// The archives a run reads and what it says of them (reader/archive_views.h).
class ArchiveViews;
// A gate that opens once (base/once_gate.h).
class OnceGate;
// Where a run's readers hand their decoded blocks (reader/decoded_blocks.h).
class DecodedBlocks;

inline constexpr uint64_t kKiB = 1024;
inline constexpr uint64_t kMiB = 1024 * 1024;
inline constexpr uint64_t kGiB = 1024 * kMiB;
inline constexpr uint64_t kTiB = 1024 * kGiB;

struct WriterOptions {
    std::optional<DisplayFallback> display_fallback;
    CancelToken cancel = new_cancel_token();
    ProgressCounters progress = new_progress_counters();
    uint64_t memory_limit = 512 * kMiB;
    uint64_t dedup_index_limit = 256 * kMiB;
    uint64_t max_file_size = static_cast<uint64_t>(INT64_MAX);
    uint64_t max_archive_size = static_cast<uint64_t>(INT64_MAX);
    uint64_t temp_disk_budget = kTiB;
    uint64_t adaptive_budget = kMiB;
    uint64_t queue_budget = 32 * kMiB;
    uint32_t max_files = 1'000'000;
    uint32_t max_directories = 1'000'000;
    uint32_t max_entries = 2'000'000;
    uint32_t max_name_bytes = 4096;
    uint32_t chunk_size = 256 * 1024;
    int32_t zstd_level = 3;
    uint32_t compressed_chunk_size = 64 * 1024;
    uint16_t min_gain_bp = 2500;
    uint16_t strict_file_cache = 128;
    uint8_t keep_firmware = 1;
    uint8_t adaptive = 0;
    uint8_t compress = 1;
    uint8_t verify = 1;
    uint8_t durable = 1;
    uint8_t workers = 0;
    uint8_t compaction_threshold = 0;
    // Recipe scans the command runs beside its writes (set by "pack" and
    // "add"); the writes' automatic thread counts leave processors to them.
    uint32_t recipe_scan_lanes = 0;
    // Opened when those scans have all ended; from then on the writes take
    // the processors the scans had. Null: the lanes hold for the whole run.
    std::shared_ptr<OnceGate> recipe_scans_ended;
    // Set by the command layer for the length of a run; null: every open of
    // an archive stands alone and nothing is said of damaged header slots.
    std::shared_ptr<ArchiveViews> archive_views;
    // Set by an extraction whose recipe proves the archive's blocks beside
    // it: its block readers hand each block they decoded and checked there.
    std::shared_ptr<DecodedBlocks> decoded_blocks;
};

// The memory estimate of one long operation; belongs to one thread.
struct WriterMemory {
    uint64_t current = 0;
    uint64_t peak = 0;
    uint64_t limit = 0;

    static WriterMemory for_options(const WriterOptions& options) {
        return {0, 0, options.memory_limit};
    }
};

WriterOptions default_writer_options();
Status validate_writer_options(const WriterOptions& options);
bool is_valid_chunk_size(uint32_t size);
// The Cancelled error "archive write cancelled" when the options' token is set.
Status check_write_cancelled(const WriterOptions& options);
// Charges `amount` bytes under `label`; see the definition for the failure rules.
Status charge_writer_memory(WriterMemory& memory, uint64_t amount, const std::string& label);
// Returns `amount` bytes to the estimate (never below zero).
void release_writer_memory(WriterMemory& memory, uint64_t amount);
Status check_temp_disk_budget(const WriterOptions& options, uint64_t total);
Result<uint64_t> checked_table_size(uint64_t count, uint64_t record_size);
Status check_byte_limit(const std::optional<std::string>& text, uint64_t limit,
                        const std::string& label);
Status check_nonzero_identifier(const std::optional<std::array<uint8_t, 16>>& identifier,
                                const std::string& label);

}  // namespace ordwick
