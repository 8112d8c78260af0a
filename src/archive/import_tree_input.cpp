// Writer input from a composed import tree, and the lazy reader of an imported
// file.
#include "archive/import_tree_input.h"

#include <algorithm>
#include <map>

#include "archive/input_plan.h"

namespace ordwick {

namespace {

// Opens its source at the first read; an opening failure is that read's error
// and the next read tries again. Once a read of a non-empty buffer returns no
// bytes, the source is closed and every later read returns 0 at once.
class LazySourceReader final : public ByteSource {
  public:
    explicit LazySourceReader(std::shared_ptr<const ImportSourceOrigin> origin)
        : origin_(std::move(origin)) {}

    IoResult<size_t> read(MutableByteSpan buffer) override {
        if (finished_)
            return 0;
        if (!opened_) {
            auto opened = origin_->open();
            if (!opened)
                return std::unexpected(std::move(opened).error());
            opened_ = std::move(*opened);
        }
        // A read error leaves opened_ set and finished_ false, so the next call goes on with the
        // same source instead of opening it again.
        auto got = opened_->read(buffer);
        // Zero bytes for an empty buffer say nothing about the end of the data, so the buffer has
        // to be checked too.
        if (got && *got == 0 && !buffer.empty()) {
            opened_.reset();
            finished_ = true;
        }
        return got;
    }

  private:
    std::shared_ptr<const ImportSourceOrigin> origin_;
    // Null both before the first read and after the end. finished_ tells the two apart; without
    // it, a read after the end would open the source again and replay it from the start.
    std::unique_ptr<ByteSource> opened_;
    bool finished_ = false;
};

// Holds its own reference to the origin, so it can still run after the file's reader has been
// destroyed.
class OriginReadAhead final : public ReadAheadAction {
  public:
    explicit OriginReadAhead(std::shared_ptr<const ImportSourceOrigin> origin)
        : origin_(std::move(origin)) {}
    void run() override { origin_->read_ahead_copy(); }

  private:
    std::shared_ptr<const ImportSourceOrigin> origin_;
};

// Splits a path at its last "/": (parent, name); no "/" gives the root parent.
std::pair<std::string, std::string> split_path(const std::string& path) {
    // "exefs/main.npdm" gives ("exefs", "main.npdm") and "exefs" gives ("", "exefs").
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {"", path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// A prefix sorts first, so the root "" is the first key and each directory comes before those
// below it, as in "a", "a-b", "a/c". The reverse walk in writer_input_from_tree depends on this.
struct PathLess {
    bool operator()(const std::string& a, const std::string& b) const { return name_less(a, b); }
};

}  // namespace

FileInput open_input_file_reader(const ImportFileSource& source) {
    if (source.kind == ImportFileSource::Kind::Aliasing) {
        // The declared size is kept although the reader yields nothing, so the planner's size
        // checks still see it.
        FileInput file = new_file_input(source.size, std::make_unique<EmptySource>());
        file.shared_slot = SharedSlotRole::alias(source.slot);
        return file;
    }
    FileInput file = new_file_input(source.size, std::make_unique<LazySourceReader>(source.origin));
    file.read_ahead = std::make_shared<OriginReadAhead>(source.origin);
    if (source.kind == ImportFileSource::Kind::Defining)
        file.shared_slot = SharedSlotRole::define(source.slot);
    return file;
}

Result<SnapshotInput> writer_input_from_tree(const ImportTreeView& tree,
                                             std::vector<DependencyInput> dependencies) {
    if (!tree.complete)
        return fail(WriterErrorKind::InvalidInput, "partial tree cannot be passed to the writer");
    std::map<std::string, InputTree, PathLess> lists;
    // The root is not among the listed directories, so it is added by hand. A path listed twice
    // still gets one list, because emplace keeps the first.
    lists.emplace("", InputTree{});
    for (const std::string& path : tree.directories)
        lists.emplace(path, InputTree{});

    // Pointers are sorted because the view is const; they stay valid as tree.files does not change
    // here.
    std::vector<const std::pair<std::string, ImportFileSource>*> files;
    files.reserve(tree.files.size());
    for (const auto& file : tree.files)
        files.push_back(&file);
    std::stable_sort(files.begin(), files.end(),
                     [](auto a, auto b) { return name_less(a->first, b->first); });

    const ImportFileSource* npdm = nullptr;
    for (const auto* file : files) {
        auto [parent, name] = split_path(file->first);
        auto list = lists.find(parent);
        // Parents are not created from file paths: "a/b" fails unless "a" is listed as a
        // directory.
        if (list == lists.end())
            return fail(WriterErrorKind::InvalidInput, "missing source parent");
        list->second.push_back(file_entry(name, open_input_file_reader(file->second)));
        if (file->first == "exefs/main.npdm")
            npdm = &file->second;
    }
    // Deepest first: every directory joins its parent before the parent is taken.
    for (auto it = lists.rbegin(); it != lists.rend(); ++it) {
        if (it->first.empty())
            continue;
        auto [parent, name] = split_path(it->first);
        auto list = lists.find(parent);
        if (list == lists.end())
            return fail(WriterErrorKind::InvalidInput, "missing directory parent");
        // The moved-from list keeps its key but is not used again, since its own children were
        // appended earlier in this walk. Directories land after files here; plan_input_tree sorts
        // each list by name.
        list->second.push_back(directory_entry(name, std::move(it->second)));
    }

    SnapshotInput snapshot;
    snapshot.tree = std::move(lists.at(""));
    snapshot.dependencies = std::move(dependencies);
    if (npdm) {
        // A second reader, independent of the one already in the tree, so that reading the payload
        // does not use up the file's own reader.
        FileInput reader = open_input_file_reader(*npdm);
        snapshot.npdm = media_source(std::move(reader.reader), npdm->size, MediaType::Npdm);
    }
    const ImportSnapshotFacts& facts = tree.facts;
    snapshot.program_id = facts.program_id;
    snapshot.addon_title_id = facts.addon_title_id;
    snapshot.numeric_version = facts.numeric_version;
    snapshot.content_id = facts.content_id;
    snapshot.build_id = facts.build_id;
    snapshot.snapshot_type = facts.snapshot_type;
    return snapshot;
}

}  // namespace ordwick
