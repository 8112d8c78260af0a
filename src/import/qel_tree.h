// One QEL package as a tree of package-relative paths ("exefs/main", "romfs/...",
// "data/control.nacp", "program1/..."), walked and checked from its QelIndex.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.h"
#include "import/import_limits.h"
#include "import/qel_format.h"

namespace ordwick {

// One file of a package tree: its file index in the QelIndex, and whether an
// update overlay took it over from the base.
struct QelTreeFile {
    uint64_t file = 0;
    bool inherited = false;
    bool operator==(const QelTreeFile&) const = default;
};

struct QelPackageTree {
    std::map<std::string, QelTreeFile> files;
    std::set<std::string> directories;
    bool operator==(const QelPackageTree&) const = default;
};

// The file index of the package root's one "control.nacp" of 0x4000 bytes, or none.
Result<std::optional<uint64_t>> find_root_control_nacp(const QelIndex& index,
                                                       const QelPackage& package);

Result<QelPackageTree> walk_qel_package_tree(const QelIndex& index, const QelPackage& package,
                                             const ImportLimits& limits);

// Walks one directory below `prefix` into `tree`; `visited` holds the node
// numbers of every walk of one package.
Status walk_qel_directory(const QelIndex& index, uint64_t directory, const std::string& prefix,
                          QelPackageTree& tree, std::unordered_set<uint64_t>& visited,
                          uint64_t depth, const ImportLimits& limits);

// "program1" to "program15": a child Program directory at a package root.
bool is_child_program_name(std::string_view name);

bool tree_has_path(const QelPackageTree& tree, const std::string& path);

}  // namespace ordwick
