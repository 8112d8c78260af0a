// Operating-system error texts.
#include "platform/io_error.h"

#include <cerrno>
#include <cstring>

namespace ordwick {

// Turns an errno value into an IoError whose text carries both description and number, such as "No
// such file or directory (os error 2)" for 2. The predicates let callers branch on a few codes,
// and they check the kind first because os_code means something only for Os errors.
std::string os_error_text(int code) {
    char buffer[256];
    buffer[0] = '\0';
    // GNU strerror_r returns a pointer that may or may not be the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    std::string description = text ? text : "";
    while (!description.empty() && (description.back() == ' ' || description.back() == '\n' ||
                                    description.back() == '\r' || description.back() == '\t')) {
        description.pop_back();
    }
    // A blank description would leave only the suffix, so the number becomes the message.
    if (description.empty()) {
        return "OS Error " + std::to_string(code);
    }
    return description + " (os error " + std::to_string(code) + ")";
}

IoError IoError::from_os(int code) {
    return {Kind::Os, code, os_error_text(code)};
}

bool IoError::is_not_found() const {
    return kind == Kind::Os && os_code == ENOENT;
}
bool IoError::is_already_exists() const {
    return kind == Kind::Os && os_code == EEXIST;
}
bool IoError::is_interrupted() const {
    return kind == Kind::Os && os_code == EINTR;
}

}  // namespace ordwick
