// The control data (NACP) of a Control NCA: localised titles and publishers and
// the display version, with warnings for fields that cannot be read.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace ordwick {

inline constexpr size_t kNacpSize = 0x4000;

// A NACP language: its name (which also forms the icon file name
// "icon_<name>.dat" of a Control RomFS) and the locale tag the archive records.
struct NacpLanguage {
    std::string_view name;
    std::string_view tag;
};

// The sixteen NACP languages in NACP index order.
inline constexpr std::array<NacpLanguage, 16> nacp_languages = {{
    {"AmericanEnglish", "en-us"},
    {"BritishEnglish", "en-gb"},
    {"Japanese", "ja"},
    {"French", "fr"},
    {"German", "de"},
    {"LatinAmericanSpanish", "es-419"},
    {"Spanish", "es"},
    {"Italian", "it"},
    {"Dutch", "nl"},
    {"CanadianFrench", "fr-ca"},
    {"Portuguese", "pt"},
    {"Russian", "ru"},
    {"Korean", "ko"},
    {"TraditionalChinese", "zh-hant"},
    {"SimplifiedChinese", "zh-hans"},
    {"BrazilianPortuguese", "pt-br"},
}};

struct NacpTitle {
    std::string language;
    std::optional<std::string> name;
    std::optional<std::string> publisher;

    bool operator==(const NacpTitle&) const = default;
};

struct NacpInfo {
    std::vector<NacpTitle> titles;  // language order, languages with a name or publisher
    std::optional<std::string> display_version;
    std::vector<std::string> warnings;
};

// The bytes up to the first zero byte (the whole field without one); empty is
// absent; bytes that are not UTF-8 are absent and add `label` to the warnings.
std::optional<std::string> read_nacp_text(std::vector<std::string>& warnings, ByteSpan field,
                                          std::string_view label);

// Never fails; `bytes` covers at least offset 0x3215 (callers pass 0x4000 bytes).
NacpInfo read_nacp(ByteSpan bytes);

}  // namespace ordwick
