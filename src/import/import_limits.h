// The resource record of every import (ImportLimits) and the checks that all
// import code shares: limit bounds, portable relative paths, unsupported values,
// cancellation and fixed-width hexadecimal identifiers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"

namespace ordwick {

struct ImportLimits {
    uint64_t max_manifest_bytes = kMiB;
    uint64_t max_snapshots = 1024;
    uint64_t max_nodes = 100'000;
    uint64_t max_path_bytes = 4096;
    uint64_t max_path_depth = 64;
    uint64_t max_file_bytes = kTiB;
    uint64_t max_total_bytes = 4 * kTiB;
    uint64_t max_segment_bytes = 256 * kMiB;
    uint64_t max_image_bytes = 512 * kMiB;
    uint64_t max_work_bytes = 4 * kGiB;
    uint64_t inventory_bytes = 64 * kMiB;
    uint8_t paranoid = 0;

    bool operator==(const ImportLimits&) const = default;
};

// The record every command starts from.
inline ImportLimits default_import_limits() {
    return ImportLimits{};
}

// ResourceLimit "unsupported import resource limits" when any budget is out of
// its accepted range; `paranoid` is not examined.
Status validate_import_limits(const ImportLimits& limits);

// InvalidInput "unsupported import profile: " followed by `reason`.
WriterError unsupported_import_profile(std::string_view reason);

// Accepts a "/"-separated relative path that is portable and safe on every
// platform the archives travel to.
Status validate_portable_path(std::string_view path, const ImportLimits& limits);
// Appends the components of a validated relative path to `base`.
std::string join_portable_path(const std::string& base, std::string_view relative);

// Cancelled "import cancelled" once the token is set.
Status check_import_cancelled(const CancelToken& token);

// Two lowercase hexadecimal digits per byte, in byte order.
std::string hex_lower(ByteSpan bytes);
// Exactly 32 / 64 / 16 hexadecimal digits, either case; else InvalidInput
// "invalid hexadecimal identity".
Result<std::array<uint8_t, 16>> parse_hex_identity(std::string_view text);
Result<std::array<uint8_t, 32>> parse_build_id(std::string_view text);
Result<uint64_t> parse_title_id(std::string_view text);
// Hexadecimal text of any even length decoding to at most `max_bytes` bytes;
// else InvalidInput "bounded receipt hex invalid".
Result<Bytes> decode_bounded_hex(std::string_view text, uint64_t max_bytes);

// The pieces of `line` between `separator` characters, empty pieces included.
std::vector<std::string_view> split_fields(std::string_view line, char separator);

}  // namespace ordwick
