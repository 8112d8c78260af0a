// Option value syntax and the application of budget, tuning and fallback options.
#include "cli/run_options.h"

#include <algorithm>
#include <array>

#include "cli/run_context.h"
#include "platform/file.h"
#include "platform/file_probe.h"

namespace ordwick {

namespace {

std::unexpected<RunError> number_error(const char* text) {
    return std::unexpected(RunError(NumberSyntaxError{text}));
}

// The size check and the error text in read_fallback_icon both state 16 MiB, so a change here
// needs the text changed too.
constexpr uint64_t kMaxFallbackIcon = 16 * kMiB;

// Loads the icon in chunks of up to 64 KiB and takes its type from the leading bytes, so the
// file's extension plays no part. An empty file matches neither signature and fails as not being
// PNG or JPEG.
RunResult<FallbackIcon> read_fallback_icon(const std::string& path) {
    File file = OW_TRY(open_regular_file(path));
    auto bytes = std::make_shared<Bytes>();
    std::array<uint8_t, 64 * 1024> chunk;
    while (bytes->size() <= kMaxFallbackIcon) {
        // Reading may go one byte past the limit, which tells an icon of exactly 16 MiB from a
        // larger one without loading the rest: at 16 MiB one more byte is asked for, and only a
        // larger file delivers it.
        size_t want = std::min<uint64_t>(chunk.size(), kMaxFallbackIcon + 1 - bytes->size());
        const size_t n = OW_TRY(file.read(std::span(chunk.data(), want)));
        if (n == 0)
            break;
        bytes->insert(bytes->end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n));
    }
    if (bytes->size() > kMaxFallbackIcon)
        return fail_text("fallback icon exceeds 16 MiB");
    static constexpr uint8_t kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    static constexpr uint8_t kJpeg[] = {0xFF, 0xD8, 0xFF};
    auto starts_with = [&](std::span<const uint8_t> prefix) {
        // The length test comes first because std::equal would read past the end of a file shorter
        // than the signature.
        return bytes->size() >= prefix.size() &&
               std::equal(prefix.begin(), prefix.end(), bytes->begin());
    };
    MediaType type;
    if (starts_with(kPng)) {
        type = MediaType::Png;
    } else if (starts_with(kJpeg)) {
        type = MediaType::Jpeg;
    } else {
        return fail_text("fallback icon must be PNG or JPEG");
    }
    return FallbackIcon{type, std::move(bytes)};
}

}  // namespace

// A leading "-" is not stripped, so "-5" fails in the loop as an invalid digit. Leading zeros are
// accepted: "007" gives 7.
RunResult<uint64_t> parse_unsigned_decimal(std::string_view text, uint64_t max) {
    if (text.empty())
        return number_error("cannot parse integer from empty string");
    if (text == "+" || text == "-")
        return number_error("invalid digit found in string");
    if (text.front() == '+')
        text.remove_prefix(1);
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return number_error("invalid digit found in string");
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap. With max 255 and value 25, digit 5
        // passes (250 / 10 = 25) and gives 255, while digit 6 fails (249 / 10 = 24).
        if (value > (max - digit) / 10)
            return number_error("number too large to fit in target type");
        value = value * 10 + digit;
    }
    return value;
}

RunResult<int64_t> parse_signed_decimal(std::string_view text, int64_t min, int64_t max) {
    if (text.empty())
        return number_error("cannot parse integer from empty string");
    if (text == "+" || text == "-")
        return number_error("invalid digit found in string");
    // With a `min` of zero or more the "-" stays in the text and is rejected as an invalid digit.
    bool negative = min < 0 && text.front() == '-';
    if (text.front() == '+' || negative)
        text.remove_prefix(1);
    // Accumulate the magnitude against the bound of the sign in use.
    uint64_t bound = negative ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
    uint64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return number_error("invalid digit found in string");
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // A digit above the bound makes the subtraction wrap to a huge number, which the first
        // test would let through; the second test catches it, as for digit 9 with bound 5.
        if (magnitude > (bound - digit) / 10 || digit > bound) {
            return number_error(negative ? "number too small to fit in target type"
                                         : "number too large to fit in target type");
        }
        magnitude = magnitude * 10 + digit;
    }
    if (!negative)
        return static_cast<int64_t>(magnitude);
    // Negating magnitude - 1 and then subtracting 1 reaches INT64_MIN, whose magnitude 2^63 does
    // not fit in int64_t. Zero, from "-0", is split off because magnitude - 1 would wrap.
    return magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1;
}

RunResult<uint64_t> parse_mib_option(std::string_view text) {
    uint64_t value = OW_TRY(parse_unsigned_decimal(text, UINT64_MAX));
    // 2^44 MiB is 2^64 bytes, the first count whose shift by 20 would lose bits.
    if (value >= (uint64_t{1} << 44))
        return fail_text("budget overflow");
    return value << 20;
}

RunStatus apply_run_options(const SourceTreeSize* measured, const RunOptions& options,
                            ImportLimits& limits, WriterOptions& writer) {
    writer.display_fallback = current_display_fallback();
    // Either option replaces the thread's fallback as a whole: with only a title given, an icon
    // from the run context is dropped, not merged.
    if (options.fallback_title || options.fallback_icon) {
        std::optional<FallbackIcon> icon;
        if (options.fallback_icon)
            icon = OW_TRY(read_fallback_icon(*options.fallback_icon));
        DisplayFallback fallback;
        fallback.fallback_title = options.fallback_title;
        fallback.fallback_icon = std::move(icon);
        writer.display_fallback = std::move(fallback);
    }

    // The measurement only fills in budgets that have no explicit option, and mostly raises them:
    // 10,000 entries ask for 14,096 nodes, but a larger preset limit stays, up to the cap of
    // 1,000,000.
    if (measured) {
        if (!options.max_nodes) {
            limits.max_nodes = std::min<uint64_t>(
                std::max(saturating_add(measured->entries, 4096), limits.max_nodes), 1'000'000);
        }
        if (!options.inventory_mib) {
            // A quarter more than the estimate plus 16 MiB: 100 MiB becomes 141 MiB. The result is
            // capped at 1 GiB.
            uint64_t sized =
                saturating_add(saturating_mul(measured->inventory_estimate / 4, 5), 16 * kMiB);
            limits.inventory_bytes = std::min(std::max(sized, limits.inventory_bytes), kGiB);
        }
        if (!options.memory_mib) {
            uint64_t wanted = saturating_add(saturating_mul(limits.inventory_bytes, 2), 512 * kMiB);
            writer.memory_limit = std::max(writer.memory_limit, wanted);
        }
    }

    if (options.max_nodes)
        limits.max_nodes = *options.max_nodes;
    if (options.inventory_mib)
        limits.inventory_bytes = *options.inventory_mib;
    if (options.memory_mib)
        writer.memory_limit = *options.memory_mib;
    if (options.temp_mib)
        writer.temp_disk_budget = *options.temp_mib;
    // Written in either case, so the caller's earlier value does not survive, unlike the settings
    // around it that change only when their option is given.
    limits.paranoid = options.paranoid ? 1 : 0;
    if (options.no_compress)
        writer.compress = 0;
    if (options.workers)
        writer.workers = *options.workers;
    if (options.level)
        writer.zstd_level = *options.level;
    if (options.min_gain_bp)
        writer.min_gain_bp = *options.min_gain_bp;
    if (options.compressed_chunk_kib) {
        // 0x400000 KiB is 2^32 bytes, which would wrap the 32-bit product below to 0.
        if (*options.compressed_chunk_kib >= 0x400000)
            return fail_text("--compressed-chunk-kib is too large");
        writer.compressed_chunk_size = *options.compressed_chunk_kib * 1024;
    }
    // Checked last so that it sees the final limits. On failure both `limits` and `writer` have
    // already been changed.
    OW_TRY(validate_import_limits(limits));
    return {};
}

}  // namespace ordwick
