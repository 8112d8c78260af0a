// The import manifest "TQIMPORT\t1": its parsed form (ImportManifest), the
// readers from memory, from a byte source and from an open file, and the rules
// that relate its declarations to each other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/reader.h"
#include "import/declaration.h"
#include "import/import_limits.h"
#include "native/nacp.h"
#include "platform/file.h"

namespace ordwick {

// A successfully parsed manifest. It owns all its texts.
struct ImportManifest {
    std::string text;                               // the bytes exactly as read (valid UTF-8)
    std::vector<SnapshotDeclaration> declarations;  // one per "snapshot" record, in file order
    std::map<std::string, size_t> index;            // key to position in `declarations`
    Digest text_sha256{};                           // SHA-256 of `text`
    bool operator==(const ImportManifest&) const = default;
};

// A decimal number that fits in 32 bits; one leading "+" is tolerated. The form
// of a snapshot's numeric version, in a manifest and in a dump's folder names.
std::optional<uint32_t> parse_numeric_version(std::string_view text);

// The manifest word of a platform, "switch1" or "switch2"; none for any other value.
std::optional<std::string> platform_word(Platform platform);

// True for a text that a "title", "publisher" or "display-version" record can
// hold: 1 to 4096 bytes without C0 controls, DEL or C1 controls.
bool is_valid_presentation(std::string_view text);

// Reads at most min(max_manifest_bytes, inventory_bytes / 8) bytes from `reader`
// and parses them; gives the first error met.
Result<ImportManifest> parse_import_manifest(ByteSource& reader, const ImportLimits& limits);
// The same over bytes held in memory.
Result<ImportManifest> parse_import_manifest_text(std::string_view text,
                                                  const ImportLimits& limits);
// The same over an open file, read from its current position; the file is
// closed when the call returns.
Result<ImportManifest> parse_import_manifest_file(File file, const ImportLimits& limits);

// True when `candidate` is the auxiliary Program that the view `view_name`
// ("program1" to "program15") of `parent` names.
bool same_declaration(const SnapshotDeclaration& parent, std::string_view view_name,
                      const SnapshotDeclaration& candidate);

// True when `addon_id` lies in the add-on range of the application `application_id`.
bool addon_belongs_to_application(uint64_t addon_id, uint64_t application_id);

}  // namespace ordwick
