// The two steps of a tree conversion that other parts of the import provide:
// the byte comparison of archived files with their sources, and the proof that
// the conversion's provenance receipt agrees with the archive and fits its budget.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/options.h"
#include "import/declared_tree.h"
#include "import/import_limits.h"
#include "reader/archive_queries.h"

namespace ordwick {

struct ConversionProvenance;

// Compares every archived file of each (identity, tree) with its source;
// returns the number of bytes compared.
Result<uint64_t> compare_converted_trees(
    const std::string& archive, const std::vector<std::pair<Digest, const DeclaredTree*>>& trees,
    const WriterOptions& options);

// Checks the receipt of a conversion against the written archive's summary and
// writes it once to prove that it fits its budget.
Status prove_conversion_receipt(const ConversionProvenance& receipt, const ArchiveSummary& summary,
                                const ImportLimits& limits);

}  // namespace ordwick
