// Splitting a text into its lines.
#include "base/text_lines.h"

namespace ordwick {

// Cuts a text at each "\n" without copying. The results are views into `text`, whose storage must
// outlive them. "a\r\nb" gives "a" and "b"; an empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // An unterminated last line is kept as it is, including a final "\r".
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace ordwick
