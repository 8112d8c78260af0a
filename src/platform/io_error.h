// The error value of operating-system and stream operations, and the text the
// rest of the library shows for it: the system's description plus the error number.
#pragma once

#include <string>

namespace ordwick {

struct IoError {
    enum class Kind : unsigned char { Os, UnexpectedEof, Other };
    Kind kind = Kind::Other;
    int os_code = 0;   // the errno value when kind is Os
    std::string text;  // the complete display text

    static IoError from_os(int code);
    static IoError unexpected_eof() {
        return {Kind::UnexpectedEof, 0, "failed to fill whole buffer"};
    }
    static IoError other(std::string text) { return {Kind::Other, 0, std::move(text)}; }
    bool is_not_found() const;
    bool is_already_exists() const;
    // An interrupted call (EINTR here) that the caller may simply retry.
    bool is_interrupted() const;
};

// The system's description of `code`, trailing white space removed, then
// " (os error N)".
std::string os_error_text(int code);

}  // namespace ordwick
