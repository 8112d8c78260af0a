// Reading a byte range of a stored snapshot file: the archive opened and
// validated, the path walked from the snapshot's root, the range read through
// a native archive reader.
#include "native/snapshot_file_read.h"

#include <algorithm>
#include <vector>

#include "platform/file.h"
#include "platform/file_probe.h"
#include "reader/archive_index.h"
#include "reader/archive_source.h"
#include "reader/archive_views.h"
#include "reader/archived_file_reader.h"

namespace ordwick {

namespace {

// Serves one positioned read from a stored snapshot, going from archive to snapshot row, from
// there down the manifest's directories to a File record, and on to a reader over that file's
// content. Cheap checks of options and cancellation come before the archive is opened, and memory
// is charged before the range is allocated. Requests that don't fit the archive fail as
// InvalidInput, while manifest indexes that point past their tables fail as Integrity. The
// caller's buffer is written only as the last step.
constexpr uint64_t kDecoderScratch = 4194304;

WriterError invalid(std::string message) {
    return make_error(WriterErrorKind::InvalidInput, std::move(message));
}

// The parts are views into `path`, so they are valid only as long as its characters are. Empty
// components are kept: "a//b" gives "a", "" and "b", and a leading slash gives an empty first
// part, which must then match an entry name like any other.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            parts.push_back(path.substr(start));
            return parts;
        }
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
}

}  // namespace

Status read_snapshot_file(const std::string& archive, const Digest& identity, std::string_view path,
                          uint64_t offset, MutableByteSpan buffer, const WriterOptions& options) {
    OW_TRY(validate_writer_options(options));
    OW_TRY(check_write_cancelled(options));
    const SharedArchiveView view = OW_TRY(open_archive_view(archive, options));
    const ArchiveIndex& index = view->index;
    // The view is shared and const, so the charge goes to a local copy that carries this call's
    // limit.
    WriterMemory memory = view->memory;
    memory.limit = options.memory_limit;
    // The sum saturates, so a huge buffer size can't wrap round to a small charge that would pass
    // the limit.
    OW_TRY(charge_writer_memory(memory, saturating_add(buffer.size(), kDecoderScratch),
                                "logical file range and TQ decoder"));
    auto snapshot = std::find_if(index.snapshots.begin(), index.snapshots.end(),
                                 [&](const SnapshotRow& row) { return row.identity == identity; });
    if (snapshot == index.snapshots.end())
        return std::unexpected(invalid("snapshot identity is absent"));
    if (path.empty())
        return std::unexpected(invalid("empty snapshot path"));

    const std::vector<std::string_view> parts = split_path(path);
    uint32_t directory = snapshot->root_directory;
    uint32_t file_index = 0;
    // For "a/b/c" the walk goes from the root to a, then to b, and takes c's target as the file
    // index. An entry's target indexes either directories or files depending on its kind, which is
    // why the kind is checked before the target is used.
    for (size_t i = 0; i < parts.size(); ++i) {
        if (directory >= index.manifest.directories.size())
            return fail(WriterErrorKind::Integrity, "Manifest directory is missing");
        const auto& entries = index.manifest.directories[directory];
        auto entry = std::find_if(entries.begin(), entries.end(),
                                  [&](const EntryRow& e) { return e.name == parts[i]; });
        if (entry == entries.end())
            return std::unexpected(invalid("snapshot path is absent"));
        const bool last = i + 1 == parts.size();
        if (!last && entry->kind != EntryKind::Directory)
            return std::unexpected(invalid("snapshot parent is not a directory"));
        if (last && entry->kind != EntryKind::File)
            return std::unexpected(invalid("snapshot path is not a file"));
        if (last)
            file_index = entry->target;
        else
            directory = entry->target;
    }
    if (file_index >= index.manifest.files.size())
        return fail(WriterErrorKind::Integrity, "Manifest File record is missing");
    const uint64_t size = index.manifest.files[file_index].logical_size;
    // The first comparison catches a sum that wrapped past 64 bits, which the second would miss.
    // With a 100-byte file, 10 bytes at offset 90 pass and 11 are refused; an empty buffer at
    // offset 100 passes.
    if (offset + buffer.size() < offset || offset + buffer.size() > size)
        return std::unexpected(invalid("snapshot read exceeds file bounds"));

    NativeArchiveReader reader =
        OW_TRY(open_archived_file_reader(view->file, index, file_index, options));
    if (auto moved = reader.seek(SeekFrom::start(offset)); !moved)
        return std::unexpected(io_error(moved.error()));
    // Reading into a separate buffer leaves the caller's bytes untouched when the read fails or
    // the call is cancelled.
    Bytes bytes(buffer.size());
    if (auto read = read_exact(reader, bytes); !read)
        return std::unexpected(io_error(read.error()));
    OW_TRY(check_write_cancelled(options));
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    return {};
}

}  // namespace ordwick
