// The receipt step of a tree conversion, which the provenance receipt provides:
// the proof that the conversion's receipt agrees with the archive and fits its budget.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "import/import_limits.h"
#include "reader/archive_queries.h"

namespace ordwick {

struct ConversionProvenance;

// Checks the receipt of a conversion against the written archive's summary and
// writes it once to prove that it fits its budget.
Status prove_conversion_receipt(const ConversionProvenance& receipt, const ArchiveSummary& summary,
                                const ImportLimits& limits);

}  // namespace ordwick
