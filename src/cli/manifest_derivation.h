// The automatic import manifest of an extracted dump without a separate Program
// folder: the NPDM probe of an executable tree, the selected dump folders
// (LayoutEntry) and the "TQIMPORT\t1" text with its review lines.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/enums.h"
#include "cli/run_status.h"
#include "import/import_limits.h"

namespace ordwick {

// One selected folder of the dump.
struct LayoutEntry {
    std::string path;            // relative to PACKAGE with "/", or "." for PACKAGE itself
    uint32_t snapshot_type = 0;  // 0 base, 1 update, 2 DLC
    uint32_t version = 0;
    uint64_t addon_id = 0;  // DLC only
};

inline constexpr uint32_t kLayoutBase = 0;
inline constexpr uint32_t kLayoutUpdate = 1;
inline constexpr uint32_t kLayoutDlc = 2;

// The Program of an executable tree whose "exefs/main.npdm" validated.
struct NpdmProbe {
    uint64_t program_id = 0;
    NpdmProfile profile = NpdmProfile::MetaAcid2048V1;
    std::string profile_name;  // "meta-acid2048-v1" or "meta-acid3072-v1"
};

// Audits `tree_folder` under the 2048-bit profile, then the 3072-bit one; the
// first audit that yields NPDM facts gives the result. Nothing when
// "exefs/main.npdm" validates under neither profile. When it validates but
// the tree's audit fails (an NSO module is refused), that failure is the
// cause and is returned, its message after `label` and "/" ("." for none).
RunResult<std::optional<NpdmProbe>> probe_npdm_profile(const std::string& tree_folder,
                                                       const ImportLimits& limits,
                                                       std::string_view label);

// The folder of an entry, and the text by which the manifest names `name` inside it.
std::string entry_folder(const std::string& package, const LayoutEntry& entry);
std::string entry_relative(const LayoutEntry& entry, const std::string& name);

// What the derivation is given, all prepared by the automatic import.
struct ManifestDerivationInput {
    std::string package;
    ImportLimits limits;
    std::vector<LayoutEntry> entries;  // the selection, in selection order
    uint64_t base_count = 0;
    NpdmProbe main;
    uint64_t application_id = 0;
    std::string platform;                         // "switch1" or "switch2"
    std::map<std::string, uint64_t> upgrade_set;  // update path to its Switch 2 upgrade Program ID
    std::vector<std::string> listing_paths;       // ".listing" files relative to PACKAGE
};

struct DerivedManifest {
    std::string text;
    std::string review_lines;  // each ends in a line feed
    // The entries in layout order; the automatic import reads the first of them.
    std::vector<LayoutEntry> layout;
};

// Writes the manifest text and the review lines of the selection.
RunResult<DerivedManifest> derive_manifest_text(const ManifestDerivationInput& input);

}  // namespace ordwick
