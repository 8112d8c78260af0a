// Pinning a source root and opening, walking and listing the tree below it.
#include "import/pinned_root.h"

#include <algorithm>

#include "base/utf8.h"
#include "import/import_limits.h"
#include "platform/directory.h"

namespace ordwick {

namespace {

// Final paths longer than this are not trusted (the Windows bound of 32,768 UTF-16
// units; one byte per unit here).
constexpr size_t kFinalPathLimit = 32'768;

// The longest name kept in a portable tree, and the companion prefix exempt from
// the early length check because the metadata filter may remove it.
constexpr size_t kPortableNameBytes = 240;
constexpr std::string_view kCompanionPrefix = "._";

WriterError io_text(std::string text) {
    return io_error(IoError::other(std::move(text)));
}

// Empty pieces and "." are dropped, so "/a//./b/" gives "a" and "b". A ".." stays an ordinary
// piece, which is why pin_source_root refuses it beforehand. The views point into `path`, whose
// text must outlive them.
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> out;
    for (std::string_view piece : split_fields(path, '/')) {
        if (!piece.empty() && piece != ".")
            out.push_back(piece);
    }
    return out;
}

// The number of UTF-16 code units of a UTF-8 name (four-byte sequences take two).
size_t utf16_units(std::string_view name) {
    // Counts lead bytes, as continuation bytes have the form 10xxxxxx, and adds a second unit for
    // leads from 0xF0 up: "é" (C3 A9) gives 1, F0 9F 98 80 gives 2.
    size_t units = 0;
    for (unsigned char c : name) {
        if ((c & 0xC0) != 0x80)
            units += 1;
        if (c >= 0xF0)
            units += 1;
    }
    return units;
}

std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return {std::string_view(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// An empty directory adds no slash, so an entry at the top is "x" and not "/x". Declared files are
// looked up in exactly this form.
std::string child_path(std::string_view directory, std::string_view name) {
    std::string out(directory);
    if (!out.empty())
        out += '/';
    out += name;
    return out;
}

uint32_t load_u16be(const uint8_t* p) {
    return (uint32_t{p[0]} << 8) | p[1];
}
uint32_t load_u32be(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

constexpr uint8_t kStoreMagic[8] = {0x00, 0x00, 0x00, 0x01, 0x42, 0x75, 0x64, 0x31};
constexpr uint8_t kAppleDoubleMagic[8] = {0x00, 0x05, 0x16, 0x07, 0x00, 0x02, 0x00, 0x00};
constexpr uint64_t kAppleDoubleHeader = 26;

// Whether the candidate at `path` (listed with `size` bytes) holds macOS metadata:
// a ".DS_Store" with the Bud1 header, or an AppleDouble companion whose entry table
// lies inside the file.
Result<bool> is_macos_metadata(const PinnedRoot& root, const std::string& path, uint64_t size,
                               bool store_file) {
    File file = OW_TRY(open_pinned_relative(root, path));
    // A file too short for the magic is ordinary content; testing the listed size first keeps it
    // from becoming a read error below.
    if (size < 8)
        return false;
    uint8_t head[kAppleDoubleHeader] = {};
    if (auto read = file.read_exact_at(std::span(head, 8), 0); !read)
        return std::unexpected(io_error(read.error()));
    if (store_file)
        return std::equal(head, head + 8, kStoreMagic);
    if (size < kAppleDoubleHeader || !std::equal(head, head + 8, kAppleDoubleMagic))
        return false;
    if (auto read = file.read_exact_at(std::span(head + 8, 18), 8); !read)
        return std::unexpected(io_error(read.error()));
    // The entry count sits in the last two header bytes and an entry takes 12 bytes, so two
    // entries end the table at 26 + 24 = 50.
    uint32_t count = load_u16be(head + 24);
    uint64_t table_end = kAppleDoubleHeader + 12u * count;
    // The cap of 16 also keeps the read below inside `table`, so this check must stay in front of
    // it.
    if (count < 1 || count > 16 || table_end > size)
        return false;
    uint8_t table[12 * 16] = {};
    if (auto read = file.read_exact_at(std::span(table, 12u * count), kAppleDoubleHeader); !read)
        return std::unexpected(io_error(read.error()));
    for (uint32_t i = 0; i < count; ++i) {
        // 64-bit values keep the sum of two 32-bit fields from wrapping. In a 100-byte file with
        // two entries, offset 50 with length 50 passes, offset 49 overlaps the table, and length
        // 51 runs past the end.
        uint64_t offset = load_u32be(table + 12 * i + 4);
        uint64_t length = load_u32be(table + 12 * i + 8);
        if (offset < table_end || offset + length > size)
            return false;
    }
    return true;
}

// A binary search, so `sorted` must already be ordered by name; scan_source_tree sorts before its
// first call.
bool has_entry(const std::vector<SourceEntry>& sorted, std::string_view name) {
    auto at = std::lower_bound(sorted.begin(), sorted.end(), name,
                               [](const SourceEntry& e, std::string_view n) { return e.name < n; });
    return at != sorted.end() && at->name == name;
}

}  // namespace

// Whole components are compared, so "/a/bc" is not below "/a/b". Equal paths count as below, and a
// prefix of "/" has no components and matches everything.
bool path_lies_below(std::string_view path, std::string_view prefix) {
    std::vector<std::string_view> have = path_components(path);
    std::vector<std::string_view> want = path_components(prefix);
    if (have.size() < want.size())
        return false;
    return std::equal(want.begin(), want.end(), have.begin());
}

Result<PinnedRoot> pin_source_root(const std::string& path) {
    std::string absolute = path;
    if (absolute.empty() || absolute.front() != '/') {
        auto here = current_directory();
        if (!here)
            return std::unexpected(io_error(here.error()));
        // "/home" and "src" give "/home/src". A current directory of "/" is passed as empty to
        // avoid a double slash, and the leading slash is put back below.
        absolute = child_path(*here == "/" ? std::string() : *here, path);
        if (absolute.front() != '/')
            absolute.insert(absolute.begin(), '/');
    }
    std::vector<std::string_view> components = split_fields(absolute, '/');
    // Only a whole component ".." is refused; a name such as "a..b" passes. The location check at
    // the end compares components literally and could not match a path with a step upward.
    if (std::find(components.begin(), components.end(), "..") != components.end())
        return std::unexpected(invalid_input_error("parent traversal in source root"));
    components = path_components(absolute);

    PinnedRoot pinned;
    std::vector<File> levels;
    auto top = open_file_system_root();
    if (!top)
        return std::unexpected(io_text("source handle /: " + top.error().text));
    // Each level stays open while the next is opened below its handle, so replacing a parent by
    // name does not redirect the later steps.
    levels.push_back(std::move(*top));
    // Names the failing level in errors and ends as the normalised root path: "//a/./b/" becomes
    // "/a/b".
    std::string built;
    for (std::string_view component : components) {
        built += '/';
        built += component;
        auto step = open_directory_step(levels.back(), std::string(component));
        if (!step) {
            switch (step.error().kind) {
                case DirectoryStepError::System:
                    return std::unexpected(
                        io_text("source handle " + built + ": " + step.error().error.text));
                case DirectoryStepError::ReparsePoint:
                    return std::unexpected(io_text("reparse point in import source"));
                case DirectoryStepError::NotDirectory:
                    return std::unexpected(
                        invalid_input_error("source ancestor is not a directory"));
                case DirectoryStepError::Changed:
                    return std::unexpected(io_text("source changed into reparse/special file"));
            }
        }
        levels.push_back(std::move(*step));
    }
    if (levels.empty())
        return std::unexpected(invalid_input_error("missing source root"));
    // The last level becomes the shared root handle and the rest stay open as ancestors. For "/"
    // the only level is the root itself and no ancestors remain.
    pinned.root_ = std::make_shared<const File>(std::move(levels.back()));
    levels.pop_back();
    pinned.ancestors_ = std::move(levels);
    pinned.root_path_ = built.empty() ? "/" : built;

    auto info = pinned.root_->info();
    if (!info)
        return std::unexpected(io_error(info.error()));
    if (info->is_reparse_point)
        return std::unexpected(invalid_input_error("source root became a reparse point"));

    // The location is asked for twice. The second call is bounded by the length of the first
    // answer, so one that no longer fits is reported as changed, and the prefix check uses the
    // newer answer.
    auto first = bounded_final_path(*pinned.root_, kFinalPathLimit);
    if (!first)
        return std::unexpected(io_error(first.error()));
    if (!*first)
        return std::unexpected(
            invalid_input_error("cannot establish bounded source handle location"));
    auto second = bounded_final_path(*pinned.root_, (*first)->size());
    if (!second)
        return std::unexpected(io_error(second.error()));
    if (!*second)
        return std::unexpected(invalid_input_error("source handle location changed"));
    if (!path_lies_below(**second, pinned.root_path_))
        return std::unexpected(invalid_input_error("source handle escaped pinned root"));

    // Must exist before the root is handed out, because walk_source_directory uses the cache
    // without a null check. The pointer also keeps PinnedRoot movable, since a mutex cannot be
    // moved.
    pinned.cache_ = std::make_unique<PinnedRoot::DirectoryCache>();
    return pinned;
}

// The set replaces any earlier one, and its paths must have the form child_path builds, such as
// "dir/.DS_Store".
PinnedRoot with_declared_files(PinnedRoot root, std::set<std::string> files) {
    root.declared_files_ = std::move(files);
    return root;
}

Result<File> open_relative_nt(const File& dir, std::string_view name, bool directory_only,
                              ShareRights) {
    // One call must open exactly one level. A separator or ".." would let the system resolve
    // further steps that the walk does not check one by one.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("\\/:") != std::string_view::npos)
        return std::unexpected(io_text("invalid relative name"));
    if (utf16_units(name) >= kFinalPathLimit)
        return std::unexpected(io_text("name too long"));
    auto opened = open_entry_at(dir, std::string(name), directory_only);
    if (!opened) {
        switch (opened.error().kind) {
            case EntryOpenError::ReparsePoint:
                return std::unexpected(io_text("reparse point in import source"));
            case EntryOpenError::Special:
                return std::unexpected(io_text("special import source"));
            case EntryOpenError::None:
                return std::unexpected(io_error(opened.error().error));
        }
    }
    return std::move(*opened);
}

// A miss gives null. A hit moves the name to the front of `uses`; splice relinks the node, so the
// iterators kept in the slots stay valid.
SharedDirectory PinnedRoot::DirectoryCache::find(std::string_view directory) {
    std::lock_guard lock(mutex);
    auto hit = handles.find(directory);
    if (hit == handles.end())
        return nullptr;
    uses.splice(uses.begin(), uses, hit->second.use);
    return hit->second.handle;
}

// The walk opens directories without holding the lock, so two threads can miss the same one and
// both open it. The later insert replaces the handle, and earlier holders keep theirs through the
// shared pointer.
void PinnedRoot::DirectoryCache::insert(std::string directory, SharedDirectory handle) {
    std::lock_guard lock(mutex);
    auto found = handles.find(directory);
    if (found != handles.end()) {
        found->second.handle = std::move(handle);
        uses.splice(uses.begin(), uses, found->second.use);
        return;
    }
    uses.push_front(directory);
    handles.emplace(std::move(directory), Slot{std::move(handle), uses.begin()});
    // The 65th directory drops the least recently used one. The map entry goes first, since its
    // key is read from the list node that pop_back destroys.
    if (handles.size() > kCapacity) {
        handles.erase(uses.back());
        uses.pop_back();
    }
}

void PinnedRoot::DirectoryCache::clear() {
    std::lock_guard lock(mutex);
    handles.clear();
    uses.clear();
}

// A moved-from root has no cache, hence the test.
void PinnedRoot::forget_directories() const {
    if (cache_)
        cache_->clear();
}

Result<SharedDirectory> walk_source_directory(const PinnedRoot& root, std::string_view directory) {
    // The root handle never takes a cache slot, so the recursion below can end here even after the
    // cache was cleared.
    if (directory.empty())
        return root.root_;
    if (SharedDirectory hit = root.cache_->find(directory))
        return hit;
    // Recurses upward until a cached ancestor is found. For "a/b/c" with "a" cached, only "b" and
    // then "c" are opened. `parent` holds its handle open through the step even if the cache drops
    // it.
    auto [parent_path, name] = split_last(directory);
    SharedDirectory parent = OW_TRY(walk_source_directory(root, parent_path));
    File opened = OW_TRY(open_relative_nt(*parent, name, true, ShareRights::ReadWrite));
    auto info = opened.info();
    if (!info)
        return std::unexpected(io_error(info.error()));
    if (!info->is_directory)
        return std::unexpected(invalid_input_error("source ancestor is not a directory"));
    auto shared = std::make_shared<const File>(std::move(opened));
    // Stored only after the open and the type check have passed, so a later hit is returned
    // without checking again.
    root.cache_->insert(std::string(directory), shared);
    return shared;
}

Result<File> open_pinned_relative(const PinnedRoot& root, std::string_view path) {
    if (path.empty()) {
        // The root handle is shared and cannot be moved out, so "." is opened to give the caller a
        // File of its own.
        auto copy = File::open_directory_at(*root.root(), ".", true);
        if (!copy)
            return std::unexpected(io_error(copy.error()));
        return std::move(*copy);
    }
    auto [parent_path, name] = split_last(path);
    SharedDirectory parent = OW_TRY(walk_source_directory(root, parent_path));
    return open_relative_nt(*parent, name, false, ShareRights::Read);
}

Result<std::vector<SourceEntry>> scan_source_tree(const PinnedRoot& root,
                                                  std::string_view directory,
                                                  uint64_t entry_limit) {
    SharedDirectory handle = OW_TRY(walk_source_directory(root, directory));
    // One entry past the limit is enough to fail the budget check below; the rest
    // of a huge directory is never read into memory.
    auto listed = list_directory_entries(*handle, saturating_add(entry_limit, 1));
    if (!listed)
        return std::unexpected(io_error(listed.error()));

    std::vector<SourceEntry> entries;
    for (DirectoryEntry& item : *listed) {
        if (!is_valid_utf8(item.name))
            return std::unexpected(unsupported_import_profile("non-UTF8 name"));
        // The companion of a 240-byte name has 242 bytes, so it passes here and is measured again
        // below if the filter keeps it.
        if (item.name.size() > kPortableNameBytes && !item.name.starts_with(kCompanionPrefix))
            return std::unexpected(unsupported_import_profile("long/nonportable source name"));
        // The budget counts entries before filtering: with a limit of 2, a folder of "a", "._a"
        // and "b" fails even if "._a" would have been removed.
        if (entries.size() >= entry_limit)
            return std::unexpected(resource_limit_error("directory exceeds entry budget"));
        if (item.type == EntryType::ReparsePoint)
            return std::unexpected(invalid_input_error("reparse point in import source"));
        if (item.type == EntryType::Special)
            return std::unexpected(unsupported_import_profile("special import source"));
        bool is_dir = item.type == EntryType::Directory;
        entries.push_back(
            SourceEntry{std::move(item.name), is_dir ? 0 : item.size, item.modified, is_dir});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const SourceEntry& a, const SourceEntry& b) { return a.name < b.name; });

    // Declared files are content the caller already knows (files an extraction
    // wrote, files a restoration recipe lists): they stay in every directory, so
    // an archive's own ".DS_Store" in an ExeFS or at a tree's top comes back too.
    // Undeclared candidates are inspected everywhere.
    const auto& declared = root.declared_files();
    // Results are marked now and applied later, because moving entries out during this loop would
    // disturb the names that has_entry searches.
    std::vector<bool> metadata(entries.size(), false);
    for (size_t i = 0; i < entries.size(); ++i) {
        const SourceEntry& entry = entries[i];
        if (entry.is_dir)
            continue;
        bool store_file = false;
        // "._a" is a candidate only when "a" is listed beside it. A bare "._" leaves no partner
        // name and is kept.
        if (entry.name.starts_with(kCompanionPrefix) && entry.name.size() > 2 &&
            has_entry(entries, std::string_view(entry.name).substr(2))) {
            store_file = false;
        } else if (entry.name == ".DS_Store") {
            store_file = true;
        } else {
            continue;
        }
        std::string path = child_path(directory, entry.name);
        if (declared && declared->contains(path))
            continue;
        metadata[i] = OW_TRY(is_macos_metadata(root, path, entry.size, store_file));
    }
    std::vector<SourceEntry> kept;
    kept.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        if (metadata[i])
            continue;
        if (entries[i].name.size() > kPortableNameBytes)
            return std::unexpected(unsupported_import_profile("long/nonportable source name"));
        kept.push_back(std::move(entries[i]));
    }
    return kept;
}

Result<std::vector<std::string>> list_source_names(const PinnedRoot& root,
                                                   std::string_view directory,
                                                   uint64_t entry_limit) {
    auto entries = OW_TRY(scan_source_tree(root, directory, entry_limit));
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (SourceEntry& entry : entries)
        names.push_back(std::move(entry.name));
    return names;
}

}  // namespace ordwick
