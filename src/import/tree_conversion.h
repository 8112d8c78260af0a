// Tree conversion: declared trees inventoried, composed over their exact bases
// and written wave by wave in dependency order into a new archive or an
// existing one, with the written identities read back, optional byte
// comparison, the namespace re-check, the provenance receipt and publication.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/write_archive.h"
#include "base/error.h"
#include "base/options.h"
#include "edit/edit_request.h"
#include "import/conversion_extras.h"
#include "import/import_limits.h"
#include "import/import_manifest.h"
#include "import/provenance_receipt.h"

namespace ordwick {

struct ConversionReport {
    std::vector<EditOutcome> edit_outcomes;
    ProvenanceReceipt receipt;
    Duration elapsed;
    std::optional<WriteReport> write_report;
    uint64_t executable_work = 0;
    uint64_t peak_temporary_bytes = 0;
    uint64_t compared_bytes = 0;
};

enum class ConversionMode : uint8_t { NewArchive = 0, Extend = 1 };

// What an extension tells its caller: the generations it committed, in
// order, filled as it goes, so that a failed extension still tells them.
struct ExtensionRecord {
    std::vector<GenerationCommit> committed;
};

// Converts the trees `manifest` declares below `root` into the archive at
// `destination`. A failed new-archive conversion leaves the destination as it
// was and no temporary file; an extension commits one edit per wave. A tree of
// an extension whose scope the archive holds already (the duplicate rule of
// add-tree, judged under each wave's edit lock) is added only when it comes out
// identical (same identity) to a snapshot the archive holds, which then stands
// for it; otherwise it fails with "{key}: the archive already holds this
// version" before its wave commits.
Result<ConversionReport> convert_trees(const std::string& root, const ImportManifest& manifest,
                                       const std::string& destination, ConversionMode mode,
                                       const ImportLimits& limits, const WriterOptions& options,
                                       ConversionExtras& extras,
                                       ExtensionRecord* extension = nullptr);

// A test's window into an extension: called on the converting thread after
// each wave's edit has returned, before anything else is read. Unset (the
// default) in every normal run.
void set_extension_wave_hook(std::function<void()> hook);

// `error` with `phase` and ": " in front of its message, its kind kept.
WriterError with_phase(WriterError error, std::string_view phase);

}  // namespace ordwick
