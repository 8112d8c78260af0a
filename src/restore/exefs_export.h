// Exporting the ExeFS of a native snapshot's Program NCA into an "exefs"
// folder, or stating which stored bytes hold each of its files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/options.h"
#include "platform/file.h"
#include "reader/archive_index.h"
#include "restore/extraction_types.h"

namespace ordwick {

// One file of the ExeFS partition, in partition table order.
struct ExefsEntry {
    std::string name;
    uint64_t offset = 0;  // first byte inside the Program NCA
    uint64_t size = 0;
};

// The verified ExeFS of a snapshot's Program NCA.
struct ProgramExefs {
    uint32_t program_file_index = 0;
    std::vector<ExefsEntry> entries;
};

// Resolves a snapshot's Program NCA and verifies its ExeFS hash tree
// (`verify_program_exefs`): archive path and open file, index, snapshot row,
// budget record, options.
using ProgramExefsVerifier = std::function<Result<ProgramExefs>(
    const std::string&, const File&, const ArchiveIndex&, const SnapshotRow&,
    const ExtractionBudget&, const WriterOptions&)>;

// A DLC snapshot has no ExeFS and gives nothing. Otherwise the ExeFS is
// verified first; in `WriteFiles` mode the folder "exefs" is then created in
// `output_folder` (not recursively; an existing one fails) and each file is
// copied out of the Program NCA. Every name must pass `validate_portable_path`
// with the fixed extraction limits before anything is written for it. Returns
// one range per file ("exefs/" + name, the Program NCA, its offset and size).
// Files already written stay on failure; the caller removes the folder. The
// files written go into `written`, when given, under their range paths.
Result<std::vector<RestorationRange>> export_exefs(
    const std::string& archive_path, const ArchiveIndex& index, const SnapshotRow& snapshot,
    const std::string& output_folder, const ExtractionBudget& budget, const WriterOptions& options,
    ExtractionMode mode, const ProgramExefsVerifier& verify_program_exefs,
    WrittenFiles* written = nullptr);

}  // namespace ordwick
