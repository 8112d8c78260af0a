// What validating an executable module (NSO) or a Program descriptor (NPDM) of an
// ExeFS tree establishes about it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/enums.h"

namespace ordwick {

struct NsoFacts {
    std::optional<Digest> build_id;      // absent when all 32 bytes are zero
    uint8_t segment_hashes_checked = 0;  // segments whose SHA-256 was compared and matched
    uint64_t decoded_bytes = 0;          // decoded sizes of all non-empty segments
    uint8_t zbic_segments = 0;           // segments accepted by the ZBIC rule
    bool operator==(const NsoFacts&) const = default;
};

struct NpdmFacts {
    uint64_t program_id = 0;  // the ACI0 Program ID
    uint8_t flags = 0;        // the META flags byte
    uint32_t remote_memory_size = 0;
    NpdmProfile profile = NpdmProfile::Absent;  // the profile the file was validated against
    bool operator==(const NpdmFacts&) const = default;
};

void write_record_text(std::string& out, const NsoFacts& value);
void write_record_text(std::string& out, const NpdmFacts& value);

}  // namespace ordwick
