// Exporting one snapshot of an archive into a new folder: its stored files as
// they are, its native ExeFS/RomFS tree, or its Program's ExeFS alone.
#pragma once

#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"
#include "platform/file.h"
#include "reader/archive_index.h"
#include "reader/archive_views.h"
#include "restore/extraction_types.h"

namespace ordwick {

// An archive opened and validated for export, with the file it reads: the
// run's kept view of it when the command pins one generation.
struct OpenedArchive {
    SharedArchiveView view;
    const File& file;
    const ArchiveIndex& index;
};
Result<OpenedArchive> open_archive_for_export(const std::string& archive_path,
                                              const WriterOptions& options);

// Creates `destination` (one level, it must not exist) and writes the snapshot
// into it: with `raw`, or for a snapshot without a native view, its stored
// files; otherwise its extracted ExeFS/RomFS. On any failure, the final
// cancellation check included, the folder is removed with its contents.
// `written`, when given, receives the stored, ExeFS and RomFS files written
// with their digests, all settled when this returns (worked out on hash lanes
// when the run has workers and the budget holds their pieces); the
// extraction's notes go to `notes`.
Status export_native_snapshot(const std::string& archive_path, const Digest& identity,
                              const std::string& destination, const WriterOptions& options,
                              bool raw, WrittenFiles* written = nullptr,
                              const ExtractionNotes& notes = {});
inline Status export_snapshot_tree(const std::string& archive_path, const Digest& identity,
                                   const std::string& destination, const WriterOptions& options,
                                   WrittenFiles* written = nullptr,
                                   const ExtractionNotes& notes = {}) {
    return export_native_snapshot(archive_path, identity, destination, options, false, written,
                                  notes);
}
inline Status export_snapshot_ncas(const std::string& archive_path, const Digest& identity,
                                   const std::string& destination, const WriterOptions& options) {
    return export_native_snapshot(archive_path, identity, destination, options, true);
}

// Writes the ExeFS of the snapshot's Program into the new folder
// `destination`: the stored "exefs" folder of an imported tree, or the files
// cut out of the verified Program NCA. A DLC is `InvalidInput` "DLC does not
// have an ExeFS to extract". The folder is removed again on failure.
Status extract_exefs(const std::string& archive_path, const Digest& identity,
                     const std::string& destination, const WriterOptions& options);

}  // namespace ordwick
