// The receipt step of a tree conversion, until the provenance receipt joins the
// build: nothing to prove yet.
#include "import/conversion_seams.h"

namespace ordwick {

Status prove_conversion_receipt(const ConversionProvenance&, const ArchiveSummary&,
                                const ImportLimits&) {
    return {};
}

}  // namespace ordwick
