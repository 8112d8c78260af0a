// Relative paths inside an installation: components, their order on UTF-16 code units, the
// path set, the user-data test and joining to a folder. Paths are UTF-8 bytes on this platform.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ordwick::update_helper {

// A path relative to the staging, installation or backup folder, held as its components.
using RelativePath = std::vector<std::string>;

// Compares two UTF-8 texts by their UTF-16 code units (no case folding); <0, 0 or >0.
int compare_utf16(std::string_view a, std::string_view b);

// Component by component on UTF-16 code units; a path that leads the other comes first.
struct RelativePathLess {
    bool operator()(const RelativePath& a, const RelativePath& b) const;
};

// The ordered set of relative paths without duplicates; its order is the order of the moves.
using PathSet = std::set<RelativePath, RelativePathLess>;

// True when the first component is "user" in any ASCII letter case; false for an empty path.
bool is_user_data_path(const RelativePath& path);

// The components joined with '/'.
std::string path_text(const RelativePath& path);

// The folder joined with the relative path.
std::string join_path(const std::string& folder, const RelativePath& path);
std::string join_path(const std::string& folder, std::string_view name);

// The lexical parent folder of a path ("" when it has none) and its last component.
std::string parent_folder(const std::string& path);
std::string last_component(const std::string& path);

// True when a name holds a UTF-16 code unit above 127, that is a byte above 127 in UTF-8.
bool has_non_ascii(std::string_view text);

bool is_valid_utf8(std::string_view text);

}  // namespace ordwick::update_helper
