// Error values of the library: WriterError (every operation), ParseError (the
// console-package parsers) and RunError (the command layer), with their texts.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "platform/io_error.h"

namespace ordwick {

enum class WriterErrorKind : uint8_t {
    InvalidInput = 0,
    Integrity = 1,
    ResourceLimit = 2,
    Io = 3,
    Cancelled = 4,
};

const char* writer_error_kind_name(WriterErrorKind kind);

struct WriterError {
    WriterErrorKind kind = WriterErrorKind::InvalidInput;
    std::string message;

    // The display text is the message alone.
    const std::string& display() const { return message; }
    bool operator==(const WriterError&) const = default;
};

template <typename T>
using Result = std::expected<T, WriterError>;
using Status = Result<void>;

inline WriterError make_error(WriterErrorKind kind, std::string message) {
    return WriterError{kind, std::move(message)};
}
inline std::unexpected<WriterError> fail(WriterErrorKind kind, std::string message) {
    return std::unexpected(WriterError{kind, std::move(message)});
}

WriterError invalid_input_error(std::string message);
WriterError integrity_error(std::string message);
WriterError resource_limit_error(std::string message);
WriterError cancelled_error(std::string message);
// Kind Io, message the I/O error's text.
WriterError io_error(const IoError& error);

enum class ParseErrorKind : uint8_t {
    Io = 0,
    Truncated = 1,
    Invalid = 2,
    Unsupported = 3,
    ResourceLimit = 4,
};

const char* parse_error_kind_name(ParseErrorKind kind);

struct ParseError {
    ParseErrorKind kind = ParseErrorKind::Invalid;
    std::string message;

    // The kind's name, ": ", then the message.
    std::string display() const;
    bool operator==(const ParseError&) const = default;
};

template <typename T>
using ParseResult = std::expected<T, ParseError>;

ParseError parse_truncated(std::string message);
ParseError parse_invalid(std::string message);
ParseError parse_unsupported(std::string message);
ParseError parse_resource_limit(std::string message);
// Truncated for an unexpected end of file, else Io; the message is the error's text.
ParseError parse_io_error(const IoError& error);

// The failure value of the command layer.
struct NumberSyntaxError {
    std::string text;  // "invalid digit found in string" and the like
};

class RunError {
  public:
    RunError(WriterError error) : value_(std::move(error)) {}
    RunError(IoError error) : value_(std::move(error)) {}
    RunError(NumberSyntaxError error) : value_(std::move(error)) {}
    static RunError text(std::string text) {
        return RunError(std::in_place_index<3>, std::move(text));
    }

    // The text the host receives: the alternative's display text, nothing added.
    std::string display() const;
    const WriterError* writer_error() const { return std::get_if<WriterError>(&value_); }

  private:
    template <size_t I, typename... A>
    RunError(std::in_place_index_t<I> index, A&&... args)
        : value_(index, std::forward<A>(args)...) {}
    std::variant<WriterError, IoError, NumberSyntaxError, std::string> value_;
};

}  // namespace ordwick

// Evaluates an expression yielding std::expected; on failure returns its error
// from the enclosing function, else yields the value.
#define OW_TRY(expr)                                                   \
    ({                                                                 \
        auto&& ow_try_result_ = (expr);                                \
        if (!ow_try_result_) {                                         \
            return std::unexpected(std::move(ow_try_result_).error()); \
        }                                                              \
        std::move(ow_try_result_).value();                             \
    })
