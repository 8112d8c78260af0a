// The stored files of a snapshot as the extraction sees them: its flat NCA set,
// the package analysis of that set, and the export of a stored tree into a folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/folder_tree.h"
#include "base/options.h"
#include "native/inventory_limits.h"
#include "native/source_package.h"
#include "platform/file.h"
#include "reader/archive_index.h"
#include "restore/extraction_types.h"

namespace ordwick {

// One stored file of a snapshot's root directory.
struct FlatNcaFile {
    std::string name;
    uint32_t file_index = 0;
    bool operator==(const FlatNcaFile&) const = default;
};

// The entries of the snapshot's root directory in directory order; an entry
// that is not a file or whose name does not end in ".nca" is `InvalidInput`
// "native base must contain a flat, complete NCA set".
Result<std::vector<FlatNcaFile>> collect_flat_nca_set(const ArchiveIndex& index,
                                                      const SnapshotRow& snapshot);

// True when the snapshot keeps console NCAs (a CNMT key and not the add-on
// form); snapshots imported from extracted trees have no native view.
bool has_native_view(const SnapshotRow& snapshot);

// The fixed parser limits of the extraction, never the command's own.
InventoryLimits extraction_inventory_limits();

// Lays the snapshot's flat NCA set end to end and runs the package content
// analysis over it within `metadata_budget` bytes of native metadata. More
// files than the limits' partition entries is `ResourceLimit` "native base
// file count exceeds configured limit"; an analysis failure becomes "base TQ
// native metadata: " and the parser's text (`ResourceLimit` for a resource
// limit, else `Integrity`).
Result<SourcePackage> read_base_native_metadata(const std::string& archive_path,
                                                const File& archive, const ArchiveIndex& index,
                                                const SnapshotRow& snapshot,
                                                const InventoryLimits& limits,
                                                uint64_t metadata_budget,
                                                const WriterOptions& options);

// Writes every directory and file below `directory` of the archive into the
// existing folder `destination`, each file checked against its stored SHA-256.
// Paths must be UTF-8 (`Integrity` "non-UTF8 file path") and portable under
// the fixed extraction limits; nothing existing is overwritten. Each file's
// path below `destination` is added to `written` when it is given.
Status export_snapshot_files(const File& archive, const ArchiveIndex& index, uint32_t directory,
                             const std::string& destination, const WriterOptions& options,
                             WrittenFiles* written = nullptr);

}  // namespace ordwick
