// Getting stored content out of an archive again: a snapshot's stored tree
// written into a folder, one snapshot exported raw or as its ExeFS/RomFS, the
// verified ExeFS of a snapshot's Program NCA, and byte ranges of stored files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"
#include "import/import_limits.h"
#include "platform/file.h"
#include "reader/archive_index.h"
#include "restore/exefs_export.h"
#include "restore/extraction_types.h"

namespace ordwick {

// The path limits of every path an export writes: the default import limits,
// whatever the run's own limits are.
ImportLimits export_path_limits();

// The archive file index of a snapshot's Program NCA, inherited from its base
// for an update that carries none (`resolve_snapshot_contents`): archive path,
// open archive file, index, snapshot row, budget record, options.
using SnapshotContentsResolver = std::function<Result<uint32_t>(
    const std::string&, const File&, const ArchiveIndex&, const SnapshotRow&,
    const ExtractionBudget&, const WriterOptions&)>;

// Writes a native snapshot's "exefs" and "romfs" below an existing folder
// (`extract_native_snapshot`): archive path, index, snapshot row, destination
// folder, budget record, options, mode, recorded ranges (unused when writing).
using NativeSnapshotExtractor = std::function<Status(
    const std::string&, const ArchiveIndex&, const SnapshotRow&, const std::string&,
    const ExtractionBudget&, const WriterOptions&, ExtractionMode, std::vector<RestorationRange>&)>;

// The native extraction services the exports call into; an absent one makes
// the exports that need it fail with a message naming it.
struct NativeExportServices {
    SnapshotContentsResolver resolve_snapshot_contents;
    NativeSnapshotExtractor extract_native_snapshot;
};

// True when the snapshot is stored natively: a non-zero content key (the
// Content ID of its Meta NCA) that is not an add-on title ID.
bool has_native_view(const SnapshotRow& snapshot);

// Writes the tree below `directory` into the existing folder `destination`:
// each directory created (an existing one is `Io`), each file copied against
// its stored SHA-256. The total size is announced to the progress counters
// first. Names must be UTF-8 (`Integrity` "non-UTF8 file path") and every path
// a portable import path. What was written stays on failure.
Status export_snapshot_files(const File& archive, const ArchiveIndex& index, uint32_t directory,
                             const std::string& destination, const WriterOptions& options);

// Exports the snapshot with `identity` into the new folder `destination`
// (its parent must exist; an existing folder is `Io`): with `raw`, or for a
// snapshot imported from an extracted tree, its stored files; otherwise its
// ExeFS and RomFS through the native extraction. Raw export of an imported
// tree is refused before anything is created. A failure after the folder was
// made removes it with everything in it.
Status export_native_snapshot(const std::string& archive_path, const Digest& identity,
                              const std::string& destination, const WriterOptions& options,
                              bool raw, const NativeExportServices& services);
Status export_snapshot_tree(const std::string& archive_path, const Digest& identity,
                            const std::string& destination, const WriterOptions& options,
                            const NativeExportServices& services);
Status export_snapshot_ncas(const std::string& archive_path, const Digest& identity,
                            const std::string& destination, const WriterOptions& options);

// Writes the ExeFS of one snapshot's Program into the new folder
// `destination`: the stored "exefs" folder of an imported tree, or one file
// per entry of the Program NCA's verified PartitionFS. DLC has no ExeFS.
Status extract_exefs(const std::string& archive_path, const Digest& identity,
                     const std::string& destination, const WriterOptions& options,
                     const NativeExportServices& services);

// Resolves the snapshot's Program NCA, parses its header and PartitionFS and
// verifies the partition's HierarchicalSha256 tree; gives the NCA's file index
// and the ExeFS entries (absolute offsets in the NCA) in partition order.
Result<ProgramExefs> verify_program_exefs(
    const std::string& archive_path, const File& archive, const ArchiveIndex& index,
    const SnapshotRow& snapshot, const ExtractionBudget& budget, const WriterOptions& options,
    const SnapshotContentsResolver& resolve_snapshot_contents);

// Fills `buffer` with the bytes at `offset` of the stored file at `path`
// ("/"-separated, looked up name by name from the snapshot's root).
Status read_snapshot_file(const std::string& archive_path, const Digest& identity,
                          const std::string& path, uint64_t offset, MutableByteSpan buffer,
                          const WriterOptions& options);

}  // namespace ordwick
