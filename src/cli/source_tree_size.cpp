// The tree measurement that sizes import budgets.
#include "cli/source_tree_size.h"

#include "base/bytes.h"
#include "base/options.h"
#include "import/pinned_root.h"

namespace ordwick {

// Walks with an explicit stack instead of recursion, so deep trees do not use up the call stack.
// The first failing directory ends the walk and no partial size is returned.
Result<SourceTreeSize> measure_listed_tree(SourceTreeLister& lister, uint64_t ceiling) {
    SourceTreeSize size;
    size.inventory_estimate = 2 * kMiB;
    // The empty path stands for the root, which is not counted as an entry itself.
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        std::string dir = std::move(pending.back());
        pending.pop_back();
        // Each listing may use only what earlier ones left: with a ceiling of 10 and 4 entries
        // counted, the next directory may hold 6.
        uint64_t budget = size.entries < ceiling ? ceiling - size.entries : 0;
        auto entries = OW_TRY(lister.list(dir, budget));
        for (SourceTreeEntry& entry : entries) {
            size.entries += 1;
            std::string path = dir.empty() ? entry.name : dir + "/" + entry.name;
            // Must run before the path is moved away below. A path of 7 bytes adds 6 * 7 + 2560 =
            // 2602.
            size.inventory_estimate = saturating_add(
                size.inventory_estimate, saturating_add(saturating_mul(6, path.size()), 2560));
            if (entry.is_directory) {
                // The directory test comes first, so a directory named ".listing" is walked like
                // the others.
                pending.push_back(std::move(path));
            } else if (entry.name == ".listing") {
                // Counted as an entry and in the estimate, but left out of `bytes`.
                size.listing_paths.push_back(std::move(path));
            } else {
                size.bytes = saturating_add(size.bytes, entry.size);
            }
        }
    }
    return size;
}

Result<SourceTreeSize> measure_source_tree(const std::string& root, uint64_t ceiling) {
    auto lister = OW_TRY(open_source_tree_lister(root));
    return measure_listed_tree(*lister, ceiling);
}

namespace {

// Lists the directories of a pinned root with the sorted, filtered scan.
class PinnedTreeLister final : public SourceTreeLister {
  public:
    // Takes over the pinned root and keeps it for as long as the lister lives, so each list call
    // scans below the same root.
    explicit PinnedTreeLister(PinnedRoot root) : root_(std::move(root)) {}
    Result<std::vector<SourceTreeEntry>> list(const std::string& relative_dir,
                                              uint64_t entry_budget) override {
        auto entries = OW_TRY(scan_source_tree(root_, relative_dir, entry_budget));
        std::vector<SourceTreeEntry> out;
        out.reserve(entries.size());
        for (SourceEntry& entry : entries)
            out.push_back(SourceTreeEntry{std::move(entry.name), entry.is_dir, entry.size});
        return out;
    }

  private:
    PinnedRoot root_;
};

}  // namespace

Result<std::unique_ptr<SourceTreeLister>> open_source_tree_lister(const std::string& root) {
    PinnedRoot pinned = OW_TRY(pin_source_root(root));
    return std::unique_ptr<SourceTreeLister>(new PinnedTreeLister(std::move(pinned)));
}

}  // namespace ordwick
