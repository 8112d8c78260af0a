// Reading of NACP titles, publishers and the display version.
#include "native/nacp.h"

#include <algorithm>
#include <stdexcept>

#include "base/utf8.h"

namespace ordwick {

namespace {

// Pulls localised titles and a version string out of a control block at fixed offsets. read_nacp
// steps through the language table, cuts a name and a publisher from each 0x300-byte record and
// passes them to read_nacp_text, which adds to one shared warning list. An unreadable field is
// dropped and reading goes on.
constexpr size_t kLanguageStride = 0x300;
constexpr size_t kNameSize = 0x200;
constexpr size_t kPublisherSize = 0x100;
constexpr size_t kDisplayVersion = 0x3060;
constexpr size_t kDisplayVersionSize = 0x10;
constexpr size_t kTitlesDataFormat = 0x3215;

}  // namespace

std::optional<std::string> read_nacp_text(std::vector<std::string>& warnings, ByteSpan field,
                                          std::string_view label) {
    auto end = std::find(field.begin(), field.end(), uint8_t{0});
    std::string text(field.begin(), end);
    if (text.empty())
        return std::nullopt;
    if (!is_valid_utf8(text)) {
        warnings.emplace_back(label);
        return std::nullopt;
    }
    return text;
}

NacpInfo read_nacp(ByteSpan bytes) {
    // This one check covers each subspan below: title record 15 ends at 15 * 0x300 + 0x300 =
    // 0x3000, and the version field ends at 0x3070.
    if (bytes.size() <= kTitlesDataFormat) {
        throw std::out_of_range("NACP bytes end before the TitlesDataFormat byte");
    }
    NacpInfo info;
    // Another format costs only the titles; the display version is still read.
    if (bytes[kTitlesDataFormat] != 0) {
        info.warnings.emplace_back("unsupported TitlesDataFormat");
    } else {
        for (size_t i = 0; i < nacp_languages.size(); ++i) {
            std::string language(nacp_languages[i].name);
            auto name = read_nacp_text(info.warnings, bytes.subspan(kLanguageStride * i, kNameSize),
                                       language + " name");
            auto publisher = read_nacp_text(
                info.warnings, bytes.subspan(kLanguageStride * i + kNameSize, kPublisherSize),
                language + " publisher");
            if (name || publisher) {
                info.titles.push_back(NacpTitle{language, std::move(name), std::move(publisher)});
            }
        }
    }
    info.display_version = read_nacp_text(
        info.warnings, bytes.subspan(kDisplayVersion, kDisplayVersionSize), "display version");
    return info;
}

}  // namespace ordwick
