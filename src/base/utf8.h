// UTF-8 checks shared by every text that enters the library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"

namespace ordwick {

// True for well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Decodes the character at `pos` and its length in bytes; a byte that does not
// start a well-formed sequence stands for itself as 0xFFFFFFFF, length 1.
std::pair<char32_t, size_t> decode_utf8_at(std::string_view text, size_t pos);

// The UTF-8 decoding of `bytes` with each maximal ill-formed subsequence
// replaced by U+FFFD, as the Unicode standard recommends.
std::string decode_utf8_lossy(ByteSpan bytes);

// `text` itself when it is well-formed UTF-8, else its lossy decoding: text
// from outside (a file name in particular) made fit for an output line.
std::string lossy_utf8_text(std::string_view text);

// The Unicode White_Space characters.
bool is_white_space(char32_t c);

// `text` without the white space at both ends.
std::string_view trim_white_space(std::string_view text);

// `text` with ASCII letters folded to lower case, every other byte kept: the form
// in which two tree paths must differ.
std::string fold_ascii(std::string_view text);

// True when `a` and `b` are equal once ASCII letters are folded to lower case.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace ordwick
