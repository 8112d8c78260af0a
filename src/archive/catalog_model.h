// The Catalog model: the validated applications, Programs and snapshots of a
// write in canonical order, built from the writer input before any byte is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "archive/snapshot_identity.h"
#include "archive/writer_input.h"
#include "base/enums.h"
#include "base/error.h"
#include "base/options.h"

namespace ordwick {

// "None" for every u32 index of the Catalog (Program, snapshot, Media).
inline constexpr uint32_t kNoIndex = 0xFFFFFFFF;

struct CatalogApplication {
    uint64_t application_id = 0;
    uint32_t first_program = kNoIndex;  // kNoIndex when the application has no Program
    uint32_t program_count = 0;
    uint32_t first_snapshot = 0;
    uint32_t snapshot_count = 0;
    uint32_t metadata_source =
        kNoIndex;  // snapshot index whose display metadata the application shows
    // The metadata source's opaque Media range; filled by the write driver when it
    // stages them (0 and 0 when there are none).
    uint32_t first_opaque_source = 0;
    uint32_t opaque_source_count = 0;
    Platform platform = Platform::Unknown;
};

struct CatalogProgram {
    uint64_t program_id = 0;
    ContentKey content_id{};  // 16 zero bytes when absent
    bool has_content_id = false;
    uint32_t application = 0;
    uint32_t first_snapshot = 0;
    uint32_t snapshot_count = 0;
    uint32_t npdm_media = kNoIndex;  // always kNoIndex in a model built from a writer input
    ProgramKind kind = ProgramKind::Primary;
};

// A validated snapshot with the indices of its application and Program.
struct CatalogSnapshot {
    SnapshotInput input;
    uint32_t application = 0;
    uint32_t program = kNoIndex;  // kNoIndex when it has no Program ID
};

struct CatalogModel {
    std::vector<CatalogApplication> applications;
    std::vector<CatalogProgram> programs;
    std::vector<CatalogSnapshot> snapshots;
    PlanTotals totals;  // over every snapshot tree
};

// Validates the applications (taken over), applies the display fallback, moves
// Program-level NPDM payloads onto their snapshots, sorts everything into
// canonical order, plans every snapshot tree and charges the model's estimate.
Result<CatalogModel> build_catalog_model(std::vector<ApplicationInput> applications,
                                         const WriterOptions& options, WriterMemory& memory);

// 1 to 63 bytes of "-"-separated subtags, each 1 to 8 bytes of a-z and 0-9.
bool is_lowercase_language_tag(std::string_view text);

// True when the metadata has a title, publisher, icon, NACP, localized entry
// or opaque Media.
bool has_display_metadata(const DisplayMetadataInput& metadata);

}  // namespace ordwick
