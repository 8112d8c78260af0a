// Planning an edited restoration: the staged archive read back from the
// metadata store, its snapshots matched to the folder's declarations, and the
// metadata that the tree conversion takes into the new archive.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/options.h"
#include "import/conversion_extras.h"
#include "import/import_manifest.h"
#include "restore/metadata_store.h"

namespace ordwick {

// An application whose exact native metadata source was the snapshot now
// declared under `key`.
struct RetainedNativeSource {
    uint64_t application_id = 0;
    Platform platform = Platform::Unknown;
    std::string key;
};

struct RetainedMetadataPlan {
    ConversionExtras extras;  // snapshots, resources, programs, memory estimate, declared files
    std::vector<RetainedNativeSource> native_sources;
};

// Reads the staged archive at `staging_path` through `store` and matches it to
// `manifest`.
Result<RetainedMetadataPlan> plan_retained_metadata(const std::string& staging_path,
                                                    const MetadataStore& store,
                                                    const ImportManifest& manifest,
                                                    const WriterOptions& options);

}  // namespace ordwick
