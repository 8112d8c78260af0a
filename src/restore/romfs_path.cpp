// Joining and checking the names of extracted RomFS entries.
#include "restore/romfs_path.h"

namespace ordwick {

// Builds an entry's relative path from its parent and name. Separators are refused before joining,
// because afterwards "a/b" would pass for two levels; the limits are then applied to the whole
// path.
Result<std::string> romfs_path_component(std::string_view parent, std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos ||
        name.find('\\') != std::string_view::npos) {
        return fail(WriterErrorKind::Integrity, "invalid RomFS path component");
    }
    std::string path;
    if (!parent.empty()) {
        path.reserve(parent.size() + 1 + name.size());
        path.append(parent);
        path.push_back('/');
    }
    path.append(name);
    OW_TRY(validate_portable_path(path, extraction_path_limits()));
    return path;
}

}  // namespace ordwick
