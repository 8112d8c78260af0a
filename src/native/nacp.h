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

// The 16 NACP languages in index order; the same names form the icon file names
// "icon_<language>.dat" of a Control RomFS.
inline constexpr std::array<std::string_view, 16> kNacpLanguages = {
    "AmericanEnglish", "BritishEnglish",       "Japanese",          "French",
    "German",          "LatinAmericanSpanish", "Spanish",           "Italian",
    "Dutch",           "CanadianFrench",       "Portuguese",        "Russian",
    "Korean",          "TraditionalChinese",   "SimplifiedChinese", "BrazilianPortuguese",
};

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
