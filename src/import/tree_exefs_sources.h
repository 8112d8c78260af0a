// The ExeFS file access of executable view validation served by the files of a
// declared tree: each file reopened at its extent or through its verified reader.
#pragma once

#include <memory>

#include "import/declared_tree.h"
#include "import/executable_view.h"
#include "import/verified_source.h"

namespace ordwick {

class DeclaredTreeExeFsSources final : public ExeFsSources {
  public:
    explicit DeclaredTreeExeFsSources(const DeclaredTree& tree) : tree_(tree) {}

    Result<File> open_source_extent(const ExeFsFile& file) override {
        const TreeFile* source = OW_TRY(find(file));
        return ordwick::open_source_extent(*source);
    }
    Result<std::unique_ptr<ByteSource>> open_verified_source_reader(
        const ExeFsFile& file) override {
        const TreeFile* source = OW_TRY(find(file));
        auto reader = OW_TRY(ordwick::open_verified_source_reader(*source, tree_.cancel));
        return std::unique_ptr<ByteSource>(new VerifiedSourceReader(std::move(reader)));
    }

  private:
    Result<const TreeFile*> find(const ExeFsFile& file) const {
        auto at = tree_.files.find(file.tree_path);
        if (at == tree_.files.end())
            return std::unexpected(invalid_input_error("source missing"));
        return &at->second;
    }

    const DeclaredTree& tree_;
};

}  // namespace ordwick
