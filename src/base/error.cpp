// Constructors and display texts of the error values.
#include "base/error.h"

namespace ordwick {

// Builds the error values for writing and parsing and turns each kind of error into text.
// Low-level I/O errors come in through io_error and parse_io_error, which keep the text and choose
// a kind. The name functions map a kind to a fixed string, which ParseError::display puts before
// its message, while RunError::display returns the bare text of whichever alternative it holds.
const char* writer_error_kind_name(WriterErrorKind kind) {
    switch (kind) {
        case WriterErrorKind::InvalidInput:
            return "InvalidInput";
        case WriterErrorKind::Integrity:
            return "Integrity";
        case WriterErrorKind::ResourceLimit:
            return "ResourceLimit";
        case WriterErrorKind::Io:
            return "Io";
        case WriterErrorKind::Cancelled:
            return "Cancelled";
    }
    // Reached only by a value outside the enumeration, such as a cast integer. With no default
    // case, a compiler can warn when a new kind is left out of the switch.
    return "InvalidInput";
}

WriterError invalid_input_error(std::string message) {
    return {WriterErrorKind::InvalidInput, std::move(message)};
}
WriterError integrity_error(std::string message) {
    return {WriterErrorKind::Integrity, std::move(message)};
}
WriterError resource_limit_error(std::string message) {
    return {WriterErrorKind::ResourceLimit, std::move(message)};
}
WriterError cancelled_error(std::string message) {
    return {WriterErrorKind::Cancelled, std::move(message)};
}
// The kind of I/O failure is dropped: an unexpected end of file becomes Io here, unlike in
// parse_io_error.
WriterError io_error(const IoError& error) {
    return {WriterErrorKind::Io, error.text};
}

const char* parse_error_kind_name(ParseErrorKind kind) {
    switch (kind) {
        case ParseErrorKind::Io:
            return "Io";
        case ParseErrorKind::Truncated:
            return "Truncated";
        case ParseErrorKind::Invalid:
            return "Invalid";
        case ParseErrorKind::Unsupported:
            return "Unsupported";
        case ParseErrorKind::ResourceLimit:
            return "ResourceLimit";
    }
    return "Invalid";
}

std::string ParseError::display() const {
    // Kind Truncated with the message "header" gives "Truncated: header".
    return std::string(parse_error_kind_name(kind)) + ": " + message;
}

ParseError parse_truncated(std::string message) {
    return {ParseErrorKind::Truncated, std::move(message)};
}
ParseError parse_invalid(std::string message) {
    return {ParseErrorKind::Invalid, std::move(message)};
}
ParseError parse_unsupported(std::string message) {
    return {ParseErrorKind::Unsupported, std::move(message)};
}
ParseError parse_resource_limit(std::string message) {
    return {ParseErrorKind::ResourceLimit, std::move(message)};
}
ParseError parse_io_error(const IoError& error) {
    // An early end means the input was cut short, so it gets the same kind as parse_truncated
    // gives and stays distinct from a failed read.
    return {
        error.kind == IoError::Kind::UnexpectedEof ? ParseErrorKind::Truncated : ParseErrorKind::Io,
        error.text};
}

std::string RunError::display() const {
    // One overload for each alternative of value_; std::visit does not compile if an alternative
    // is accepted by none of them. The kind of a WriterError does not appear in the text.
    struct Visitor {
        std::string operator()(const WriterError& e) const { return e.message; }
        std::string operator()(const IoError& e) const { return e.text; }
        std::string operator()(const NumberSyntaxError& e) const { return e.text; }
        std::string operator()(const std::string& s) const { return s; }
    };
    return std::visit(Visitor{}, value_);
}

}  // namespace ordwick
