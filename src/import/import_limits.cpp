// Import limit bounds and the shared import checks.
#include "import/import_limits.h"

#include <algorithm>

namespace ordwick {

namespace {

bool in_range(uint64_t value, uint64_t low, uint64_t high) {
    return value >= low && value <= high;
}
// Tests the top bit: values up to 2^63 - 1 pass, zero included, while 2^63 turns negative in the
// cast and fails.
bool non_negative(uint64_t value) {
    return static_cast<int64_t>(value) >= 0;
}

WriterError invalid_hex_identity() {
    return invalid_input_error("invalid hexadecimal identity");
}

// Looks at the text before the first dot, folded to upper case, so "nul.tar.gz" and "Com1.txt" are
// reserved while "COM0", "COM10" and "console" are not.
bool is_reserved_stem(std::string_view component) {
    std::string stem(component.substr(0, component.find('.')));
    for (char& c : stem) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CLOCK$")
        return true;
    // The size test comes first so that stem[3] exists when it is read.
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
           stem[3] >= '1' && stem[3] <= '9';
}

// Judges one piece from split_fields. A leading, trailing or doubled slash yields an empty piece,
// so "/a", "a/" and "a//b" are all refused here.
bool is_unsafe_component(std::string_view component) {
    if (component.empty() || component == "." || component == ".." || component.size() > 240)
        return true;
    // Windows drops trailing dots and spaces, so "a." and "a" would end up as the same file there.
    if (component.back() == '.' || component.back() == ' ')
        return true;
    for (char ch : component) {
        // Plain char may be signed. Without the cast, bytes from 0x80 up could compare as negative
        // numbers and be mistaken for control characters.
        auto b = static_cast<uint8_t>(ch);
        if (b >= 0x80 || b < 0x20 || b == 0x7F)
            return true;
        if (std::string_view("\\:<>\"|?*").find(ch) != std::string_view::npos)
            return true;
    }
    return false;
}

}  // namespace

// Zero is refused for the budgets that go through in_range, but passes for the file, total,
// segment, image and work budgets, which have just an upper bound.
Status validate_import_limits(const ImportLimits& l) {
    bool ok = in_range(l.max_manifest_bytes, 1, 16 * kMiB) && in_range(l.max_snapshots, 1, 4096) &&
              in_range(l.max_nodes, 1, 1'000'000) && in_range(l.max_path_depth, 1, 64) &&
              in_range(l.max_path_bytes, 1, 4096) && in_range(l.inventory_bytes, kMiB, kGiB) &&
              non_negative(l.max_file_bytes) && non_negative(l.max_total_bytes) &&
              l.max_segment_bytes <= kGiB && l.max_image_bytes <= UINT32_MAX &&
              non_negative(l.max_work_bytes);
    if (!ok)
        return std::unexpected(resource_limit_error("unsupported import resource limits"));
    return {};
}

WriterError unsupported_import_profile(std::string_view reason) {
    return invalid_input_error("unsupported import profile: " + std::string(reason));
}

Status validate_portable_path(std::string_view path, const ImportLimits& limits) {
    auto too_long = [] {
        return std::unexpected(invalid_input_error("empty, long or deep import path"));
    };
    // The length is checked before the split, which bounds the number of pieces that can be built.
    if (path.empty() || path.size() > limits.max_path_bytes)
        return too_long();
    std::vector<std::string_view> components = split_fields(path, '/');
    // Depth counts components, the file name included: "a/b/c" has depth 3.
    if (components.size() > limits.max_path_depth)
        return too_long();
    for (std::string_view component : components) {
        if (is_unsafe_component(component)) {
            return std::unexpected(unsupported_import_profile("unsafe or non-ASCII portable path"));
        }
        if (is_reserved_stem(component)) {
            return std::unexpected(invalid_input_error("Windows reserved path component"));
        }
    }
    return {};
}

std::string join_portable_path(const std::string& base, std::string_view relative) {
    std::string joined = base;
    for (std::string_view component : split_fields(relative, '/')) {
        // An empty base gets no leading slash and a base that ends in one gets no second: "" and
        // "a/b" give "a/b", "x/" and "a" give "x/a".
        if (!joined.empty() && joined.back() != '/')
            joined.push_back('/');
        joined.append(component);
    }
    return joined;
}

Status check_import_cancelled(const CancelToken& token) {
    // An empty token counts as not cancelled, so callers without cancellation can pass one.
    if (token && is_cancelled(token))
        return std::unexpected(cancelled_error("import cancelled"));
    return {};
}

std::string hex_lower(ByteSpan bytes) {
    return to_hex(bytes);
}

Result<std::array<uint8_t, 16>> parse_hex_identity(std::string_view text) {
    std::array<uint8_t, 16> out{};
    if (!parse_hex(text, out))
        return std::unexpected(invalid_hex_identity());
    return out;
}

Result<std::array<uint8_t, 32>> parse_build_id(std::string_view text) {
    std::array<uint8_t, 32> out{};
    if (!parse_hex(text, out))
        return std::unexpected(invalid_hex_identity());
    return out;
}

Result<uint64_t> parse_title_id(std::string_view text) {
    auto value = parse_hex_u64(text);
    if (!value)
        return std::unexpected(invalid_hex_identity());
    return *value;
}

Result<Bytes> decode_bounded_hex(std::string_view text, uint64_t max_bytes) {
    // The size is halved instead of doubling max_bytes, which could overflow. Odd lengths are
    // refused first because halving would round them down. Both tests precede the allocation
    // below.
    if (text.size() % 2 != 0 || text.size() / 2 > max_bytes) {
        return std::unexpected(invalid_input_error("bounded receipt hex invalid"));
    }
    Bytes out(text.size() / 2);
    if (!parse_hex(text, out))
        return std::unexpected(invalid_input_error("bounded receipt hex invalid"));
    return out;
}

// The pieces are views into the caller's text, which must outlive them. N separators give N + 1
// pieces, so even an empty line yields one empty piece and the first element exists.
std::vector<std::string_view> split_fields(std::string_view line, char separator) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        size_t at = line.find(separator, start);
        if (at == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, at - start));
        // After a trailing separator, start equals the line's size. The next search finds nothing
        // and substr at that position validly gives the last, empty piece.
        start = at + 1;
    }
}

}  // namespace ordwick
