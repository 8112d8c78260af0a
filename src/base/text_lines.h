// Splitting a text into its lines, as every line-based record file of the
// library reads them.
#pragma once

#include <string_view>
#include <vector>

namespace ordwick {

// The lines of the text: each ends at "\n" with one "\r" before it removed; a
// last line without a terminator counts, an empty remainder after the last "\n"
// does not start another line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace ordwick
