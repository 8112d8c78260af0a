// Measuring an input tree (entry count, inventory estimate, bytes) to size the
// import budgets of a run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace ordwick {

struct SourceTreeSize {
    std::vector<std::string> listing_paths;  // relative paths of every ".listing" file
    uint64_t entries = 0;                    // directories and files
    uint64_t inventory_estimate = 0;         // 2 MiB + per entry 6 × path bytes + 2560
    uint64_t bytes = 0;                      // sizes of the files other than ".listing"
};

struct SourceTreeEntry {
    std::string name;
    bool is_directory = false;
    uint64_t size = 0;  // files only
};

// Lists one directory of a pinned tree; a directory holding more than
// `entry_budget` entries fails.
class SourceTreeLister {
  public:
    virtual ~SourceTreeLister() = default;
    virtual Result<std::vector<SourceTreeEntry>> list(const std::string& relative_dir,
                                                      uint64_t entry_budget) = 0;
};

// The depth-first walk over a lister, at most `ceiling` entries.
Result<SourceTreeSize> measure_listed_tree(SourceTreeLister& lister, uint64_t ceiling);

// Pins `root` and measures the tree below it.
Result<SourceTreeSize> measure_source_tree(const std::string& root, uint64_t ceiling);

// Pins `root` for the walk; the lister scans its directories below the pinned root.
Result<std::unique_ptr<SourceTreeLister>> open_source_tree_lister(const std::string& root);

}  // namespace ordwick
