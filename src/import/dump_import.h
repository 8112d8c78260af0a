// The import of an extracted dump whose Programs lie in numbered "program/N"
// folders: candidate folders classified and grouped into packages, their CNMT
// descriptors and Program NPDMs checked against the folders and each other, and
// the import manifest that the automatic "pack-tree" converts with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/enums.h"
#include "base/error.h"
#include "base/options.h"
#include "import/import_limits.h"
#include "import/import_manifest.h"
#include "import/pinned_root.h"

namespace ordwick {

// What the folder path of one candidate says about it.
struct DumpPath {
    std::optional<uint64_t> addon_id;  // the add-on title ID of a folder below "dlc"
    std::string package_dir;           // the path without a final program/N, "." when empty
    uint32_t numeric_version = 0;
    bool program_subtree = false;  // the path ends in program/N
    uint8_t program_index = 0;     // N of program/N
    SnapshotType snapshot_type = SnapshotType::Base;
    bool operator==(const DumpPath&) const = default;
};

// The review text written beside the output as ".assumptions.txt".
inline constexpr std::string_view kDumpReview =
    "OBSERVED: application, snapshot types and numeric versions from CNMT; Program identities "
    "and profiles from validated NPDM.\nPRESUMED: selected extracted updates are complete "
    "materialized trees, as required by automatic pack-tree; CNMT alone does not prove "
    "completeness or authenticate extracted payloads. No base files are composed or guessed.\n";

struct DumpImport {
    ImportManifest manifest;  // its text is what ".tqimport" receives
    std::string review;
};

// The largest metadata file (CNMT, NPDM, NACP) an import reads.
inline constexpr uint64_t kMaxDumpMetadataFile = 1024 * 1024;

// The candidate folders of the dump at `root` in walk order ("." for the root).
Result<std::vector<std::string>> prescan_dump(const std::string& root, const ImportLimits& limits);

// Classifies one candidate path.
Result<DumpPath> parse_dump_path(std::string_view candidate);

// The bytes of the metadata file at `path` below the pinned root, charged on
// the running `total`, which may not pass `budget`.
Result<Bytes> reread_extracted_metadata(const PinnedRoot& root, std::string_view path,
                                        uint64_t& total, uint64_t budget);

// Nothing when no candidate lies below a "program" folder; otherwise the
// generated manifest and the review text. `tree_roots` restricts the import to
// those candidates (and their packages) when not empty.
Result<std::optional<DumpImport>> import_extracted_dump(const std::string& root,
                                                        const std::vector<std::string>& tree_roots,
                                                        const ImportLimits& limits,
                                                        const CancelToken& cancel);

}  // namespace ordwick
