// The diagnostic record notation: one line of text for a record, an enumeration
// value, a text, a number or a container of them, as output lines and messages print it.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/enums.h"
#include "base/error.h"
#include "base/media_type.h"

namespace ordwick {

// ---- Values without parts --------------------------------------------------

// A text in double quotes. Quote and backslash are escaped with a backslash; tab,
// carriage return, line feed and NUL become \t, \r, \n and \0; every other control,
// format, surrogate, private-use, unassigned or separator character but the blank,
// and every Grapheme_Extend character, becomes \u{hex}. A byte that is not part of
// well-formed UTF-8 prints as U+FFFD.
void write_quoted_text(std::string& out, std::string_view text);

inline void write_record_text(std::string& out, std::string_view text) {
    write_quoted_text(out, text);
}
inline void write_record_text(std::string& out, const std::string& text) {
    write_quoted_text(out, text);
}
inline void write_record_text(std::string& out, const char* text) {
    write_quoted_text(out, text);
}

inline void write_record_text(std::string& out, bool value) {
    out += value ? "true" : "false";
}

// Integers of every width (bytes included) print in decimal.
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) void write_record_text(std::string& out,
                                                                                  T value) {
    if constexpr (std::is_signed_v<T>) {
        out += std::to_string(static_cast<long long>(value));
    } else {
        out += std::to_string(static_cast<unsigned long long>(value));
    }
}

// ---- Enumerations without data: their variant names --------------------------
// A value outside its enumeration (which no code of the library makes) prints as "?".

const char* variant_name(Platform value);
const char* variant_name(SnapshotType value);
const char* variant_name(ProgramKind value);
const char* variant_name(NpdmProfile value);
const char* variant_name(DependencyKind value);
const char* variant_name(MediaType value);
const char* variant_name(WriterErrorKind value);
const char* variant_name(ParseErrorKind value);

inline void write_record_text(std::string& out, Platform value) {
    out += variant_name(value);
}
inline void write_record_text(std::string& out, SnapshotType value) {
    out += variant_name(value);
}
inline void write_record_text(std::string& out, ProgramKind value) {
    out += variant_name(value);
}
inline void write_record_text(std::string& out, NpdmProfile value) {
    out += variant_name(value);
}
inline void write_record_text(std::string& out, DependencyKind value) {
    out += variant_name(value);
}
inline void write_record_text(std::string& out, MediaType value) {
    out += variant_name(value);
}
inline void write_record_text(std::string& out, WriterErrorKind value) {
    out += variant_name(value);
}
inline void write_record_text(std::string& out, ParseErrorKind value) {
    out += variant_name(value);
}

void write_record_text(std::string& out, const WriterError& value);

// ---- Containers (declared first so that they nest in any order) --------------

template <typename T>
void write_record_text(std::string& out, const std::optional<T>& value);
template <typename A, typename B>
void write_record_text(std::string& out, const std::pair<A, B>& value);
template <typename T, typename Alloc>
void write_record_text(std::string& out, const std::vector<T, Alloc>& value);
template <typename T, size_t N>
void write_record_text(std::string& out, const std::array<T, N>& value);
template <typename T, typename Compare, typename Alloc>
void write_record_text(std::string& out, const std::set<T, Compare, Alloc>& value);
template <typename K, typename V, typename Compare, typename Alloc>
void write_record_text(std::string& out, const std::map<K, V, Compare, Alloc>& value);

// `open`, the elements separated by ", ", `close`.
template <typename Range>
void write_sequence_text(std::string& out, const Range& range, char open, char close) {
    out += open;
    bool first = true;
    for (const auto& element : range) {
        if (!first)
            out += ", ";
        first = false;
        write_record_text(out, element);
    }
    out += close;
}

// "[", the elements separated by ", ", "]" (also for fixed-size arrays).
template <typename Range>
void write_list_text(std::string& out, const Range& range) {
    write_sequence_text(out, range, '[', ']');
}

// "{", the elements in their (ascending) iteration order separated by ", ", "}".
template <typename Range>
void write_set_text(std::string& out, const Range& range) {
    write_sequence_text(out, range, '{', '}');
}

// "{", each entry as key, ": " and value in ascending key order, "}".
template <typename Range>
void write_map_text(std::string& out, const Range& range) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : range) {
        if (!first)
            out += ", ";
        first = false;
        write_record_text(out, key);
        out += ": ";
        write_record_text(out, value);
    }
    out += '}';
}

template <typename T>
void write_record_text(std::string& out, const std::optional<T>& value) {
    if (!value) {
        out += "None";
        return;
    }
    out += "Some(";
    write_record_text(out, *value);
    out += ')';
}

template <typename A, typename B>
void write_record_text(std::string& out, const std::pair<A, B>& value) {
    out += '(';
    write_record_text(out, value.first);
    out += ", ";
    write_record_text(out, value.second);
    out += ')';
}

template <typename T, typename Alloc>
void write_record_text(std::string& out, const std::vector<T, Alloc>& value) {
    write_list_text(out, value);
}

template <typename T, size_t N>
void write_record_text(std::string& out, const std::array<T, N>& value) {
    write_list_text(out, value);
}

template <typename T, typename Compare, typename Alloc>
void write_record_text(std::string& out, const std::set<T, Compare, Alloc>& value) {
    write_set_text(out, value);
}

template <typename K, typename V, typename Compare, typename Alloc>
void write_record_text(std::string& out, const std::map<K, V, Compare, Alloc>& value) {
    write_map_text(out, value);
}

// ---- Records and enumeration values with data --------------------------------

// Writes a record (or an enumeration variant with named fields): the name, then
// " { ", the fields as name ": " value separated by ", ", and " }". A record
// without fields is its name alone.
//     RecordText(out, "Composition").field("base", base).field("remove", remove).end();
class RecordText {
  public:
    RecordText(std::string& out, std::string_view name) : out_(out) { out_ += name; }

    template <typename T>
    RecordText& field(std::string_view name, const T& value) {
        out_ += has_fields_ ? ", " : " { ";
        has_fields_ = true;
        out_ += name;
        out_ += ": ";
        write_record_text(out_, value);
        return *this;
    }

    void end() {
        if (has_fields_)
            out_ += " }";
        has_fields_ = false;
    }

  private:
    std::string& out_;
    bool has_fields_ = false;
};

// An enumeration variant with unnamed data: the name, "(", the values separated
// by ", ", ")"; the name alone when there are none.
template <typename... T>
void write_variant_text(std::string& out, std::string_view name, const T&... values) {
    out += name;
    if constexpr (sizeof...(T) > 0) {
        out += '(';
        bool first = true;
        ((out += first ? "" : ", ", first = false, write_record_text(out, values)), ...);
        out += ')';
    }
}

// The whole text of one value.
template <typename T>
std::string record_text(const T& value) {
    std::string out;
    write_record_text(out, value);
    return out;
}

}  // namespace ordwick
