// The byte comparison and receipt steps of a tree conversion, until their
// providers join the build.
#include "import/conversion_seams.h"

namespace ordwick {

Result<uint64_t> compare_converted_trees(const std::string&,
                                         const std::vector<std::pair<Digest, const DeclaredTree*>>&,
                                         const WriterOptions&) {
    return std::unexpected(
        invalid_input_error("source byte comparison is not available in this build"));
}

Status prove_conversion_receipt(const ConversionProvenance&, const ArchiveSummary&,
                                const ImportLimits&) {
    return {};
}

}  // namespace ordwick
