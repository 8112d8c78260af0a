// Native export: stored trees into folders, whole snapshots, the Program's
// verified ExeFS and byte ranges of stored files.
#include "native/native_export.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <variant>

#include "base/utf8.h"
#include "native/inventory_limits.h"
#include "native/nca_header.h"
#include "native/nca_verify.h"
#include "native/source_window.h"
#include "platform/directory_tree.h"
#include "platform/fs.h"
#include "reader/archive_source.h"
#include "reader/manifest_decoder.h"
#include "restore/archived_file_reader.h"

namespace ordwick {

namespace {

// Gets stored content out of an archive, as files in a new folder or as a byte range in a caller's
// buffer. The folder exports and read_snapshot_file open the archive, find the snapshot by its
// identity and go on from there, so an unknown identity fails before a folder is made. Folder
// exports then run inside with_created_folder, which owns the cleanup, and either walk the stored
// tree or call a service passed in by the caller. For an ExeFS held in a Program NCA, the
// partition is verified first and its entries are then copied from the offsets that the
// verification gave.
constexpr uint64_t kReadScratchBytes = 4 * kMiB;
// Upper bound for the share of free memory that verify_program_exefs allows one strictly checked
// section.
constexpr uint64_t kStrictSectionCeiling = kGiB;

// The archive file, its byte source and the validated index of one export.
struct OpenedArchive {
    File file;
    ArchiveIndex index;
    // Carries the memory accounting on after the open: its current figure becomes the used part of
    // the ExeFS budget, and read_snapshot_file charges its own buffers to it.
    WriterMemory memory;
};

// Common start of the exports and of read_snapshot_file. Options are validated before their values
// are used, and a cancelled run stops before the archive is opened.
Result<OpenedArchive> open_for_export(const std::string& archive_path,
                                      const WriterOptions& options) {
    OW_TRY(validate_writer_options(options));
    OW_TRY(check_write_cancelled(options));
    auto file = File::open(archive_path, OpenMode::ReadOnly);
    if (!file)
        return std::unexpected(io_error(file.error()));
    OpenedArchive opened;
    opened.memory = WriterMemory::for_options(options);
    {
        // The byte source only serves the open; readers make their own.
        const FileArchiveSource source = OW_TRY(FileArchiveSource::open(*file));
        opened.index = OW_TRY(open_archive(source, 0, options, opened.memory));
    }
    // The byte source made from this handle has gone out of scope with the block above, so moving
    // the handle leaves no source referring to the old object.
    opened.file = std::move(*file);
    return opened;
}

// Gives a pointer into the index's own snapshot list, so the index must outlive it and keep that
// list unchanged. An unknown identity is an error and not a null pointer, which is why callers
// dereference the result at once.
Result<const SnapshotRow*> find_snapshot(const ArchiveIndex& index, const Digest& identity) {
    for (const SnapshotRow& row : index.snapshots) {
        if (row.identity == identity)
            return &row;
    }
    return std::unexpected(invalid_input_error("snapshot identity is absent"));
}

// Turns a platform result into a writer Status so that OW_TRY can pass it on.
Status io_status(const IoResult<void>& result) {
    if (!result)
        return std::unexpected(io_error(result.error()));
    return {};
}

// Runs `body`, which writes into the folder it was given after that folder
// was created; any failure removes the folder again (ignoring a failure of
// the removal) and is returned.
template <typename Body>
Status with_created_folder(const std::string& destination, const WriterOptions& options,
                           Body&& body) {
    // Creation stays outside the cleanup below: if it fails, for example because the folder
    // already exists, the function returns here and a folder that was there before is not removed.
    OW_TRY(io_status(create_directory(destination)));
    Status done = body();
    // A cancel that arrives during the last copy still counts as a failure, so the finished folder
    // is removed as well.
    if (done)
        done = check_write_cancelled(options);
    if (!done)
        (void)remove_directory_tree(destination);
    return done;
}

// Both services share this text, so the name at its end is what tells the caller which one was
// absent.
Status service_missing(const char* name) {
    return std::unexpected(invalid_input_error(
        std::string("native snapshot extraction is not available in this build: ") + name +
        " is missing"));
}

// Looks only at the direct children of the snapshot's root. A file called "exefs" does not count,
// and the value returned is an index into the manifest's directories, ready for
// export_snapshot_files.
std::optional<uint32_t> stored_exefs_folder(const ArchiveIndex& index, const SnapshotRow& row) {
    for (const EntryRow& entry : index.manifest.directories.at(row.root_directory)) {
        if (entry.kind == EntryKind::Directory && entry.name == "exefs")
            return entry.target;
    }
    return std::nullopt;
}

Status export_program_exefs(const std::string& archive_path, const OpenedArchive& opened,
                            const SnapshotRow& row, const std::string& destination,
                            const WriterOptions& options,
                            const SnapshotContentsResolver& resolver) {
    // What opening the archive has charged so far is the used part; verify_program_exefs works
    // within the rest.
    const ExtractionBudget budget{opened.memory.current, options.memory_limit};
    ProgramExefs exefs = OW_TRY(verify_program_exefs(archive_path, opened.file, opened.index, row,
                                                     budget, options, resolver));
    // Entry sizes are summed before the first copy so that progress has its full total from the
    // start. The sum stops at the maximum instead of wrapping round.
    uint64_t total = 0;
    for (const ExefsEntry& entry : exefs.entries)
        total = saturating_add(total, entry.size);
    add_progress_total(*options.progress, total);
    NativeArchiveReader reader = OW_TRY(
        open_archived_file_reader(opened.file, opened.index, exefs.program_file_index, options));
    const ImportLimits limits = export_path_limits();
    for (const ExefsEntry& entry : exefs.entries) {
        OW_TRY(check_write_cancelled(options));
        // Entry names come from the partition inside the NCA, not from the manifest, so each one
        // must pass the portable path rules before it is joined to the destination.
        OW_TRY(validate_portable_path(entry.name, limits));
        // One reader over the whole NCA serves all entries. Offsets are absolute in that file, so
        // each copy has to start with its own seek.
        if (auto sought = reader.seek(SeekFrom::start(entry.offset)); !sought)
            return std::unexpected(io_error(sought.error()));
        // No digest is passed because the manifest's digest covers the whole NCA file, not one
        // entry; the partition's own hashes were checked in verify_program_exefs.
        OW_TRY(copy_archived_file(reader, join_portable_path(destination, entry.name), entry.size,
                                  std::nullopt, options));
    }
    return {};
}

}  // namespace

ImportLimits export_path_limits() {
    return default_import_limits();
}

bool has_native_view(const SnapshotRow& snapshot) {
    return !snapshot.addon_form &&
           std::any_of(snapshot.content_key.begin(), snapshot.content_key.end(),
                       [](uint8_t b) { return b != 0; });
}

Status export_snapshot_files(const File& archive, const ArchiveIndex& index, uint32_t directory,
                             const std::string& destination, const WriterOptions& options) {
    std::vector<TreeNode> nodes;
    TreeVisitSet visited;
    uint64_t logical_size = 0;
    // Flattens the tree into a list and adds up its size before anything is written, so a tree
    // that fails validation leaves the destination untouched. The empty start path makes node
    // paths relative to the chosen directory.
    OW_TRY(validate_snapshot_tree(directory, "", 0, index.manifest, visited, nodes, logical_size));
    add_progress_total(*options.progress, logical_size);
    const ImportLimits limits = export_path_limits();
    for (const TreeNode& node : nodes) {
        OW_TRY(check_write_cancelled(options));
        if (!is_valid_utf8(node.path))
            return fail(WriterErrorKind::Integrity, "non-UTF8 file path");
        OW_TRY(validate_portable_path(node.path, limits));
        const std::string target = join_portable_path(destination, node.path);
        if (node.kind == EntryKind::Directory) {
            // Directories are made as they come up in the list, with no separate step for parents,
            // so the list has to name a parent before what lies in it.
            OW_TRY(io_status(create_directory(target)));
            continue;
        }
        const uint32_t file_index = node.file.value_or(0);
        if (file_index >= index.manifest.files.size())
            return fail(WriterErrorKind::Integrity, "archived file index is out of range");
        const FileRow& file = index.manifest.files[file_index];
        NativeArchiveReader reader =
            OW_TRY(open_archived_file_reader(archive, index, file_index, options));
        OW_TRY(copy_archived_file(reader, target, file.logical_size, file.digest, options));
    }
    return {};
}

Status export_native_snapshot(const std::string& archive_path, const Digest& identity,
                              const std::string& destination, const WriterOptions& options,
                              bool raw, const NativeExportServices& services) {
    const OpenedArchive opened = OW_TRY(open_for_export(archive_path, options));
    const SnapshotRow& row = *OW_TRY(find_snapshot(opened.index, identity));
    const bool native = has_native_view(row);
    if (raw && !native)
        return fail(WriterErrorKind::InvalidInput,
                    "snapshot contains an extracted tree, not raw NCAs");
    return with_created_folder(destination, options, [&]() -> Status {
        // Raw export of an imported tree was refused above, so this branch takes a native
        // snapshot's stored NCAs or an imported tree's files. What remains is a native snapshot
        // that needs its ExeFS and RomFS extracted.
        if (raw || !native) {
            return export_snapshot_files(opened.file, opened.index, row.root_directory, destination,
                                         options);
        }
        // This test runs after the folder was made; the error it returns makes with_created_folder
        // remove the folder again.
        if (!services.extract_native_snapshot)
            return service_missing("extract_native_snapshot");
        // The extractor's signature asks for a list of ranges, which has no use when files are
        // written, so it is dropped afterwards. The budget passed here starts with nothing marked
        // as used.
        std::vector<RestorationRange> unused;
        return services.extract_native_snapshot(archive_path, opened.index, row, destination,
                                                ExtractionBudget{0, options.memory_limit}, options,
                                                ExtractionMode::WriteFiles, unused);
    });
}

Status export_snapshot_tree(const std::string& archive_path, const Digest& identity,
                            const std::string& destination, const WriterOptions& options,
                            const NativeExportServices& services) {
    return export_native_snapshot(archive_path, identity, destination, options, false, services);
}

Status export_snapshot_ncas(const std::string& archive_path, const Digest& identity,
                            const std::string& destination, const WriterOptions& options) {
    // Empty services are enough, because a raw export never reaches the branch that calls the
    // extractor.
    return export_native_snapshot(archive_path, identity, destination, options, true, {});
}

Status extract_exefs(const std::string& archive_path, const Digest& identity,
                     const std::string& destination, const WriterOptions& options,
                     const NativeExportServices& services) {
    const OpenedArchive opened = OW_TRY(open_for_export(archive_path, options));
    const SnapshotRow& row = *OW_TRY(find_snapshot(opened.index, identity));
    if (row.snapshot_type == SnapshotType::Dlc)
        return fail(WriterErrorKind::InvalidInput, "DLC does not have an ExeFS to extract");
    OW_TRY(check_write_cancelled(options));
    return with_created_folder(destination, options, [&]() -> Status {
        // A stored "exefs" folder takes precedence over the Program NCA. The export starts at that
        // folder's own index, so its files land directly in the destination without an "exefs"
        // level.
        if (auto folder = stored_exefs_folder(opened.index, row))
            return export_snapshot_files(opened.file, opened.index, *folder, destination, options);
        if (!services.resolve_snapshot_contents)
            return service_missing("resolve_snapshot_contents");
        return export_program_exefs(archive_path, opened, row, destination, options,
                                    services.resolve_snapshot_contents);
    });
}

// Works from the outside in: resolve the file, parse the NCA header, list the partition, look for
// "main", then check the hashes. Entries are handed out only after the last step has succeeded.
Result<ProgramExefs> verify_program_exefs(
    const std::string& archive_path, const File& archive, const ArchiveIndex& index,
    const SnapshotRow& snapshot, const ExtractionBudget& budget, const WriterOptions& options,
    const SnapshotContentsResolver& resolve_snapshot_contents) {
    if (std::all_of(snapshot.content_key.begin(), snapshot.content_key.end(),
                    [](uint8_t b) { return b == 0; })) {
        return std::unexpected(invalid_input_error("the snapshot has no ExeFS"));
    }
    // The comparison keeps the unsigned subtraction from wrapping when more is used than the limit
    // allows; free memory is then 0.
    const uint64_t free = budget.limit > budget.used ? budget.limit - budget.used : 0;
    InventoryLimits limits = default_inventory_limits(false);
    // With 2 GiB free a section may take 512 MiB; with 8 GiB free a quarter would be 2 GiB, so the
    // ceiling brings it down to 1 GiB.
    limits.max_strict_section_bytes = std::min(free / 4, kStrictSectionCeiling);
    if (!resolve_snapshot_contents)
        return std::unexpected(service_missing("resolve_snapshot_contents").error());
    const uint32_t file_index =
        OW_TRY(resolve_snapshot_contents(archive_path, archive, index, snapshot, budget, options));
    NativeArchiveReader reader =
        OW_TRY(open_archived_file_reader(archive, index, file_index, options));
    const uint64_t size = reader.size();
    SourceWindow window(reader, size);
    // The window's metadata may draw on all of the free memory, not just the quarter set for a
    // section.
    window.metadata_budget = std::make_shared<uint64_t>(free);
    // The header pointer below points into this variant, so the variant must stay alive and
    // unchanged until the end of the function. Any other outcome it holds gives the same integrity
    // error.
    NcaHeaderOutcome parsed = parse_nca_header(window, 0, size);
    const NcaHeader* header = std::get_if<NcaHeader>(&parsed);
    if (!header)
        return std::unexpected(integrity_error("cannot read the decrypted Program NCA"));
    auto partition = read_partition_fs(*header, window, limits);
    if (!partition)
        return std::unexpected(integrity_error("Program ExeFS: " + partition.error().display()));
    // A partition without "main" is refused as invalid input before its hashes are read.
    const bool has_main =
        std::any_of(partition->entries.begin(), partition->entries.end(),
                    [](const PartitionEntry& entry) { return entry.name == "main"; });
    if (!has_main)
        return std::unexpected(invalid_input_error("the Program NCA has no complete ExeFS"));
    auto check = verify_sha256_partition(*header, window, partition->section, limits);
    if (!check)
        return std::unexpected(integrity_error("Program ExeFS: " + check.error().display()));
    // A check can finish without an error and still not reach Verified, so the kind has to be
    // tested as well.
    if (check->kind != SectionCheck::Kind::Verified)
        return std::unexpected(integrity_error("Program ExeFS could not be verified"));
    ProgramExefs exefs{file_index, {}};
    for (const PartitionEntry& entry : partition->entries)
        exefs.entries.push_back({entry.name, entry.offset, entry.size});
    return exefs;
}

Status read_snapshot_file(const std::string& archive_path, const Digest& identity,
                          const std::string& path, uint64_t offset, MutableByteSpan buffer,
                          const WriterOptions& options) {
    OpenedArchive opened = OW_TRY(open_for_export(archive_path, options));
    // Covers the temporary copy plus a fixed 4 MiB for decoding: a 1 MiB request charges 5 MiB.
    // The addition is checked, and the charge is made before the buffer is allocated.
    const uint64_t charge =
        OW_TRY(checked_add(uint64_t{buffer.size()}, kReadScratchBytes, "snapshot read overflow"));
    OW_TRY(charge_writer_memory(opened.memory, charge, "logical file range and TQ decoder"));
    const SnapshotRow& row = *OW_TRY(find_snapshot(opened.index, identity));
    const auto& directories = opened.index.manifest.directories;
    uint32_t directory = row.root_directory;
    std::optional<uint32_t> file_index;
    const std::vector<std::string_view> components = split_fields(path, '/');
    // Walks one name at a time. For "exefs/main" the first step must find a directory and moves to
    // its target; the second is the last, so it must find a file and gives the file index.
    for (size_t i = 0; i < components.size(); ++i) {
        // The index may come from a stored entry's target, so it is tested on each step before it
        // is used.
        if (directory >= directories.size())
            return fail(WriterErrorKind::Integrity, "snapshot directory is absent");
        const auto& entries = directories[directory];
        auto found = std::find_if(entries.begin(), entries.end(), [&](const EntryRow& entry) {
            return entry.name == components[i];
        });
        if (found == entries.end())
            return fail(WriterErrorKind::InvalidInput, "snapshot path is absent");
        const bool last = i + 1 == components.size();
        if (!last) {
            if (found->kind != EntryKind::Directory)
                return fail(WriterErrorKind::InvalidInput, "snapshot parent is not a directory");
            directory = found->target;
        } else if (found->kind != EntryKind::File) {
            return fail(WriterErrorKind::InvalidInput, "snapshot path is not a file");
        } else {
            file_index = found->target;
        }
    }
    if (!file_index || *file_index >= opened.index.manifest.files.size())
        return fail(WriterErrorKind::Integrity, "archived file index is out of range");
    const FileRow& file = opened.index.manifest.files[*file_index];
    uint64_t end = 0;
    // The end may equal the file size: in a 100-byte file, offset 90 with 10 bytes is accepted and
    // 11 bytes is refused. A sum that overflows is refused too.
    if (__builtin_add_overflow(offset, uint64_t{buffer.size()}, &end) || end > file.logical_size)
        return fail(WriterErrorKind::InvalidInput, "snapshot read exceeds file bounds");
    NativeArchiveReader reader =
        OW_TRY(open_archived_file_reader(opened.file, opened.index, *file_index, options));
    if (auto sought = reader.seek(SeekFrom::start(offset)); !sought)
        return std::unexpected(io_error(sought.error()));
    // Reading goes into a separate buffer, so the caller's buffer stays unchanged if the read
    // fails or the run is cancelled before the final copy.
    Bytes bytes(buffer.size());
    if (auto read = read_exact(reader, bytes); !read)
        return std::unexpected(io_error(read.error()));
    OW_TRY(check_write_cancelled(options));
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    return {};
}

}  // namespace ordwick
