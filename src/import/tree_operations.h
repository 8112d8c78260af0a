// The operations behind "pack-tree" and "add-tree": a new archive from declared
// trees, or an existing archive extended with trees it does not hold yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/options.h"
#include "edit/edit_request.h"
#include "edit/generation_checkpoint.h"
#include "import/conversion_extras.h"
#include "import/import_limits.h"
#include "import/import_manifest.h"
#include "import/tree_conversion.h"
#include "reader/archive_queries.h"

namespace ordwick {

// Writes a new archive at `destination` from the trees `manifest` declares
// below `root`.
Result<ConversionReport> pack_tree(const std::string& root, const ImportManifest& manifest,
                                   const std::string& destination, const ImportLimits& limits,
                                   const WriterOptions& options, ConversionExtras& extras);
// pack_tree with no extras.
Result<ConversionReport> pack_tree_default(const std::string& root, const ImportManifest& manifest,
                                           const std::string& destination,
                                           const ImportLimits& limits,
                                           const WriterOptions& options);

// What an extension reports.
struct TreeAdditionReport {
    std::vector<EditOutcome> edit_outcomes;
    ProvenanceReceipt receipt;
    Duration elapsed;
    uint64_t executable_work = 0;
    uint64_t compared_bytes = 0;
    // The archive as it was before the addition, for a caller whose own later
    // step fails to put it back.
    GenerationCheckpoint previous;
};

// Extends the archive at `archive` in place with the trees `manifest` declares.
// Every wave is an in-place generation; a failure or cancellation anywhere
// puts the archive back as it was before the first wave, unless another run
// committed to it meanwhile (the failure then says that the archive keeps the
// addition, and why). A declaration whose scope the archive holds is
// completed when its tree is identical to the snapshot held, else refused.
Result<TreeAdditionReport> add_tree(const std::string& archive, const std::string& root,
                                    const ImportManifest& manifest, const ImportLimits& limits,
                                    const WriterOptions& options);

// True when the summary already holds a snapshot of the declaration's scope.
bool archive_holds_version(const ArchiveSummary& summary, const SnapshotDeclaration& declaration);

}  // namespace ordwick
