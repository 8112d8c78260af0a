// Origins of converted tree files and the writer's view of a declared tree.
#include "import/tree_source_origin.h"

#include "import/qel_source_reader.h"
#include "import/verified_source.h"

namespace ordwick {

namespace {

// Presents an inventoried tree to the archive writer. import_tree_view copies the directories,
// files and declared facts, and gives each file a kind that decides whether it carries an origin,
// a content slot or both. An origin keeps its own copy of the file record and of the cancel token,
// so no source is opened until the writer calls open, which picks the QEL reader or the verified
// reader.
class TreeFileOrigin final : public ImportSourceOrigin {
  public:
    TreeFileOrigin(TreeFile file, CancelToken cancel)
        : file_(std::move(file)), cancel_(std::move(cancel)) {}

    IoResult<std::unique_ptr<ByteSource>> open() const override {
        if (file_.qel_entry)
            return std::unique_ptr<ByteSource>(
                std::make_unique<QelSourceReader>(file_.qel_entry, nullptr, cancel_));
        // QEL entries have already returned above, which matters because
        // open_verified_source_reader refuses them.
        auto reader = open_verified_source_reader(file_, cancel_);
        if (!reader)
            return std::unexpected(IoError::other(reader.error().message));
        return std::unique_ptr<ByteSource>(
            std::make_unique<VerifiedSourceReader>(std::move(*reader)));
    }

    // Asks the system to cache the file before the writer reads it; nothing
    // is copied out here, the writer's own read is the one that counts.
    void read_ahead_copy() const override {
        // file_.offset is not the position a QEL entry is read from; that is its data_offset
        // inside the package, so no hint is given here.
        if (file_.qel_entry)
            return;
        if (auto handle = open_source_extent(file_))
            (void)handle->start_reading(file_.offset, file_.size);
    }

  private:
    TreeFile file_;
    CancelToken cancel_;
};

}  // namespace

std::shared_ptr<const ImportSourceOrigin> tree_file_origin(const TreeFile& file,
                                                           const CancelToken& cancel) {
    return std::make_shared<TreeFileOrigin>(file, cancel);
}

ImportTreeView import_tree_view(const DeclaredTree& tree) {
    ImportTreeView view;
    view.complete = tree.declaration.complete;
    view.directories.assign(tree.directories.begin(), tree.directories.end());
    view.files.reserve(tree.files.size());
    for (const auto& [path, file] : tree.files) {
        ImportFileSource source;
        source.size = file.size;
        // Own has bytes but no slot, BaseSnapshot has bytes and the slot that names them, and
        // Inherited has only the slot, so there is no source to open for it.
        switch (file.sharing) {
            case FileSharing::Own:
                source.kind = ImportFileSource::Kind::Plain;
                source.origin = tree_file_origin(file, tree.cancel);
                break;
            case FileSharing::BaseSnapshot:
                source.kind = ImportFileSource::Kind::Defining;
                source.origin = tree_file_origin(file, tree.cancel);
                source.slot = file.content_slot;
                break;
            case FileSharing::Inherited:
                source.kind = ImportFileSource::Kind::Aliasing;
                source.slot = file.content_slot;
                break;
        }
        // Files keep the iteration order of tree.files.
        view.files.emplace_back(path, std::move(source));
    }
    const SnapshotDeclaration& declaration = tree.declaration;
    view.facts.program_id = tree.scope.program_id.value;
    view.facts.addon_title_id = declaration.addon_title_id;
    view.facts.numeric_version = declaration.numeric_version;
    view.facts.content_id = declaration.content_id;
    view.facts.build_id = tree.scope.build_id.value;
    view.facts.snapshot_type = declaration.snapshot_type;
    return view;
}

}  // namespace ordwick
