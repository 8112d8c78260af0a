// Lowercase hex writers and parsers for identifiers and digests.
#include "base/bytes.h"

namespace ordwick {

namespace {
// Converts between bytes and hexadecimal text. parse_hex and parse_digest_hex share one parser
// that takes the expected length from its output buffer, while parse_hex_u64 folds its digits
// straight into an integer; all three read digits through hex_digit_value. Both writers index this
// lowercase table, so their output also passes lowercase-only parsing.
constexpr char kDigits[] = "0123456789abcdef";

// The length is checked before anything is stored, but a bad digit in pair i leaves bytes 0 to i -
// 1 already overwritten, so `out` means nothing after false.
bool parse_hex_impl(std::string_view text, MutableByteSpan out, bool lowercase_only) {
    if (text.size() != out.size() * 2)
        return false;
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = hex_digit_value(text[2 * i], lowercase_only);
        int lo = hex_digit_value(text[2 * i + 1], lowercase_only);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}
}  // namespace

int hex_digit_value(char c, bool lowercase_only) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (!lowercase_only && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string to_hex(ByteSpan bytes) {
    std::string out;
    out.resize(bytes.size() * 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return out;
}

std::string hex_u64(uint64_t value) {
    std::string out(16, '0');
    // Fills from the right because each step yields the lowest digit: 0x2f puts 'f' at 15 and '2'
    // at 14.
    for (int i = 15; i >= 0; --i) {
        out[static_cast<size_t>(i)] = kDigits[value & 15];
        value >>= 4;
    }
    return out;
}

bool parse_hex(std::string_view text, MutableByteSpan out) {
    return parse_hex_impl(text, out, false);
}

std::optional<Digest> parse_digest_hex(std::string_view text, bool lowercase_only) {
    Digest d{};
    if (!parse_hex_impl(text, d, lowercase_only))
        return std::nullopt;
    return d;
}

std::optional<uint64_t> parse_hex_u64(std::string_view text) {
    if (text.size() != 16)
        return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        int d = hex_digit_value(c, false);
        if (d < 0)
            return std::nullopt;
        v = v << 4 | static_cast<uint64_t>(d);
    }
    return v;
}

}  // namespace ordwick
