// The parsed options of one command line (RunOptions), their number syntax, and
// how the budget, tuning and display-fallback options shape the run's
// WriterOptions and ImportLimits.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/options.h"
#include "cli/run_status.h"
#include "cli/source_tree_size.h"
#include "import/import_limits.h"

namespace ordwick {

enum class RecipeChoice : uint8_t { Unset, On, Off };

struct RunOptions {
    std::optional<uint64_t> memory_mib;  // bytes
    std::optional<uint64_t> temp_mib;    // bytes
    std::optional<uint64_t> max_nodes;
    std::optional<uint64_t> inventory_mib;  // bytes
    std::optional<std::string> fallback_title;
    std::optional<std::string> fallback_icon;  // a path
    std::optional<std::string> platform;
    std::optional<uint32_t> compressed_chunk_kib;
    std::optional<int32_t> level;
    std::optional<uint32_t> update_version;
    std::set<std::string> dlc;
    std::set<std::string> tree_root;
    std::optional<uint16_t> min_gain_bp;
    std::optional<uint8_t> workers;
    bool latest = false;
    bool no_compress = false;
    bool paranoid = false;
    bool skip_dlc = false;
    bool omit_firmware = false;
    bool frontend = false;
    bool no_trail = false;
    bool no_restore = false;
    bool require_restore = false;
    bool ignore_restore = false;
    RecipeChoice recipe = RecipeChoice::Unset;

    bool operator==(const RunOptions&) const = default;
};

// Decimal numbers of option values: an optional "+" (or "-" where `min` is
// negative) and one or more ASCII digits. Failures are the number-syntax texts,
// decided by the first character that fails.
RunResult<uint64_t> parse_unsigned_decimal(std::string_view text, uint64_t max);
RunResult<int64_t> parse_signed_decimal(std::string_view text, int64_t min, int64_t max);

// A MiB count as a byte count; "budget overflow" from 2^44 MiB on.
RunResult<uint64_t> parse_mib_option(std::string_view text);

// Applies the options (and, when given, the measurement of the input tree) to
// the run's limits and writer options, then validates the limits.
RunStatus apply_run_options(const SourceTreeSize* measured, const RunOptions& options,
                            ImportLimits& limits, WriterOptions& writer);

}  // namespace ordwick
