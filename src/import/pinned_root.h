// A source folder held open for a whole operation (PinnedRoot): pinning its root
// path, opening names one component at a time below it without following reparse
// points, the shared cache of directory handles, and sorted, filtered listings.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file.h"

namespace ordwick {

// One entry of a scanned directory.
struct SourceEntry {
    std::string name;
    uint64_t size = 0;      // file size from the listing; 0 for a directory
    uint64_t modified = 0;  // last-write time, 100-ns units since 1601
    bool is_dir = false;
    bool operator==(const SourceEntry&) const = default;
};

using SharedDirectory = std::shared_ptr<const File>;

class PinnedRoot {
  public:
    PinnedRoot(PinnedRoot&&) noexcept = default;
    PinnedRoot& operator=(PinnedRoot&&) noexcept = default;
    PinnedRoot(const PinnedRoot&) = delete;
    PinnedRoot& operator=(const PinnedRoot&) = delete;

    // The absolute, normalised path of the root as the caller named it.
    const std::string& root_path() const { return root_path_; }
    const SharedDirectory& root() const { return root_; }
    const std::optional<std::set<std::string>>& declared_files() const { return declared_files_; }
    // Closes the cached directory handles (those still held by a reader stay
    // open until it lets them go), so that a finished walk holds none of the
    // process's open files while the root stays pinned.
    void forget_directories() const;

  private:
    friend Result<PinnedRoot> pin_source_root(const std::string& path);
    friend PinnedRoot with_declared_files(PinnedRoot root, std::set<std::string> files);
    friend Result<SharedDirectory> walk_source_directory(const PinnedRoot& root,
                                                         std::string_view directory);

    // The most recently used directory handles, at most kCapacity of them, so
    // that a tree of many folders stays within the open-file limit. A directory
    // that was dropped is opened again below its parent, one name at a time
    // without following links, like the first time.
    struct DirectoryCache {
        static constexpr size_t kCapacity = 64;
        struct Slot {
            SharedDirectory handle;
            std::list<std::string>::iterator use;
        };
        std::mutex mutex;
        std::map<std::string, Slot, std::less<>> handles;
        std::list<std::string> uses;  // most recent first

        SharedDirectory find(std::string_view directory);
        void insert(std::string directory, SharedDirectory handle);
        void clear();
    };

    PinnedRoot() = default;

    std::optional<std::set<std::string>> declared_files_;
    std::string root_path_;
    std::vector<File> ancestors_;  // "/" and every directory down to the root's parent
    SharedDirectory root_;
    std::unique_ptr<DirectoryCache> cache_;
};

// Pins the folder at `path` (absolute, or relative to the current directory):
// every level from the file-system root down is opened below the one before it
// without following links, and the root handle's final path must lie where
// `path` says.
Result<PinnedRoot> pin_source_root(const std::string& path);

// Installs the relative paths of files whose content the caller already knows;
// macOS metadata candidates among them are kept, in whatever directory.
PinnedRoot with_declared_files(PinnedRoot root, std::set<std::string> files);

// An owned handle of the file or directory at the '/'-separated `path` below the
// root, readable from offset 0; the empty path gives a duplicate of the root handle.
Result<File> open_pinned_relative(const PinnedRoot& root, std::string_view path);

// The shared handle of the directory at `directory` (the root for the empty path),
// opened level by level and kept in the cache of recently used directories.
Result<SharedDirectory> walk_source_directory(const PinnedRoot& root, std::string_view directory);

// Sharing rights of a relative open. They are a Windows notion; here they do not
// change what is opened, but the callers state them as the walk requires.
enum class ShareRights : uint8_t { Read, ReadWrite };

// Opens one `name` below the directory handle `dir`: "invalid relative name" for
// an empty name, ".", "..", or one with '\', '/' or ':'; "name too long" at 32,768
// UTF-16 units; "reparse point in import source" and "special import source" for
// links and for what is neither a file nor a directory. All failures are Io.
Result<File> open_relative_nt(const File& dir, std::string_view name, bool directory_only,
                              ShareRights sharing);

// The entries of the directory at `directory` below the root, sorted bytewise by
// name, with macOS metadata files removed; more than `entry_limit` entries fail.
Result<std::vector<SourceEntry>> scan_source_tree(const PinnedRoot& root,
                                                  std::string_view directory, uint64_t entry_limit);
// The same scan, reduced to the names.
Result<std::vector<std::string>> list_source_names(const PinnedRoot& root,
                                                   std::string_view directory,
                                                   uint64_t entry_limit);

// True when `path` begins, component by component, with `prefix` (both absolute,
// '/'-separated).
bool path_lies_below(std::string_view path, std::string_view prefix);

}  // namespace ordwick
