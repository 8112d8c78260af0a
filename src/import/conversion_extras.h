// What a caller adds to a tree conversion (ConversionExtras): retained display
// metadata and source resources, streamed QEL files, QEL presentation values,
// retained Program references and the memory it already charged.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "archive/writer_input.h"
#include "base/bytes.h"
#include "base/enums.h"
#include "import/declared_tree.h"

namespace ordwick {

// Display metadata a caller kept for one snapshot, used instead of what the
// tree's own files would give.
struct RetainedSnapshotMetadata {
    DisplayMetadataInput display;
    std::optional<std::string> display_version;
    MediaSource native_metadata;           // stands in for "exefs/main.npdm" when the tree has none
    std::optional<uint32_t> native_value;  // the legacy NPDM association of the snapshot row
};

// Display values of a QEL package that fill what a snapshot's own metadata lacks.
struct QelPresentation {
    // NACP language tag to (title, icon bytes).
    std::map<std::string, std::pair<std::optional<std::string>, std::optional<Bytes>>> localized;
    std::optional<std::string> type4_text;  // title
    std::optional<std::string> type5_text;  // publisher
    std::optional<std::string> type6_text;  // display version
    std::optional<Bytes> default_icon;
};

using ProgramScope = std::tuple<Platform, uint64_t, uint64_t>;  // platform, application, Program

struct ConversionExtras {
    std::map<std::string, RetainedSnapshotMetadata> snapshots;
    std::vector<SourceResourceInput> resources;
    std::map<std::string, std::vector<QelSourceRef>> source_refs;
    std::map<std::string, QelPresentation> presentations;
    std::map<ProgramScope, std::array<uint8_t, 16>> programs;  // retained legacy NPDM references
    uint64_t memory_estimate = 0;
    std::set<std::string> declared_files;
};

}  // namespace ordwick
