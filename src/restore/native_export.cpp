// One snapshot out of an archive into a new folder, removed again when any
// step fails.
#include "restore/native_export.h"

#include "archive/compression_pool.h"
#include "import/import_limits.h"
#include "platform/file_probe.h"
#include "platform/fs.h"
#include "reader/archive_source.h"
#include "reader/archived_file_reader.h"
#include "restore/native_extraction.h"
#include "restore/native_snapshot_files.h"
#include "restore/romfs_path.h"
#include "restore/snapshot_contents.h"

namespace ordwick {
namespace {

// Both exports follow one path: open the archive, look the snapshot up by its digest, refuse
// unsuitable requests, and only then create the folder and fill it inside into_new_folder. An
// error raised in the body returns from the lambda and not from the export, so the folder is still
// removed. The row found is a pointer into the opened index, so the OpenedArchive has to outlive
// its use. The lookup is a linear scan in which the first match wins.
Result<const SnapshotRow*> find_snapshot(const ArchiveIndex& index, const Digest& identity) {
    for (const SnapshotRow& row : index.snapshots) {
        if (row.identity == identity)
            return &row;
    }
    return fail(WriterErrorKind::InvalidInput, "snapshot identity is absent");
}

// Runs `body` into the freshly created `destination`; removes the folder when
// the body or the closing cancellation check fails.
template <typename Body>
Status into_new_folder(const std::string& destination, const WriterOptions& options, Body body) {
    // A failed creation returns before the removal below, so a folder that this call did not
    // create is left alone.
    if (auto created = create_directory(destination); !created)
        return std::unexpected(io_error(created.error()));
    Status done = body();
    if (done)
        done = check_write_cancelled(options);
    // The result of the removal is dropped so that the caller sees the error that ended the
    // export.
    if (!done)
        (void)remove_folder_tree(destination);
    return done;
}

// The digests of the files written are worked out on hash lanes when the run
// has workers and a quarter of what the extraction's transport leaves of the
// budget holds the pieces waiting for them.
bool digests_beside(const ArchiveIndex& index, const WriterOptions& options) {
    const uint64_t transport = extraction_transport_estimate(index);
    // The difference stops at 0 when the transport estimate exceeds the limit, where an unsigned
    // subtraction would wrap to a huge budget.
    const uint64_t left = options.memory_limit > transport ? options.memory_limit - transport : 0;
    return standalone_worker_count(options) >= 2 &&
           uint64_t{kWrittenPiecesInFlight} * kWrittenPieceBytes <= left / 4;
}

}  // namespace

Result<OpenedArchive> open_archive_for_export(const std::string& archive_path,
                                              const WriterOptions& options) {
    OW_TRY(validate_writer_options(options));
    OW_TRY(check_write_cancelled(options));
    SharedArchiveView view = OW_TRY(open_archive_view(archive_path, options));
    // The view is copied and not moved, because the two references are taken through it
    // afterwards. The copy held in the result goes with them.
    return OpenedArchive{view, view->file, view->index};
}

Status export_native_snapshot(const std::string& archive_path, const Digest& identity,
                              const std::string& destination, const WriterOptions& options,
                              bool raw, WrittenFiles* written, const ExtractionNotes& notes) {
    const OpenedArchive opened = OW_TRY(open_archive_for_export(archive_path, options));
    const SnapshotRow& row = *OW_TRY(find_snapshot(opened.index, identity));
    const bool native = has_native_view(row);
    if (raw && !native)
        return fail(WriterErrorKind::InvalidInput,
                    "snapshot contains an extracted tree, not raw NCAs");
    // The hash lanes are set up before the first file is written, and only if the budget has room
    // for the pieces in flight.
    if (written && digests_beside(opened.index, options))
        written->hash_beside(options);
    return into_new_folder(destination, options, [&]() -> Status {
        Status done;
        if (raw || !native) {
            done = export_snapshot_files(opened.file, opened.index, row.root_directory, destination,
                                         options, written);
        } else {
            // Nothing is charged to the budget yet, so the extraction starts from 0 used bytes.
            // The ranges it returns are not needed here; only its error is passed on.
            const ExtractionBudget budget{0, options.memory_limit};
            auto extracted =
                extract_native_snapshot(archive_path, opened.index, row, destination, budget,
                                        options, ExtractionMode::WriteFiles, {}, written, notes);
            if (!extracted)
                done = std::unexpected(std::move(extracted).error());
        }
        // This runs after a failed export too, which is why the branches above store their error
        // in done instead of returning it. The digests are settled before into_new_folder can
        // remove the files.
        if (written)
            written->settle();
        return done;
    });
}

Status extract_exefs(const std::string& archive_path, const Digest& identity,
                     const std::string& destination, const WriterOptions& options) {
    const OpenedArchive opened = OW_TRY(open_archive_for_export(archive_path, options));
    const ArchiveIndex& index = opened.index;
    const SnapshotRow& row = *OW_TRY(find_snapshot(index, identity));
    if (row.snapshot_type == SnapshotType::Dlc)
        return fail(WriterErrorKind::InvalidInput, "DLC does not have an ExeFS to extract");
    OW_TRY(check_write_cancelled(options));
    return into_new_folder(destination, options, [&]() -> Status {
        // Only direct children of the snapshot's root are looked at. Without a stored exefs
        // folder, control falls through to the Program NCA.
        for (const EntryRow& entry : index.manifest.directories.at(row.root_directory)) {
            if (entry.kind == EntryKind::Directory && entry.name == "exefs")
                return export_snapshot_files(opened.file, index, entry.target, destination,
                                             options);
        }
        const ExtractionBudget budget{0, options.memory_limit};
        const ProgramExefs exefs =
            OW_TRY(verify_program_exefs(archive_path, opened.file, index, row, budget, options));
        uint64_t total = 0;
        for (const ExefsEntry& entry : exefs.entries)
            total = saturating_add(total, entry.size);
        // The sizes are summed first so that the progress total is complete before the first byte
        // is copied.
        add_progress_total(*options.progress, total);
        NativeArchiveReader reader = OW_TRY(
            open_archived_file_reader(opened.file, index, exefs.program_file_index, options));
        for (const ExefsEntry& entry : exefs.entries) {
            OW_TRY(check_write_cancelled(options));
            // The name comes from the archive, so it is checked before it becomes part of a path
            // on disk. A refused name ends the export, and the folder goes with the files already
            // written.
            OW_TRY(validate_portable_path(entry.name, extraction_path_limits()));
            if (auto seeked = reader.seek(SeekFrom::start(entry.offset)); !seeked)
                return std::unexpected(io_error(seeked.error()));
            OW_TRY(copy_archived_file(reader, join_portable_path(destination, entry.name),
                                      entry.size, std::nullopt, options));
        }
        return {};
    });
}

}  // namespace ordwick
