// File-system operations by path: replacing renames, deletion, directory
// creation and flushing, and path helpers.
#pragma once

#include <string>
#include <vector>

#include "platform/file.h"

namespace ordwick {

// Moves `from` over `to`, replacing an existing file. With `write_through` the
// moved file is flushed first and its directory after the rename, so the
// change survives a crash.
IoResult<void> rename_replace(const std::string& from, const std::string& to, bool write_through);
IoResult<void> remove_file(const std::string& path);
IoResult<void> create_directory(const std::string& path);
IoResult<void> remove_directory(const std::string& path);
// Flushes the directory that holds `path`.
IoResult<void> sync_parent_directory(const std::string& path);
// Information about the object at `path`, not following a final reparse point.
IoResult<FileInfo> path_info(const std::string& path);
bool path_exists(const std::string& path);
// True when `name` itself below the directory handle `dir` (not what a final
// reparse point names) is a regular file whose owner is the user the process
// runs as; and the removal of `name` there. Acting through the handle, a
// folder renamed or swapped for a link meanwhile is never reached by its path.
bool is_own_regular_file_at(const File& dir, const std::string& name);
IoResult<void> remove_file_at(const File& dir, const std::string& name);

// What kind of object `path` names, not following a final reparse point.
enum class NodeKind : unsigned char { Regular, Directory, Link, Fifo, Device, Socket, Other };
IoResult<NodeKind> path_node_kind(const std::string& path);
// The entry names of the directory at `path`, "." and ".." left out, in the
// order the system lists them.
IoResult<std::vector<std::string>> list_directory(const std::string& path);

// The directory part of `path` ("" for a bare name), and the final component.
std::string parent_path(const std::string& path);
std::string file_name(const std::string& path);
// `dir` joined with `name` by "/" (just `name` when `dir` is empty).
std::string join_path(const std::string& dir, const std::string& name);

}  // namespace ordwick
