// Option defaults and validation, progress announcements and budget checks.
#include "base/options.h"

#include <zstd.h>

#include <algorithm>

namespace ordwick {

// Keeps the shared progress counters, checks the options of a run and accounts for its memory and
// temporary disk use. validate_writer_options returns the first broken rule as InvalidInput, while
// going over a budget gives ResourceLimit. The progress counters are atomic, so several threads
// may announce work at once; WriterMemory has plain fields and must stay with one thread.
void add_progress_total(ProgressState& counters, uint64_t amount) {
    uint64_t reserve = counters.reserve.load(std::memory_order_relaxed);
    uint64_t taken;
    // A failed exchange reloads `reserve`, so `taken` is worked out again from the current value.
    // With a reserve of 100, an amount of 30 leaves 70 and adds nothing to the total; an amount of
    // 150 empties the reserve and adds 50.
    do {
        taken = std::min(reserve, amount);
    } while (!counters.reserve.compare_exchange_weak(reserve, reserve - taken,
                                                     std::memory_order_relaxed));
    counters.total.fetch_add(amount - taken, std::memory_order_relaxed);
}

WriterOptions default_writer_options() {
    return WriterOptions{};
}

bool is_valid_chunk_size(uint32_t size) {
    return size == 65536 || size == 131072 || size == 262144 || size == 524288 || size == 1048576;
}

Status check_write_cancelled(const WriterOptions& options) {
    // A null token counts as not cancelled.
    if (options.cancel && options.cancel->is_set()) {
        return fail(WriterErrorKind::Cancelled, "archive write cancelled");
    }
    return {};
}

Status validate_writer_options(const WriterOptions& o) {
    // Comes first, so a cancelled run reports Cancelled even if its options are invalid too.
    OW_TRY(check_write_cancelled(o));
    auto invalid = [](const char* message) { return fail(WriterErrorKind::InvalidInput, message); };
    if (o.workers > 8)
        return invalid("compression workers must be 0 (automatic) or 1 through 8");
    if (o.compaction_threshold > 100)
        return invalid("automatic compaction threshold must be 0 through 100");
    if (o.strict_file_cache > 128)
        return invalid("Strict file cache cannot exceed 128 entries");
    if (o.temp_disk_budget < 256)
        return invalid("temporary disk budget must allow a header");
    if (!is_valid_chunk_size(o.chunk_size))
        return invalid("chunk size must be 64, 128, 256, 512, or 1024 KiB");
    // Zero skips both tests. With 256 KiB chunks, 64, 128 and 256 KiB pass and 512 KiB fails.
    if (o.compressed_chunk_size != 0 &&
        (!is_valid_chunk_size(o.compressed_chunk_size) || o.compressed_chunk_size > o.chunk_size)) {
        return invalid(
            "compressed chunk size must be 0 or a valid chunk size up to the chunk size");
    }
    uint64_t reserve = 0;
    if (o.compress) {
        if (o.zstd_level < 1 || o.zstd_level > 13) {
            return invalid("Zstandard compression level must be from 1 through 13");
        }
        if (o.min_gain_bp > 5000)
            return invalid("minimum compression savings cannot exceed 5000 basis points");
        // ZSTD_compressBound gives the worst-case compressed size of one chunk; the fixed
        // allowances add 32 MiB, or 40 MiB with verify on.
        reserve = ZSTD_compressBound(o.chunk_size) + (o.verify ? 8 * kMiB : 0) + 32 * kMiB;
    } else if (o.min_gain_bp > 5000) {
        // The savings limit holds without compression as well, whereas zstd_level is then not
        // looked at.
        return invalid("minimum compression savings cannot exceed 5000 basis points");
    }
    // Without compression `reserve` is 0 and two chunks are enough: 512 KiB for chunks of 256 KiB.
    if (o.memory_limit < reserve + 2ull * o.chunk_size) {
        return invalid("memory limit is too small for the configured chunk and codec buffers");
    }
    // The two sizes are compared as signed numbers, so a value above INT64_MAX turns negative and
    // fails the lower bound just as zero does.
    bool limits_ok = o.max_files >= 1 && o.max_files <= 33'554'432 && o.max_directories >= 1 &&
                     o.max_directories <= 16'777'216 && o.max_entries >= 1 &&
                     o.max_entries <= 50'331'648 && o.max_name_bytes >= 1 &&
                     o.max_name_bytes <= 4096 && static_cast<int64_t>(o.max_file_size) >= 1 &&
                     static_cast<int64_t>(o.max_archive_size) >= 256;
    if (!limits_ok)
        return invalid("writer limits are zero or exceed the TQ 0.1 normative limits");
    return {};
}

// The two failures leave different states. On overflow the estimate is untouched; past the limit
// the amount stays charged and counts in the peak, so a caller that carries on has to release it.
// With a limit of 100 and 90 in use, charging 10 passes, while charging 20 fails and leaves
// current and peak at 110.
Status charge_writer_memory(WriterMemory& memory, uint64_t amount, const std::string& label) {
    uint64_t next;
    if (__builtin_add_overflow(memory.current, amount, &next)) {
        return fail(WriterErrorKind::ResourceLimit, "estimated memory accounting overflow");
    }
    memory.current = next;
    memory.peak = std::max(memory.peak, next);
    if (next > memory.limit) {
        return fail(WriterErrorKind::ResourceLimit,
                    "writer memory estimate exceeds configured limit while accounting " + label);
    }
    return {};
}

// The peak is kept. Releasing 50 from 30 gives 0 instead of wrapping to a huge unsigned value.
void release_writer_memory(WriterMemory& memory, uint64_t amount) {
    memory.current = amount > memory.current ? 0 : memory.current - amount;
}

Status check_temp_disk_budget(const WriterOptions& options, uint64_t total) {
    // Nothing is accumulated here: the caller passes the sum of its temporary files, and a sum
    // equal to the budget passes.
    if (total > options.temp_disk_budget) {
        return fail(WriterErrorKind::ResourceLimit,
                    "combined temporary files exceed configured disk budget");
    }
    return {};
}

Result<uint64_t> checked_table_size(uint64_t count, uint64_t record_size) {
    return checked_mul(count, record_size, "table size overflow");
}

Status check_byte_limit(const std::optional<std::string>& text, uint64_t limit,
                        const std::string& label) {
    if (!text)
        return {};
    // An absent text passes but a present, empty one does not. The limit counts bytes, not
    // characters, and an embedded NUL is refused with the same error.
    if (text->empty() || text->size() > limit || text->find('\0') != std::string::npos) {
        return fail(WriterErrorKind::InvalidInput, label + " is empty or exceeds its byte limit");
    }
    return {};
}

Status check_nonzero_identifier(const std::optional<std::array<uint8_t, 16>>& identifier,
                                const std::string& label) {
    // Absence is expressed by an empty optional, not by zeros; a single nonzero byte is enough to
    // pass.
    if (identifier &&
        std::all_of(identifier->begin(), identifier->end(), [](uint8_t b) { return b == 0; })) {
        return fail(WriterErrorKind::InvalidInput,
                    label + " cannot be present with an all-zero identifier");
    }
    return {};
}

}  // namespace ordwick
