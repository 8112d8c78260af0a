// "check-qel": proves that an archive holds exactly the packages of a QEL file,
// snapshot by snapshot and file by file, reading both back.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/options.h"
#include "import/import_limits.h"
#include "import/qel_tree.h"

namespace ordwick {

struct QelCheckCounts {
    uint64_t snapshots = 0;       // archive snapshots matched
    uint64_t files = 0;           // package files found with equal size and SHA-256
    uint64_t files_read = 0;      // distinct archive contents decoded and verified
    uint64_t bytes_verified = 0;  // decoded bytes of those contents
    uint64_t qel_files_read = 0;  // distinct QEL entries read and verified
    uint64_t nacp = 0;            // packages whose NACP equals the snapshot's
    bool operator==(const QelCheckCounts&) const = default;
};

Result<QelCheckCounts> check_qel(const std::string& qel_path, const std::string& archive_path,
                                 bool skip_addons, const ImportLimits& limits,
                                 const WriterOptions& options);

// Adds the tree's file and directory count to `total`; above 1,000,000 fails
// with ResourceLimit "QEL packages resolve to more tree entries than the
// import ceiling".
Status charge_tree_entries(uint64_t& total, const QelPackageTree& tree);

}  // namespace ordwick
