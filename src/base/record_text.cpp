// Quoted texts with their escapes, the variant names of the shared enumerations,
// and the error record in the diagnostic record notation.
#include "base/record_text.h"

#include "base/unicode_tables.h"

namespace ordwick {
namespace {

// Writes texts and enumeration values in the record notation. write_quoted_text takes its input
// apart with next_code_point and emits each code point either as an escape or as UTF-8 encoded
// anew by append_utf8, so malformed bytes are not copied to the output. The variant_name overloads
// give enumerators their printed names, those for the two error kinds passing the call on to the
// functions of base/error.h.
constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes one code point at `text[pos]`, advancing `pos`. A byte that does not
// start a well-formed sequence (overlong, surrogate, past U+10FFFF, cut short)
// yields U+FFFD and advances by that one byte.
char32_t next_code_point(std::string_view text, size_t& pos) {
    // Where char is signed, a byte such as 0xC3 would be negative without the cast and pass the
    // ASCII test below.
    const auto byte_at = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte_at(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    size_t length = 0;
    char32_t code_point = 0;
    char32_t minimum = 0;
    // The high bits of the lead byte give the length, its low bits the first part of the value.
    // `minimum` is the smallest code point that needs this length, kept for the overlong test.
    if ((lead & 0xE0) == 0xC0) {
        length = 2, code_point = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code_point = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code_point = lead & 0x07, minimum = 0x10000;
    } else {
        ++pos;
        return kReplacementCharacter;
    }
    // The loop below reads up to text[pos + length - 1] without a bounds test of its own. The
    // subtraction cannot wrap, since callers pass a `pos` inside the text.
    if (text.size() - pos < length) {
        ++pos;
        return kReplacementCharacter;
    }
    for (size_t i = 1; i < length; ++i) {
        const uint8_t next = byte_at(pos + i);
        // Only the lead byte is skipped, so the byte that broke the sequence is decoded afresh: C3
        // 41 yields U+FFFD and then "A".
        if ((next & 0xC0) != 0x80) {
            ++pos;
            return kReplacementCharacter;
        }
        // For C3 A9 the lead leaves 3, and (3 << 6) | 0x29 is 0xE9.
        code_point = (code_point << 6) | (next & 0x3F);
    }
    // C0 80 decodes to 0, below its minimum of 0x80, and F4 90 80 80 to 0x110000; both are refused
    // here.
    if (code_point < minimum || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF)) {
        ++pos;
        return kReplacementCharacter;
    }
    pos += length;
    return code_point;
}

// The inverse of next_code_point, with the same length boundaries. It does not check `cp`, relying
// on the decoder to yield only valid code points: U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void append_unicode_escape(std::string& out, char32_t cp) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char digits[8];
    int count = 0;
    do {
        digits[count++] = kDigits[cp & 0xF];
        cp >>= 4;
    } while (cp != 0);
    out += "\\u{";
    while (count > 0)
        out += digits[--count];
    out += '}';
}

}  // namespace

// Appends to `out`; an empty text gives just the two quotes. Malformed bytes come out as U+FFFD,
// so the original bytes cannot be recovered from the result.
void write_quoted_text(std::string& out, std::string_view text) {
    out += '"';
    size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = next_code_point(text, pos);
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                // The space is exempted by name, so it prints plainly whatever the category table
                // says of it. Grapheme extenders such as U+0301 are escaped because they would
                // otherwise merge with the character before them, even with the opening quote.
                if (cp != ' ' && (is_escaped_general_category(cp) || is_grapheme_extend(cp))) {
                    append_unicode_escape(out, cp);
                } else {
                    append_utf8(out, cp);
                }
        }
    }
    out += '"';
}

const char* variant_name(Platform value) {
    switch (value) {
        case Platform::Unknown:
            return "Unknown";
        case Platform::Switch1:
            return "Switch1";
        case Platform::Switch2:
            return "Switch2";
    }
    // Reached only by a value cast from outside the enumeration, such as 3 for Platform.
    return "?";
}

const char* variant_name(SnapshotType value) {
    switch (value) {
        case SnapshotType::Base:
            return "Base";
        case SnapshotType::Update:
            return "Update";
        case SnapshotType::Dlc:
            return "Dlc";
        case SnapshotType::StandaloneUpdate:
            return "StandaloneUpdate";
        case SnapshotType::Unknown:
            return "Unknown";
    }
    return "?";
}

const char* variant_name(ProgramKind value) {
    switch (value) {
        case ProgramKind::Primary:
            return "Primary";
        case ProgramKind::Auxiliary:
            return "Auxiliary";
        case ProgramKind::Unknown:
            return "Unknown";
    }
    return "?";
}

const char* variant_name(NpdmProfile value) {
    switch (value) {
        case NpdmProfile::Absent:
            return "Absent";
        case NpdmProfile::MetaAcid2048V1:
            return "MetaAcid2048V1";
        case NpdmProfile::MetaAcid3072V1:
            return "MetaAcid3072V1";
    }
    return "?";
}

// The enumeration starts at 1, so a zero-initialized value prints as "?".
const char* variant_name(DependencyKind value) {
    switch (value) {
        case DependencyKind::RequiredBase:
            return "RequiredBase";
        case DependencyKind::Requires:
            return "Requires";
        case DependencyKind::Recommends:
            return "Recommends";
    }
    return "?";
}

// Covers 1 through 5, the same range media_type_from_u16 accepts, so a value obtained there has a
// name here.
const char* variant_name(MediaType value) {
    switch (value) {
        case MediaType::Png:
            return "Png";
        case MediaType::Jpeg:
            return "Jpeg";
        case MediaType::Npdm:
            return "Npdm";
        case MediaType::Nacp:
            return "Nacp";
        case MediaType::Opaque:
            return "Opaque";
    }
    return "?";
}

// A value outside the enumeration prints as "InvalidInput" here, not as "?", because the called
// function has its own fallback.
const char* variant_name(WriterErrorKind value) {
    return writer_error_kind_name(value);
}

// Here the fallback is "Invalid".
const char* variant_name(ParseErrorKind value) {
    return parse_error_kind_name(value);
}

// Fields are listed by hand in their order of declaration; one added to WriterError needs its own
// call here to appear in the record.
void write_record_text(std::string& out, const WriterError& value) {
    RecordText(out, "WriterError").field("kind", value.kind).field("message", value.message).end();
}

}  // namespace ordwick
