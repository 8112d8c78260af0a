// Shared helpers of the console-parser tests: refusals as (kind, message) pairs
// and small built units.
#pragma once

#include <string>
#include <variant>

#include "fixture/console_builder.h"
#include "native/nca_header.h"
#include "native/nca_verify.h"
#include "support/source_fixtures.h"

namespace ordwick::test {

// What a parser answered: the kind's name ("Invalid", "NotDecrypted", "Failed",
// "Io" for I/O texts, "ok") and the message.
struct Refusal {
    std::string kind;
    std::string message;
    bool operator==(const Refusal&) const = default;
};

inline Refusal refusal(const ParseError& e) {
    return {parse_error_kind_name(e.kind), e.message};
}
inline Refusal refusal(const IoError& e) {
    return {"Io", e.text};
}
inline Refusal refusal(const SectionCheck& c) {
    switch (c.kind) {
        case SectionCheck::Kind::Failed:
            return {"Failed", c.message};
        case SectionCheck::Kind::NotHashed:
            return {"NotHashed", ""};
        case SectionCheck::Kind::Verified:
            return {"Verified", ""};
        case SectionCheck::Kind::NotApplicable:
            return {"NotApplicable", ""};
        case SectionCheck::Kind::NotRequested:
            return {"NotRequested", ""};
    }
    return {};
}
inline Refusal refusal(const NcaHeaderOutcome& outcome) {
    if (auto* e = std::get_if<ParseError>(&outcome))
        return refusal(*e);
    if (auto* n = std::get_if<NcaNotDecrypted>(&outcome))
        return {"NotDecrypted", n->message};
    if (auto* s = std::get_if<NcaEncryptedSection>(&outcome))
        return {"EncryptedSection", s->message};
    return {"ok", ""};
}
template <typename T, typename E>
Refusal refusal(const std::expected<T, E>& result) {
    if (result)
        return {"ok", ""};
    return refusal(result.error());
}

inline std::ostream& operator<<(std::ostream& out, const Refusal& r) {
    return out << r.kind << ": " << r.message;
}

}  // namespace ordwick::test

namespace ordwick {
inline void PrintTo(const SectionCheck& check, std::ostream* out) {
    *out << test::refusal(check);
}
}  // namespace ordwick

namespace ordwick::test {

// A Program unit whose one section is an ExeFS with "main".
inline fixture::NcaSpec program_nca_spec() {
    fixture::NcaSpec spec;
    spec.content_type = NcaContentType::Program;
    spec.program_id = 0x0100000000010000;
    Bytes exefs = fixture::build_partition({{"main", fixture::build_nso({})}});
    spec.sections.push_back(fixture::partition_fs_section(exefs));
    return spec;
}

// A Control unit whose one section is an IVFC RomFS over `data`.
inline fixture::NcaSpec control_nca_spec(const Bytes& data, uint32_t block_log2 = 14,
                                         uint32_t layers = 0) {
    fixture::NcaSpec spec;
    spec.content_type = NcaContentType::Control;
    spec.program_id = 0x0100000000010000;
    spec.sections.push_back(fixture::romfs_section(data, block_log2, layers));
    return spec;
}

inline fixture::ParsedNca parse_spec(const fixture::NcaSpec& spec) {
    return fixture::parse_built_nca(fixture::build_nca(spec));
}

}  // namespace ordwick::test
