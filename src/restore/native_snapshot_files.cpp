// The flat NCA set of a snapshot, its package analysis and stored-tree export.
#include "restore/native_snapshot_files.h"

#include <algorithm>
#include <memory>

#include "base/utf8.h"
#include "import/import_limits.h"
#include "native/package_content.h"
#include "native/source_window.h"
#include "platform/fs.h"
#include "reader/archived_file_reader.h"
#include "restore/romfs_path.h"

namespace ordwick {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Several archived files presented as one stream, each starting where the
// previous one ends.
class ConcatenatedArchiveReader final : public SeekableSource {
  public:
    // Parts have to arrive in ascending start order and without gaps, because the total size comes
    // from the latest part alone and the binary search in read() needs sorted starts.
    // read_base_native_metadata passes the running sum of sizes: files of 100 and 50 bytes start
    // at 0 and 100 and give a total of 150.
    void add(uint64_t start, NativeArchiveReader reader) {
        parts_.push_back({start, std::make_unique<NativeArchiveReader>(std::move(reader))});
        size_ = start + parts_.back().reader->size();
    }

    IoResult<size_t> read(MutableByteSpan buffer) override {
        if (buffer.empty() || position_ >= size_)
            return size_t{0};
        // upper_bound finds the first part that starts after the position, so the part before it
        // holds the position. With starts 0 and 100, position 99 lands in the first part and
        // position 100 in the second. An empty part shares its start with the next one, and the
        // later of the two is picked.
        auto it = std::upper_bound(parts_.begin(), parts_.end(), position_,
                                   [](uint64_t p, const Part& part) { return p < part.start; });
        if (it == parts_.begin())
            return std::unexpected(IoError::other("native TQ read outside file ranges"));
        Part& part = *std::prev(it);
        const uint64_t inner = position_ - part.start;
        // With contiguous parts the inner offset stays below the part's size; it can reach it only
        // where a gap lies between two parts.
        if (inner >= part.reader->size())
            return std::unexpected(IoError::other("native TQ read outside file ranges"));
        OW_TRY(part.reader->seek(SeekFrom::start(inner)));
        // A read ends at the end of its part, so callers can get fewer bytes than they asked for
        // and have to call again. At position 90 of a 100-byte first part, a 4096-byte buffer
        // receives at most 10 bytes.
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>(buffer.size(), part.reader->size() - inner));
        const size_t n = OW_TRY(part.reader->read(buffer.first(want)));
        position_ += n;
        return n;
    }
    IoResult<uint64_t> seek(SeekFrom target) override {
        auto resolved = resolve_seek(target, size_, position_);
        // Seeking exactly to the end is allowed and makes the next read return zero bytes. A
        // refused seek leaves the old position in place.
        if (!resolved || *resolved > size_)
            return std::unexpected(IoError::other("native TQ seek out of range"));
        position_ = *resolved;
        return position_;
    }
    uint64_t size() const { return size_; }

  private:
    struct Part {
        uint64_t start = 0;
        std::unique_ptr<NativeArchiveReader> reader;
    };
    std::vector<Part> parts_;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
};

}  // namespace

Result<std::vector<FlatNcaFile>> collect_flat_nca_set(const ArchiveIndex& index,
                                                      const SnapshotRow& snapshot) {
    const auto& directories = index.manifest.directories;
    // The root directory is an index into the manifest's directory table, so it is bounds-checked
    // before it selects a row.
    if (snapshot.root_directory >= directories.size())
        return fail(WriterErrorKind::Integrity, "snapshot root directory is absent");
    std::vector<FlatNcaFile> files;
    for (const EntryRow& entry : directories[snapshot.root_directory]) {
        // The first entry that does not fit fails the whole set, and the suffix comparison is
        // case-sensitive, so "a.NCA" is refused. An empty directory yields an empty list, not an
        // error.
        if (entry.kind != EntryKind::File || !ends_with(entry.name, ".nca"))
            return fail(WriterErrorKind::InvalidInput,
                        "native base must contain a flat, complete NCA set");
        files.push_back({entry.name, entry.target});
    }
    return files;
}

bool has_native_view(const SnapshotRow& snapshot) {
    return !snapshot.addon_form &&
           std::any_of(snapshot.content_key.begin(), snapshot.content_key.end(),
                       [](uint8_t b) { return b != 0; });
}

InventoryLimits extraction_inventory_limits() {
    // Limits that are not assigned below keep the defaults of InventoryLimits.
    InventoryLimits limits;
    limits.max_partition_string_table_bytes = kMiB;
    limits.max_native_metadata_bytes = 4 * kMiB;
    limits.max_strict_section_bytes = kGiB;
    limits.max_sources = 100'000;
    limits.max_partition_entries = 4096;
    limits.max_directory_depth = 8;
    limits.strict = false;
    return limits;
}

Result<SourcePackage> read_base_native_metadata(const std::string& archive_path,
                                                const File& archive, const ArchiveIndex& index,
                                                const SnapshotRow& snapshot,
                                                const InventoryLimits& limits,
                                                uint64_t metadata_budget,
                                                const WriterOptions& options) {
    const std::vector<FlatNcaFile> files = OW_TRY(collect_flat_nca_set(index, snapshot));
    // Checked before the loop opens a reader for each file, so an oversized set fails without
    // opening one.
    if (files.size() > limits.max_partition_entries)
        return fail(WriterErrorKind::ResourceLimit,
                    "native base file count exceeds configured limit");
    auto reader = std::make_unique<ConcatenatedArchiveReader>();
    // The entries mirror the reader's layout: each records the same start under which its file is
    // added, so an offset taken from an entry leads to the right archived file.
    std::vector<PackageEntry> entries;
    uint64_t start = 0;
    for (const FlatNcaFile& file : files) {
        NativeArchiveReader part =
            OW_TRY(open_archived_file_reader(archive, index, file.file_index, options));
        // The size is taken before the part is moved into the concatenated reader, since the
        // moved-from object must not be asked for it.
        const uint64_t size = part.size();
        entries.push_back({std::nullopt, PartitionEntry{file.name, start, size}});
        reader->add(start, std::move(part));
        auto next = checked_add(start, size, "native file ranges");
        // A sum that wrapped around would place later files over earlier ones and break the
        // ascending starts.
        if (!next)
            return fail(WriterErrorKind::Integrity, "native file ranges overflow");
        start = *next;
    }
    // After the loop `start` is the sum of all file sizes and so the length of the window, which
    // takes over the reader.
    SourceWindow window(std::move(reader), start);
    window.metadata_budget = std::make_shared<uint64_t>(metadata_budget);
    SourcePackage package;
    package.path = archive_path;
    package.source_length = start;
    auto analysed = analyse_package_content(window, package, limits, std::move(entries));
    if (!analysed) {
        // A resource limit keeps its own error kind; other parser failures count as damage to the
        // stored data.
        const WriterErrorKind kind = analysed.error().kind == ParseErrorKind::ResourceLimit
                                         ? WriterErrorKind::ResourceLimit
                                         : WriterErrorKind::Integrity;
        return fail(kind, "base TQ native metadata: " + analysed.error().display());
    }
    OW_TRY(check_write_cancelled(options));
    return package;
}

Status export_snapshot_files(const File& archive, const ArchiveIndex& index, uint32_t directory,
                             const std::string& destination, const WriterOptions& options,
                             WrittenFiles* written) {
    // The tree is walked before anything is written, which gives the full byte count for the
    // progress total. The loop creates no missing parents, so it relies on the nodes listing a
    // directory before its contents. A failure returns at once and leaves what was already written
    // in the destination.
    const SnapshotTree tree = OW_TRY(walk_snapshot_tree(directory, index.manifest));
    add_progress_total(*options.progress, tree.logical_size);
    for (const TreeNode& node : tree.nodes) {
        OW_TRY(check_write_cancelled(options));
        if (node.path.empty())
            continue;  // the root: the destination folder itself
        if (!is_valid_utf8(node.path))
            return fail(WriterErrorKind::Integrity, "non-UTF8 file path");
        // The path comes from the archive, so it is checked before it is joined to the destination
        // and used on disk.
        OW_TRY(validate_portable_path(node.path, extraction_path_limits()));
        const std::string target = join_portable_path(destination, node.path);
        if (node.kind == EntryKind::Directory) {
            if (auto created = create_directory(target); !created)
                return std::unexpected(io_error(created.error()));
            continue;
        }
        const uint32_t file = node.file.value_or(0);
        if (file >= index.manifest.files.size())
            return fail(WriterErrorKind::Integrity, "snapshot file record is absent");
        const FileRow& row = index.manifest.files[file];
        NativeArchiveReader reader =
            OW_TRY(open_archived_file_reader(archive, index, file, options));
        // The size and digest come from the file's manifest row, and the path handed on for
        // `written` is the one relative to the destination, not the joined target.
        OW_TRY(copy_archived_file(reader, target, row.logical_size, row.digest, options, written,
                                  node.path));
    }
    return {};
}

}  // namespace ordwick
