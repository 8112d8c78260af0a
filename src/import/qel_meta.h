// One QEL package's meta block: NACP, default icon, texts and localized titles
// and icons, decoded from its type-length records.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"
#include "base/virtual_source.h"
#include "import/qel_format.h"

namespace ordwick {

inline constexpr uint64_t kQelMaxMetaBytes = 0x4000000;
inline constexpr size_t kQelNacpBytes = 0x4000;

struct QelMeta {
    std::vector<std::pair<std::string, Bytes>> icons;
    std::vector<std::pair<std::string, std::string>> titles;
    std::optional<Bytes> nacp;
    std::optional<Bytes> default_icon;
    std::optional<std::string> type4_text;
    std::optional<std::string> type5_text;
    std::optional<std::string> type6_text;
};

// Reads and decodes the meta block of `package`; the package's root
// control.nacp is read through `qel_path` when the block carries no NACP.
// With `memory`, the block is charged there as "QEL meta block" before it is
// read, and released again when the call returns.
Result<QelMeta> read_qel_meta_block(std::shared_ptr<const std::string> qel_path, SourceReader& file,
                                    const QelIndex& index, const QelPackage& package,
                                    uint64_t file_length, const CancelToken& cancel,
                                    WriterMemory* memory = nullptr);

// The (tag, value) entries of a localized record; `what` is "title" or "icon".
Result<std::vector<std::pair<std::string, Bytes>>> parse_localized_records(ByteSpan data,
                                                                           std::string_view what);

}  // namespace ordwick
