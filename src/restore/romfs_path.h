// The naming rule of extracted native files: every RomFS name is joined to its
// parent into a portable relative path, and ExeFS names are checked alike.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "import/import_limits.h"

namespace ordwick {

// The fixed path limits of extraction: the default import limits, never the
// command's own (only the path fields matter).
inline const ImportLimits& extraction_path_limits() {
    static const ImportLimits limits = default_import_limits();
    return limits;
}

// The name alone under an empty parent, else parent + "/" + name, which must
// pass `validate_portable_path` with the fixed limits (its error is returned
// unchanged). An empty name, or one holding "/" or a backslash, is `Integrity`
// "invalid RomFS path component".
Result<std::string> romfs_path_component(std::string_view parent, std::string_view name);

}  // namespace ordwick
