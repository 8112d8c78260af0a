// Proving long after a tree conversion that an archive still holds exactly
// what the extracted trees of its provenance receipt declare.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/options.h"
#include "import/import_limits.h"
#include "import/provenance_receipt.h"

namespace ordwick {

// Re-validates the receipt in its written form and against the archive,
// rebuilds every declared tree below `root` as the conversion did (inventory,
// executable validation, composition over its verified base) in dependency
// waves, checks that the trees' executable facts are the recorded ones, and
// compares every archived file with its source between two checks that the
// source namespaces did not change. Returns the number of bytes compared;
// changes nothing on disk.
Result<uint64_t> verify_tree_conversion(const std::string& archive, const std::string& root,
                                        const ProvenanceReceipt& receipt,
                                        const ImportLimits& limits, const WriterOptions& options);

}  // namespace ordwick
