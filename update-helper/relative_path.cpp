// Relative paths: UTF-16 code unit order over UTF-8 text, the user-data test and path joining.
#include "relative_path.h"

#include <cstdint>
#include <optional>

namespace ordwick::update_helper {
namespace {

// Decodes one code point starting at `pos`; nullopt for an invalid sequence (one byte consumed).
std::optional<char32_t> decode_utf8(std::string_view text, size_t& pos) {
    // Plain char may be signed, and a byte such as 0xC3 would then be negative and miss every
    // range below.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // C0 and C1 could only start overlong forms, and F5 upward would exceed U+10FFFF. These bytes,
    // like stray continuation bytes, end in the last branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        ++pos;
        return std::nullopt;
    }
    if (pos + length > text.size()) {
        ++pos;
        return std::nullopt;
    }
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        // Only the lead byte is consumed, so the byte that broke the sequence is decoded afresh by
        // the next call.
        if ((next & 0xC0) != 0x80) {
            ++pos;
            return std::nullopt;
        }
        // Each continuation byte adds six bits: for C3 A9 the value goes from 3 to (3 << 6) | 0x29
        // = 0xE9.
        value = (value << 6) | (next & 0x3F);
    }
    // Catches what the lead byte cannot show: overlong forms (E0 80 80 gives 0, below 0x800),
    // surrogates, and F4 sequences past the last code point.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++pos;
        return std::nullopt;
    }
    pos += length;
    return value;
}

// Yields the UTF-16 code units of UTF-8 text one at a time. A byte that starts no valid
// sequence yields 0xDC00 plus its value, so that every text still has a total order.
class Utf16Units {
  public:
    // Keeps only a view, so the text must outlive this object.
    explicit Utf16Units(std::string_view text) : text_(text) {}

    std::optional<uint16_t> next() {
        // Zero can mean "nothing pending" because a low surrogate is at least 0xDC00.
        if (pending_low_ != 0) {
            const uint16_t unit = pending_low_;
            pending_low_ = 0;
            return unit;
        }
        if (pos_ >= text_.size()) {
            return std::nullopt;
        }
        // decode_utf8 moves `pos_` even when it fails, so the offending byte has to be found from
        // the saved start.
        const size_t start = pos_;
        const std::optional<char32_t> point = decode_utf8(text_, pos_);
        if (!point) {
            return static_cast<uint16_t>(0xDC00 + static_cast<unsigned char>(text_[start]));
        }
        if (*point < 0x10000) {
            return static_cast<uint16_t>(*point);
        }
        // U+1F600 has offset 0xF600: the high unit is 0xD800 + 0x3D = 0xD83D, returned now, and
        // the low unit 0xDC00 + 0x200 = 0xDE00 waits for the next call.
        const char32_t offset = *point - 0x10000;
        pending_low_ = static_cast<uint16_t>(0xDC00 + (offset & 0x3FF));
        return static_cast<uint16_t>(0xD800 + (offset >> 10));
    }

  private:
    std::string_view text_;
    size_t pos_ = 0;
    uint16_t pending_low_ = 0;
};

}  // namespace

// Differs from byte order above U+FFFF: U+1F600 starts with unit 0xD83D and sorts before U+FF21,
// although its UTF-8 bytes are greater.
int compare_utf16(std::string_view a, std::string_view b) {
    Utf16Units left(a);
    Utf16Units right(b);
    for (;;) {
        const std::optional<uint16_t> x = left.next();
        const std::optional<uint16_t> y = right.next();
        // One text has run out, so the one with units left is the greater.
        if (!x || !y) {
            if (x) {
                return 1;
            }
            if (y) {
                return -1;
            }
            // Equal units; only texts with invalid bytes can get here unequal.
            return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
        }
        if (*x != *y) {
            return *x < *y ? -1 : 1;
        }
    }
}

// Compares whole components, not joined text: {"a", "b"} comes before {"a-b"}, though "a-b" sorts
// before "a/b" as text. A folder's path comes before the paths below it.
bool RelativePathLess::operator()(const RelativePath& a, const RelativePath& b) const {
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < common; ++i) {
        const int order = compare_utf16(a[i], b[i]);
        if (order != 0) {
            return order < 0;
        }
    }
    return a.size() < b.size();
}

// Only the first component counts, with ASCII case ignored: "User/x" matches, "users/x" and
// "data/user" do not.
bool is_user_data_path(const RelativePath& path) {
    if (path.empty()) {
        return false;
    }
    const std::string& first = path.front();
    if (first.size() != 4) {
        return false;
    }
    constexpr std::string_view kUser = "user";
    for (size_t i = 0; i < 4; ++i) {
        char c = first[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != kUser[i]) {
            return false;
        }
    }
    return true;
}

// Relies on components not being empty: a leading empty one would get no separator after it.
std::string path_text(const RelativePath& path) {
    std::string text;
    for (const std::string& component : path) {
        if (!text.empty()) {
            text += '/';
        }
        text += component;
    }
    return text;
}

// An empty folder means the current one, so the name stays relative and does not become "/name".
std::string join_path(const std::string& folder, std::string_view name) {
    if (folder.empty()) {
        return std::string(name);
    }
    std::string joined = folder;
    if (joined.back() != '/') {
        joined += '/';
    }
    joined += name;
    return joined;
}

std::string join_path(const std::string& folder, const RelativePath& path) {
    return join_path(folder, path_text(path));
}

// "a//b" gives "a", "/b" gives "/", and a bare "b" gives an empty string, which join_path accepts
// as a folder.
std::string parent_folder(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return {};
    }
    // Keep the root itself; drop any run of separators before the last component.
    size_t end = slash;
    while (end > 0 && path[end - 1] == '/') {
        --end;
    }
    return end == 0 ? std::string("/") : path.substr(0, end);
}

// A path ending in '/' gives an empty string.
std::string last_component(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool has_non_ascii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) > 127) {
            return true;
        }
    }
    return false;
}

// Accepts an empty text and NUL bytes, so parse_manifest_line tests for those itself.
bool is_valid_utf8(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        if (!decode_utf8(text, pos)) {
            return false;
        }
    }
    return true;
}

}  // namespace ordwick::update_helper
