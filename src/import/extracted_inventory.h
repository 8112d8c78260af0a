// The bounded walks over extracted source folders below a pinned root: the
// inventory of one declared ExeFS/RomFS tree into its DeclaredTree, and the search
// of an extracted dump for the directories that hold such trees.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/checksum.h"
#include "base/error.h"
#include "import/declared_tree.h"
#include "import/import_limits.h"
#include "import/pinned_root.h"

namespace ordwick {

// What one inventory walk shares across its directories.
struct ExtractedWalkState {
    std::set<std::string> case_folded;         // tree paths folded to ASCII lower case
    std::set<std::string> matched_exclusions;  // excluded tree paths the walk met
    uint64_t total_bytes = 0;                  // sizes of the recorded files
    Sha256 namespace_digest;
    Bytes read_buffer = Bytes(64 * 1024);
};

// Inventories the directory at `source_path` below the pinned root, whose tree
// path is `tree_path` (empty for the tree's root), into `tree`, and walks every
// directory it records. The caller passes the tree's `prefix` and an empty tree
// path; the namespace digest is finished by the caller.
Status inventory_extracted_tree(const std::shared_ptr<const PinnedRoot>& root,
                                std::string_view source_path, std::string_view tree_path,
                                DeclaredTree& tree, ExtractedWalkState& state,
                                const ImportLimits& limits);

// The SHA-256 of an ExeFS file listed with `listed_size` bytes, read in pieces of
// the state's buffer; a file whose length differs at opening, or that still has
// bytes after `listed_size`, changed during the inventory.
Result<Digest> hash_listed_file(const PinnedRoot& root, const std::string& source_path,
                                uint64_t listed_size, ExtractedWalkState& state,
                                const CancelToken& cancel);

// Searches the directory at `source_path` (empty for the pinned root, at `depth`
// 0) for content roots, directories that directly hold "exefs", "romfs" or
// "data"; their paths ("." for the root) are appended to `candidates`. At the top
// only "base", "updates", "dlc" and "program" are searched.
Status discover_content(const PinnedRoot& root, std::string_view source_path, uint64_t depth,
                        const ImportLimits& limits, uint64_t& node_count,
                        std::vector<std::string>& candidates);

// True when the file `name` at the tree's root is the declaration's NACP or one of
// its icons.
bool path_in_name_set(const SnapshotDeclaration& declaration, std::string_view name);

}  // namespace ordwick
