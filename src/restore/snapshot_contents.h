// Which stored NCA a native snapshot's extraction reads: the DLC's Data NCA or
// the Program NCA (inherited from the exact base for an update without its
// own), and the verified ExeFS of that Program.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/options.h"
#include "platform/file.h"
#include "reader/archive_index.h"
#include "restore/exefs_export.h"
#include "restore/extraction_types.h"

namespace ordwick {

struct SnapshotContents {
    uint32_t file_index = 0;              // the NCA to extract
    const SnapshotRow* holder = nullptr;  // the row whose NCA set holds it (in `index`)
};

// Follows Program inheritance from update to base; a chain that comes back to
// a visited snapshot is `Integrity` "native Program inheritance cycle".
Result<SnapshotContents> resolve_snapshot_contents(const std::string& archive_path,
                                                   const ArchiveIndex& index,
                                                   const SnapshotRow& snapshot,
                                                   const ExtractionBudget& budget,
                                                   const WriterOptions& options);

// Resolves the snapshot's Program NCA, reads its PartitionFS and verifies its
// HierarchicalSha256 tree; returns the NCA's file index and the ExeFS entries
// (offsets inside the NCA). Fits `ProgramExefsVerifier`.
Result<ProgramExefs> verify_program_exefs(const std::string& archive_path, const File& archive,
                                          const ArchiveIndex& index, const SnapshotRow& snapshot,
                                          const ExtractionBudget& budget,
                                          const WriterOptions& options);

// The memory of `budget` not yet used (0 at least).
uint64_t free_budget(const ExtractionBudget& budget);

}  // namespace ordwick
