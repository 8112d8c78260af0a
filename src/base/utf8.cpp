// UTF-8 validation.
#include "base/utf8.h"

#include <cstddef>
#include <cstdint>

namespace ordwick {

// Checks, decodes, trims and folds UTF-8 text held as plain bytes. The strict check here accepts
// just what the standard allows, and lossy_utf8_text uses it to decide whether a text can be
// copied unchanged or has to go through the replacing decoder. Trimming steps through the text
// with the single-character decoder, whose error value counts as no white space. Case folding
// touches ASCII letters alone.
bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size())
            return false;
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (cc & 0x3F);
        }
        // Refuses values written longer than needed, surrogates and anything above U+10FFFF. The
        // bytes C0 80 decode to 0 in two bytes, below the 0x80 where that length starts, and so
        // fail.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

// `pos` must lie inside the text, as the first byte is read unchecked. Failure gives 0xFFFFFFFF
// with length 1, so a caller that adds the length always moves on and resumes at the next byte.
std::pair<char32_t, size_t> decode_utf8_at(std::string_view text, size_t pos) {
    auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    uint8_t b0 = byte(pos);
    if (b0 < 0x80)
        return {b0, 1};
    size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (length == 0 || pos + length > text.size())
        return {0xFFFFFFFF, 1};
    // The shift leaves the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3 and 0x07
    // for 4.
    char32_t value = b0 & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        uint8_t b = byte(pos + i);
        if ((b & 0xC0) != 0x80)
            return {0xFFFFFFFF, 1};
        value = (value << 6) | (b & 0x3F);
    }
    return {value, length};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Scans forward both times, since characters are decoded from their lead byte. White space inside
// is kept because `end` moves only past other characters: " a b " gives begin 1 and end 4, hence
// "a b". A text of white space alone gives an empty view.
std::string_view trim_white_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        auto [c, length] = decode_utf8_at(text, begin);
        if (!is_white_space(c))
            break;
        begin += length;
    }
    size_t end = begin;  // one past the last character that is not white space
    for (size_t pos = begin; pos < text.size();) {
        auto [c, length] = decode_utf8_at(text, pos);
        pos += length;
        if (!is_white_space(c))
            end = pos;
    }
    return text.substr(begin, end - begin);
}

std::string decode_utf8_lossy(ByteSpan bytes) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    size_t pos = 0;
    while (pos < bytes.size()) {
        const uint8_t lead = bytes[pos];
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++pos;
            continue;
        }
        size_t length = 0;
        uint8_t low = 0x80;  // the allowed range of the second byte
        uint8_t high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // Narrowing the second byte rules out overlong forms after E0 and F0, surrogates after
            // ED and values above U+10FFFF after F4, so no code point has to be computed.
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        // Counts the lead byte and the continuation bytes that fit. A broken sequence becomes one
        // replacement character for all of them: E2 82 41 matches two bytes, writes U+FFFD once
        // and then reads 41 as "A". An impossible lead byte is replaced alone.
        size_t matched = 1;
        while (length != 0 && matched < length && pos + matched < bytes.size()) {
            const uint8_t next = bytes[pos + matched];
            const uint8_t from = matched == 1 ? low : 0x80;
            const uint8_t to = matched == 1 ? high : 0xBF;
            if (next < from || next > to)
                break;
            ++matched;
        }
        if (length != 0 && matched == length)
            out.append(reinterpret_cast<const char*>(bytes.data() + pos), length);
        else
            out += kReplacement;
        pos += matched;
    }
    return out;
}

std::string lossy_utf8_text(std::string_view text) {
    if (is_valid_utf8(text))
        return std::string(text);
    return decode_utf8_lossy(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Bytes of multi-byte characters are 0x80 or higher and never fall in A to Z, so they pass through
// unchanged.
std::string fold_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // Folding keeps the length, so differing sizes settle the answer before any copy is made.
    return a.size() == b.size() && fold_ascii(a) == fold_ascii(b);
}

}  // namespace ordwick
