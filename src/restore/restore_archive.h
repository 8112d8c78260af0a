// Turning an extracted folder that carries a restoration recipe back into an
// archive: the exact replay of an unchanged folder, and the head of the recipe
// read on its own for the embedded import manifest.
#pragma once

#include <string>

#include "base/error.h"
#include "base/options.h"
#include "import/import_manifest.h"
#include "restore/restoration_writer.h"

namespace ordwick {

// Restores `folder` into `output`. An unchanged folder is replayed into the
// byte-identical archive; an edited one is rebuilt keeping the recipe's
// metadata. The output exists exactly when the call succeeds and is never
// replaced; no temporary survives the call.
Result<RestoreSummary> restore_archive(const std::string& folder, const std::string& output,
                                       const WriterOptions& options);

// The import manifest embedded in the folder's recipe, read from the head of
// the recipe only.
Result<ImportManifest> load_restoration_manifest(const std::string& folder,
                                                 const WriterOptions& options);

}  // namespace ordwick
