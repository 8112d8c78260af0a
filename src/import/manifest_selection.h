// Reducing an import manifest to the newest version of every Program plus the
// chosen add-ons and what they need (latest-only selection), and reading the
// manifest that an extracted folder carries.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "import/import_limits.h"
#include "import/import_manifest.h"

namespace ordwick {

struct ManifestSelection {
    ImportManifest manifest;                      // parsed from the filtered text
    std::vector<std::string> omitted;             // unselected keys, in file order
    std::vector<std::string> dependency_closure;  // keys added for what others need, byte order
};

// The newest declaration of every (application, platform, Program) and the
// add-on snapshots named by `addon_keys`, closed over dependencies, composition
// bases and child Program views. The whole manifest must resolve first.
Result<ManifestSelection> select_manifest_snapshots(const ImportManifest& input,
                                                    const std::set<std::string>& addon_keys,
                                                    const ImportLimits& limits);

// The name of the manifest inside an extracted folder.
inline constexpr const char* kExtractedManifestName = "extracted.tqimport";

// Pins `folder`, opens its "extracted.tqimport" below the pinned root and parses it.
Result<ImportManifest> read_extracted_manifest(const std::string& folder,
                                               const ImportLimits& limits);

}  // namespace ordwick
