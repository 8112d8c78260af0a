// Structural validation of a Program descriptor (main.npdm: META, ACI0 and a
// signed ACID block) against an NPDM profile, and detection of a file's profile.
// No signature is checked.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/enums.h"
#include "base/error.h"
#include "import/executable_facts.h"

namespace ordwick {

inline constexpr uint64_t kMaxNpdmBytes = 1'048'576;

// Checks the whole file's bytes against `expected`; reads nothing else and has no
// side effects.
Result<NpdmFacts> validate_npdm(ByteSpan bytes, NpdmProfile expected);

// The manifest text of the profile the file has: "meta-acid2048-v1",
// "meta-acid3072-v1" or "none". Never fails.
std::string_view detect_npdm_profile(ByteSpan bytes);

}  // namespace ordwick
