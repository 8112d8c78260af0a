// The extraction of one native snapshot: its Program's ExeFS and its RomFS
// (BKTR updates over their exact base, block compression decoded), verified
// against the NCA's own hash trees, written as folders or recorded as ranges.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/options.h"
#include "reader/archive_index.h"
#include "restore/extraction_types.h"

namespace ordwick {

// Archive files whose ranges an earlier extraction of the same run recorded.
using RecordedFiles = std::set<uint32_t>;

// The reserve for the readers' block buffers: 3 x (largest logical + stored
// block size + 2 MiB) + 256 KiB.
uint64_t extraction_transport_estimate(const ArchiveIndex& index);

// In `WriteFiles` mode `output_folder` exists (made new by the caller) and
// receives "exefs" and "romfs"; in `RecordRanges` mode nothing is written and
// the ranges of every file that would be written are returned in the order
// they were produced. A budget whose `used` plus the transport estimate
// reaches `limit` is `ResourceLimit` "native extraction transport exceeds
// memory budget". In `WriteFiles` mode the RomFS data level is verified in
// the pass that copies it (every byte before it is written, on a second thread
// ahead of the copy when the run has workers), and a failure after the copy
// began is the first damaged block in level order when there is one. The
// ExeFS and RomFS files (or a preserved base's NCAs) below `output_folder` go
// into `written` when given, with the digests of the bytes written. The notes
// on what is written (a base kept as NCA files, a Program without RomFS) go to
// `notes`.
Result<std::vector<RestorationRange>> extract_native_snapshot(
    const std::string& archive_path, const ArchiveIndex& index, const SnapshotRow& snapshot,
    const std::string& output_folder, const ExtractionBudget& budget, const WriterOptions& options,
    ExtractionMode mode, const RecordedFiles& recorded_files, WrittenFiles* written = nullptr,
    const ExtractionNotes& notes = {});

}  // namespace ordwick
