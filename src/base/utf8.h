// UTF-8 checks shared by every text that enters the library.
#pragma once

#include <string_view>

namespace ordwick {

// True for well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace ordwick
