// NCA section verification: the HierarchicalSha256 and IVFC hash trees, the
// PartitionFS of a unit, the sparse base Program test, and the folded outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "native/inventory_limits.h"
#include "native/nca_header.h"
#include "native/partition_table.h"
#include "native/source_window.h"

namespace ordwick {

struct Sha256Layout {
    Digest master_hash{};
    uint64_t hash_table_offset = 0;  // relative to the section
    uint64_t hash_table_size = 0;
    uint64_t data_offset = 0;  // relative to the section
    uint64_t data_size = 0;
    uint32_t block_size = 0;
};

// The data level of an IVFC tree, relative to its section.
struct RomfsLevel {
    uint64_t offset = 0;
    uint64_t size = 0;
};

struct SectionCheck {
    enum class Kind : uint8_t { NotRequested, Verified, NotApplicable, NotHashed, Failed };
    Kind kind = Kind::NotRequested;
    std::string message;  // for Failed

    static SectionCheck not_requested() { return {Kind::NotRequested, {}}; }
    static SectionCheck verified() { return {Kind::Verified, {}}; }
    static SectionCheck not_applicable() { return {Kind::NotApplicable, {}}; }
    static SectionCheck not_hashed() { return {Kind::NotHashed, {}}; }
    static SectionCheck failed(std::string message) { return {Kind::Failed, std::move(message)}; }
    bool operator==(const SectionCheck&) const = default;
};

// The i-th section (list position) and its hash data block.
std::pair<const NcaSection&, const NcaHashData&> section_and_hash_data(const NcaHeader& header,
                                                                       size_t i);
// List position of the first section with that filesystem type.
std::optional<size_t> find_section_by_fs_type(const NcaHeader& header, uint8_t fs_type);
// Absolute source offset of an offset relative to section i.
uint64_t section_offset(const NcaHeader& header, size_t i, uint64_t relative);

ParseResult<Sha256Layout> check_sha256_layout(const NcaHeader& header, size_t i);
ParseResult<RomfsLevel> locate_ivfc_romfs(const NcaHeader& header, size_t i);

ParseResult<SectionCheck> verify_sha256_partition(const NcaHeader& header, SourceWindow& window,
                                                  size_t i, const InventoryLimits& limits);
// Verifies the IVFC tree of section i level by level (also when the unit is
// not Control content); read and layout errors become Failed.
SectionCheck verify_ivfc_section(const NcaHeader& header, SourceWindow& window, size_t i,
                                 const InventoryLimits& limits);

struct PartitionFs {
    size_t section = 0;  // list position of the PartitionFS section
    std::vector<PartitionEntry> entries;
};
ParseResult<PartitionFs> read_partition_fs(const NcaHeader& header, SourceWindow& window,
                                           const InventoryLimits& limits);

// List position of the sparse executable section of a base Program, or none.
ParseResult<std::optional<size_t>> detect_sparse_program(const NcaHeader& header,
                                                         SourceWindow& window,
                                                         const InventoryLimits& limits);

SectionCheck verify_nca_sections(SourceWindow& window, const NcaHeader& header,
                                 const InventoryLimits& limits, bool skip, size_t skipped_position);

SectionCheck summarise_section_checks(const std::vector<SectionCheck>& outcomes, bool requested);

}  // namespace ordwick
