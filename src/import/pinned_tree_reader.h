// The tree access of the executable audit served by a pinned source root.
#pragma once

#include <memory>

#include "import/executable_audit.h"
#include "import/pinned_root.h"

namespace ordwick {

// Serves the audit's listing and opening calls from one shared pinned root, which must not be null
// and stays open while this reader holds it.
class PinnedRootTreeReader final : public PinnedTreeReader {
  public:
    explicit PinnedRootTreeReader(std::shared_ptr<const PinnedRoot> root)
        : root_(std::move(root)) {}
    Result<std::vector<std::string>> list_source_names(std::string_view directory,
                                                       uint64_t entry_limit) override {
        // The namespace is spelled out because the member of the same name would otherwise hide
        // the free function.
        return ordwick::list_source_names(*root_, directory, entry_limit);
    }
    Result<File> open_pinned_relative(std::string_view path) override {
        return ordwick::open_pinned_relative(*root_, path);
    }

  private:
    std::shared_ptr<const PinnedRoot> root_;
};

}  // namespace ordwick
