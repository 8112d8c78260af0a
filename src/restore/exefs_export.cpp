// Writing or recording the files of a Program's verified ExeFS.
#include "restore/exefs_export.h"

#include "platform/file_probe.h"
#include "platform/fs.h"
#include "reader/archive_views.h"
#include "reader/archived_file_reader.h"
#include "restore/romfs_path.h"

namespace ordwick {

// Lists where each file of a verified ExeFS lies inside the stored Program NCA and, in
// `WriteFiles` mode, also copies the files out. Verification comes before the folder is created,
// so a failed hash tree writes nothing. Both modes go through the same loop and return the same
// ranges.
Result<std::vector<RestorationRange>> export_exefs(
    const std::string& archive_path, const ArchiveIndex& index, const SnapshotRow& snapshot,
    const std::string& output_folder, const ExtractionBudget& budget, const WriterOptions& options,
    ExtractionMode mode, const ProgramExefsVerifier& verify_program_exefs, WrittenFiles* written) {
    std::vector<RestorationRange> ranges;
    if (snapshot.snapshot_type == SnapshotType::Dlc)
        return ranges;
    auto opened = open_archive_handle(archive_path, options);
    if (!opened)
        return std::unexpected(io_error(opened.error()));
    const File archive = std::move(*opened);
    ProgramExefs exefs =
        OW_TRY(verify_program_exefs(archive_path, archive, index, snapshot, budget, options));

    const bool write = mode == ExtractionMode::WriteFiles;
    const std::string folder = join_path(output_folder, "exefs");
    if (write) {
        if (auto created = create_directory(folder); !created)
            return std::unexpected(io_error(created.error()));
        // Summed up front so that progress knows the full amount before the first copy; the sum
        // saturates instead of wrapping.
        uint64_t total = 0;
        for (const ExefsEntry& entry : exefs.entries)
            total = saturating_add(total, entry.size);
        add_progress_total(*options.progress, total);
    }
    NativeArchiveReader reader =
        OW_TRY(open_archived_file_reader(archive, index, exefs.program_file_index, options));
    ranges.reserve(exefs.entries.size());
    for (const ExefsEntry& entry : exefs.entries) {
        // Must precede the join with the folder below, since the name comes from the archive.
        OW_TRY(validate_portable_path(entry.name, extraction_path_limits()));
        // An entry at offset 0x4000 of size 0x200 becomes a plain range of those bytes, starting
        // at 0 in its file.
        ranges.push_back(plain_range("exefs/" + entry.name, exefs.program_file_index, entry.offset,
                                     entry.size, 0));
        if (!write)
            continue;
        if (auto seeked = reader.seek(SeekFrom::start(entry.offset)); !seeked)
            return std::unexpected(io_error(seeked.error()));
        OW_TRY(copy_archived_file(reader, join_path(folder, entry.name), entry.size, std::nullopt,
                                  options, written, ranges.back().path));
    }
    return ranges;
}

}  // namespace ordwick
