// Removing a folder tree without following links.
#include "base/folder_tree.h"

#include "base/error.h"
#include "platform/fs.h"

namespace ordwick {

// Deletes a tree depth first, the entries of a directory before the directory itself. The first
// failure ends the walk, and what was removed until then stays removed.
IoResult<void> remove_folder_tree(const std::string& path) {
    const FileInfo info = OW_TRY(path_info(path));
    // Links to directories must leave here, or the recursion would list and delete the target's
    // contents.
    if (!info.is_directory || info.is_reparse_point)
        return remove_file(path);
    const std::vector<std::string> names = OW_TRY(list_directory(path));
    for (const std::string& name : names)
        OW_TRY(remove_folder_tree(join_path(path, name)));
    return remove_directory(path);
}

}  // namespace ordwick
