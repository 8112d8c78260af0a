// "install-manifest.txt": the list of relative paths that belong to a version, read leniently
// and written one '/'-separated UTF-8 path per line, each ending in "\n".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/file_operations.h"
#include "relative_path.h"

namespace ordwick::update_helper {

inline constexpr std::string_view kManifestName = "install-manifest.txt";

// One manifest line as a relative path; nullopt for a line that is skipped: empty, rooted
// (a leading separator or a drive such as "C:"), with a component "." or "..", not UTF-8, or
// holding a NUL byte. One trailing "\r" is removed first; '/' and '\' both separate components.
std::optional<RelativePath> parse_manifest_line(std::string_view line);

PathSet parse_manifest(std::string_view text);

// The manifest of a folder; a manifest that is missing or cannot be read gives the empty set.
PathSet read_manifest(FileOperations& files, const std::string& folder);

// Every path in set order, '/'-separated, each followed by "\n".
std::string manifest_text(const PathSet& paths);

}  // namespace ordwick::update_helper
