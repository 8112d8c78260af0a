// Decoding the Catalog section: header, table placement, application, Program,
// Snapshot and dependency records, legacy NPDM and application display metadata.
#include "reader/catalog_decoder.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <set>
#include <tuple>

#include "archive/layout.h"
#include "base/utf8.h"
#include "reader/archive_source.h"

namespace ordwick {

namespace {

// Turns the bytes of a Catalog section into application, Program and Snapshot rows and refuses a
// section that departs from the one canonical layout. decode_catalog checks the header and table
// placement first, because the record reads that follow have no bounds checks of their own. The
// application records then say which Program and Snapshot rows belong to whom, and the later
// passes join the rows and test them against each other. CatalogReader carries the section,
// layout, media types and memory account through the steps; ApplicationFacts keeps the record
// fields that a later step needs.
constexpr uint16_t kIconTypes[] = {kMediaPngIcon, kMediaJpegIcon};
constexpr uint16_t kNpdmTypes[] = {kMediaNpdm};
constexpr uint16_t kNacpTypes[] = {kMediaNacp};
constexpr uint16_t kOpaqueTypes[] = {kMediaOpaqueSource};

// These caps are tested before a count enters a product, a memory charge or a reservation, so a
// few header bytes cannot ask for an enormous table and the 64-bit products stay far from
// overflow.
constexpr uint32_t kMaxApplications = 4096;
constexpr uint32_t kMaxPrograms = 16384;
constexpr uint32_t kMaxSnapshots = 65536;
constexpr const char* kRowsLabel = "decoded source Catalog rows";

std::unexpected<WriterError> corrupt(std::string message) {
    return fail(WriterErrorKind::Integrity, std::move(message));
}

// An empty span counts as zero, as std::all_of is true for no elements.
bool all_zero(ByteSpan bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// Where the header places the tables (offsets from the section start).
struct CatalogLayout {
    uint32_t applications = 0;
    uint32_t programs = 0;
    uint32_t snapshots = 0;
    uint32_t localized = 0;
    uint32_t dependencies = 0;
    uint32_t extensions = 0;
    uint64_t application_table = 0;
    uint64_t program_table = 0;
    uint64_t snapshot_table = 0;
    uint64_t localized_table = 0;
    uint64_t dependency_table = 0;
    uint64_t extension_table = 0;
    uint64_t pool_offset = 0;
    uint64_t pool_size = 0;
};

// A table after `end`: at `end` rounded up to 8, or offset 0 when it is empty.
Status place_table(uint64_t& end, uint64_t offset, uint64_t count, uint64_t record_size,
                   const std::string& name) {
    // An empty table leaves `end` alone, so the next table is placed straight after the last one
    // that has records.
    if (count == 0) {
        if (offset != 0)
            return corrupt("empty " + name + " table has an offset");
        return {};
    }
    // Only one offset is accepted. With `end` at 300 the table must start at 304; three records of
    // 64 bytes then move `end` to 496.
    if (offset != OW_TRY(align_up(end, 8)))
        return corrupt("Catalog " + name + " offset is not canonical");
    if (__builtin_add_overflow(offset, count * record_size, &end))
        return corrupt(name + " table overflow");
    return {};
}

// Copies counts and offsets out of the header. The counts are capped here, but the offsets are
// taken as they stand and must pass check_catalog_placement before a record is read through them.
Result<CatalogLayout> read_catalog_layout(ByteSpan catalog) {
    const uint8_t* h = catalog.data();
    // The size test has to come first: evaluation stops there for a short section, before the
    // loads read past its end. The length stored in the header must equal the section's real
    // length.
    if (catalog.size() < kCatalogHeaderSize || std::memcmp(h, "TQCT", 4) != 0 ||
        load_u16le(h + 4) != 1 || load_u16le(h + 6) != kCatalogHeaderSize ||
        load_u64le(h + 8) != catalog.size() || load_u32le(h + 16) != 0 || load_u32le(h + 44) != 0 ||
        !all_zero(catalog.subspan(112, 16))) {
        return corrupt("invalid Catalog header");
    }
    CatalogLayout layout;
    layout.applications = load_u32le(h + 20);
    layout.programs = load_u32le(h + 24);
    layout.snapshots = load_u32le(h + 28);
    layout.localized = load_u32le(h + 32);
    layout.dependencies = load_u32le(h + 36);
    layout.extensions = load_u32le(h + 40);
    // Applications and Snapshots need at least one record each; the other four tables may be
    // empty.
    if (layout.applications == 0 || layout.applications > kMaxApplications ||
        layout.programs > kMaxPrograms || layout.snapshots == 0 ||
        layout.snapshots > kMaxSnapshots || layout.extensions > kMaxCatalogExtensions ||
        layout.dependencies > kMaxCatalogDependencies ||
        layout.localized > kMaxCatalogLocalizedEntries) {
        return corrupt("Catalog count exceeds TQ 0.1 limits");
    }
    layout.application_table = load_u64le(h + 48);
    layout.program_table = load_u64le(h + 56);
    layout.snapshot_table = load_u64le(h + 64);
    layout.localized_table = load_u64le(h + 72);
    layout.dependency_table = load_u64le(h + 80);
    layout.extension_table = load_u64le(h + 88);
    layout.pool_offset = load_u64le(h + 96);
    layout.pool_size = load_u64le(h + 104);
    return layout;
}

// Walks the tables in file order with `end` as the running end of the last one. Gaps other than
// alignment padding, overlaps and reordered tables all fail, because each offset has a single
// permitted value.
Status check_catalog_placement(const CatalogLayout& layout, uint64_t section_size) {
    if (layout.application_table != kCatalogHeaderSize)
        return corrupt("Catalog application offset is not canonical");
    uint64_t end =
        kCatalogHeaderSize + uint64_t{kCatalogApplicationRecordSize} * layout.applications;
    OW_TRY(place_table(end, layout.program_table, layout.programs, kCatalogProgramRecordSize,
                       "Program"));
    // This table cannot be empty, so it skips place_table and its rule that an empty table has
    // offset 0.
    if (layout.snapshot_table != OW_TRY(align_up(end, 8)))
        return corrupt("Catalog Snapshot offset is not canonical");
    if (__builtin_add_overflow(layout.snapshot_table,
                               uint64_t{kCatalogSnapshotRecordSize} * layout.snapshots, &end)) {
        return corrupt("Snapshot table overflow");
    }
    OW_TRY(place_table(end, layout.localized_table, layout.localized, kCatalogLocalizedRecordSize,
                       "Localized Entry"));
    OW_TRY(place_table(end, layout.dependency_table, layout.dependencies,
                       kCatalogDependencyRecordSize, "Dependency"));
    OW_TRY(place_table(end, layout.extension_table, layout.extensions, kCatalogExtensionRecordSize,
                       "Extension"));
    uint64_t pool_end = 0;
    // The pool follows the last table even when its size is 0. As the tables end at or before
    // pool_offset, a pool that ends within the section also keeps the tables within it.
    if (layout.pool_offset != OW_TRY(align_up(end, 8)) ||
        __builtin_add_overflow(layout.pool_offset, layout.pool_size, &pool_end) ||
        pool_end > section_size) {
        return corrupt("Catalog string pool placement is invalid");
    }
    const std::tuple<uint64_t, uint64_t, uint64_t> tables[] = {
        {layout.application_table, layout.applications, kCatalogApplicationRecordSize},
        {layout.program_table, layout.programs, kCatalogProgramRecordSize},
        {layout.snapshot_table, layout.snapshots, kCatalogSnapshotRecordSize},
        {layout.localized_table, layout.localized, kCatalogLocalizedRecordSize},
        {layout.dependency_table, layout.dependencies, kCatalogDependencyRecordSize},
        {layout.extension_table, layout.extensions, kCatalogExtensionRecordSize},
    };
    // Tests the result once more, table by table, without relying on the running `end`. Empty
    // tables are passed over because their offset is 0.
    for (const auto& [offset, count, size] : tables) {
        if (count != 0 && (offset % 8 != 0 || offset + count * size > layout.pool_offset))
            return corrupt("Catalog table overlaps string pool or is misaligned");
    }
    return {};
}

// The application record's fields that later steps need.
struct ApplicationFacts {
    std::optional<std::string> title;
    std::optional<std::string> publisher;
    uint32_t icon = kNoIndex;
    uint32_t nacp = kNoIndex;
    // Stays kNoIndex for an application without Programs, while empty localized and opaque ranges
    // start at 0.
    uint32_t first_program = kNoIndex;
    uint32_t program_count = 0;
    uint32_t first_snapshot = 0;
    uint32_t snapshot_count = 0;
    uint32_t first_localized = 0;
    uint32_t localized_count = 0;
    uint32_t first_opaque = 0;
    uint32_t opaque_count = 0;
    // A Snapshot table index; attach_application_metadata turns it into that snapshot's identity.
    uint32_t metadata_source = kNoIndex;
    // Bit 0 says that the application has a base snapshot, bit 1 that it has DLC. The claim is
    // compared with the real rows once those are decoded.
    uint8_t flags = 0;
};

// State of one decode: the section, its layout and the memory account.
struct CatalogReader {
    // The span and the references are borrowed, so the section, layout, media types and account
    // must outlive the reader. Because `memory` is a reference, steps that hold a const reader can
    // still charge it.
    ByteSpan catalog;
    const CatalogLayout& layout;
    const MediaTypes& media;
    WriterMemory& memory;

    // Does no bounds check: the caller keeps `index` below the table's count. The index is 64 bits
    // wide so that a sum such as first + i cannot wrap.
    const uint8_t* record(uint64_t table, uint64_t index, uint64_t size) const {
        return catalog.data() + table + index * size;
    }
    // A string reference at `p`; the copy is charged before it is made.
    Result<std::optional<std::string>> text(const uint8_t* p, std::string_view label) const {
        // A reference takes 8 bytes: a 32-bit offset relative to the pool, then a 32-bit length.
        uint32_t offset = load_u32le(p);
        uint32_t length = load_u32le(p + 4);
        std::optional<std::string> value = OW_TRY(read_catalog_string(
            catalog, layout.pool_offset, layout.pool_size, offset, length, label));
        return value;
    }
};

// Texts kept in rows are charged with the rows, so that many references to
// one long pool string cannot grow memory beyond the account.
Status charge_text(WriterMemory& memory, const std::optional<std::string>& text) {
    if (text)
        OW_TRY(charge_writer_memory(memory, text->size(), kRowsLabel));
    return {};
}

// Reads each application record, proves that their ranges split the Program, Snapshot and
// localized tables without gap or overlap, and returns the fields that later steps need. `rows`
// and the returned facts grow together, so one index serves both.
Result<std::vector<ApplicationFacts>> decode_applications(const CatalogReader& in,
                                                          std::vector<ApplicationRow>& rows) {
    const CatalogLayout& layout = in.layout;
    std::vector<ApplicationFacts> facts;
    try {
        // The reservations are the large allocations of this step; a failure becomes a
        // ResourceLimit error instead of an exception that leaves the decoder.
        facts.reserve(layout.applications);
        rows.reserve(layout.applications);
    } catch (const std::exception&) {
        return fail(WriterErrorKind::ResourceLimit, "unable to reserve application rows");
    }
    // Running ends of the three partitions. Applications with 2 and then 3 snapshots must give
    // first_snapshot 0 and 2, which leaves the counter at 5, and 5 must be the table's count.
    uint32_t programs = 0;
    uint32_t snapshots = 0;
    uint32_t localized = 0;
    const char* invalid = "invalid application Catalog record or partition";
    for (uint32_t a = 0; a < layout.applications; ++a) {
        const uint8_t* p = in.record(layout.application_table, a, kCatalogApplicationRecordSize);
        ApplicationFacts f;
        uint64_t application_id = load_u64le(p);
        uint8_t platform = p[8];
        f.flags = p[9];
        f.first_program = load_u32le(p + 12);
        f.program_count = load_u32le(p + 16);
        f.first_snapshot = load_u32le(p + 20);
        f.snapshot_count = load_u32le(p + 24);
        f.title = OW_TRY(in.text(p + 28, "application title"));
        f.publisher = OW_TRY(in.text(p + 36, "publisher"));
        f.icon = load_u32le(p + 44);
        f.first_localized = load_u32le(p + 48);
        f.localized_count = load_u32le(p + 52);
        f.nacp = load_u32le(p + 56);
        f.first_opaque = load_u32le(p + 60);
        f.opaque_count = load_u32le(p + 64);
        f.metadata_source = load_u32le(p + 68);

        // Platform is compared before the id and the order is strict, so (0, 9) may be followed by
        // (1, 5), but a second (0, 9) fails as a duplicate.
        bool ordered =
            rows.empty() || std::make_pair(platform, application_id) >
                                std::make_pair(static_cast<uint8_t>(rows.back().platform),
                                               rows.back().application_id);
        // Widened to 64 bits, since two 32-bit values near the maximum would otherwise wrap to a
        // small end and pass the bounds below.
        uint64_t snapshot_end = uint64_t{f.first_snapshot} + f.snapshot_count;
        uint64_t localized_end = uint64_t{f.first_localized} + f.localized_count;
        uint64_t opaque_end = uint64_t{f.first_opaque} + f.opaque_count;
        // An application must own snapshots but may have no Programs. Opaque ranges are only held
        // within the media count; unlike the other ranges they need not continue where the
        // previous application's ended.
        if (application_id == 0 || platform > 2 || f.flags >= 4 || load_u16le(p + 10) != 0 ||
            !all_zero(ByteSpan(p + 72, 8)) || !ordered ||
            (f.program_count == 0 && f.first_program != kNoIndex) ||
            (f.program_count > 0 && f.first_program != programs) || f.snapshot_count == 0 ||
            f.first_snapshot != snapshots || snapshot_end > layout.snapshots ||
            f.first_localized != (f.localized_count == 0 ? 0 : localized) ||
            localized_end > layout.localized || (f.opaque_count == 0 && f.first_opaque != 0) ||
            opaque_end > in.media.count ||
            (f.metadata_source != kNoIndex && f.metadata_source >= layout.snapshots)) {
            return corrupt(invalid);
        }
        // The Program end is not bounded in the test above, so this sum can overflow; a total that
        // is merely too large is caught after the loop.
        if (__builtin_add_overflow(programs, f.program_count, &programs))
            return corrupt("Program partition overflow");
        if (__builtin_add_overflow(localized, f.localized_count, &localized))
            return corrupt("localized-entry partition overflow");
        OW_TRY(check_media_reference(in.media, f.icon, kIconTypes, "application icon"));
        OW_TRY(check_media_reference(in.media, f.nacp, kNacpTypes, "application NACP"));
        // The range is stored as a start and a count, so each media index in it has to be looked
        // up for its type.
        for (uint32_t i = 0; i < f.opaque_count; ++i) {
            OW_TRY(check_media_reference(in.media, f.first_opaque + i, kOpaqueTypes,
                                         "opaque-source range"));
        }
        snapshots += f.snapshot_count;  // bounded by the Snapshot count above
        OW_TRY(charge_text(in.memory, f.title));
        OW_TRY(charge_text(in.memory, f.publisher));
        // Holds only the key for now; metadata_source is filled in once the snapshots are known.
        ApplicationRow row;
        row.platform = static_cast<Platform>(platform);
        row.application_id = application_id;
        rows.push_back(std::move(row));
        facts.push_back(std::move(f));
    }
    // The ranges are contiguous by now, so equal totals prove that no record is left without an
    // application.
    if (localized != layout.localized || programs != layout.programs ||
        snapshots != layout.snapshots) {
        return corrupt(
            "Catalog application ranges do not partition Program/Snapshot/Localized tables");
    }
    return facts;
}

// Visits the Programs through the application ranges, so each row takes its platform and
// application id from its owner. Snapshot ranges are only bounded here, as the Snapshot rows do
// not exist yet; check_program_ranges tests their contents.
Status decode_programs(const CatalogReader& in, const std::vector<ApplicationFacts>& facts,
                       const std::vector<ApplicationRow>& applications,
                       std::vector<ProgramRow>& programs) {
    const CatalogLayout& layout = in.layout;
    try {
        programs.reserve(layout.programs);
    } catch (const std::exception&) {
        return fail(WriterErrorKind::ResourceLimit, "unable to reserve Program rows");
    }
    const char* invalid = "invalid Program Catalog record";
    for (uint32_t a = 0; a < facts.size(); ++a) {
        for (uint32_t j = 0; j < facts[a].program_count; ++j) {
            uint32_t index = static_cast<uint32_t>(programs.size());
            if (index != facts[a].first_program + j)
                return corrupt("Program rows do not match application ranges");
            const uint8_t* p = in.record(layout.program_table, index, kCatalogProgramRecordSize);
            ProgramRow row;
            row.platform = applications[a].platform;
            row.application_id = applications[a].application_id;
            row.program_id = load_u64le(p);
            // The record names its owner too, and that must be the application whose range led
            // here.
            uint32_t application_index = load_u32le(p + 8);
            uint8_t kind = p[12];
            uint8_t has_content_id = p[13];
            std::memcpy(row.content_id.data(), p + 16, row.content_id.size());
            row.first_snapshot = load_u32le(p + 32);
            row.snapshot_count = load_u32le(p + 36);
            row.legacy_npdm_media = load_u32le(p + 40);
            bool zero_id = all_zero(row.content_id);
            // The flag and the content id must agree: flag 1 with a zero id fails, and so does
            // flag 0 with a nonzero one. Within an application the Program ids rise strictly,
            // which rules out duplicates.
            if (row.program_id == 0 || application_index != a || kind > 2 || has_content_id > 1 ||
                load_u16le(p + 14) != 0 || !all_zero(ByteSpan(p + 44, 20)) ||
                (has_content_id == 1 && zero_id) || (has_content_id == 0 && !zero_id) ||
                row.snapshot_count == 0 ||
                (j > 0 && row.program_id <= programs.back().program_id) ||
                uint64_t{row.first_snapshot} + row.snapshot_count > layout.snapshots) {
                return corrupt(invalid);
            }
            OW_TRY(check_media_reference(in.media, row.legacy_npdm_media, kNpdmTypes,
                                         "legacy Program NPDM"));
            if (!programs.empty()) {
                const ProgramRow& last = programs.back();
                // Compares the full key, and so also covers the step from one application to the
                // next, which the id test above leaves out.
                if (std::make_tuple(static_cast<uint8_t>(row.platform), row.application_id,
                                    row.program_id) <=
                    std::make_tuple(static_cast<uint8_t>(last.platform), last.application_id,
                                    last.program_id)) {
                    return corrupt("Program table is not in canonical order");
                }
            }
            // The cast waits until the range test has limited `kind` to 0, 1 or 2.
            row.kind = static_cast<ProgramKind>(kind);
            row.has_content_id = has_content_id == 1;
            programs.push_back(row);
        }
    }
    if (programs.size() != layout.programs)
        return corrupt("Program table has unowned records");
    return {};
}

// The order of snapshots within an application: the writer's order (Program
// index, type, version, content key, Build ID), then the identity, which
// tells apart snapshots tied on all of those.
using SnapshotKey = std::tuple<uint32_t, uint8_t, uint32_t, ContentKey, Digest, Digest>;

// Appends `count` records starting at `first` to `out`. The caller must already have held the
// range within the Dependency table, because neither the reservation nor the reads test it.
Status decode_dependencies(const CatalogReader& in, uint32_t first, uint32_t count,
                           std::vector<DependencyInput>& out) {
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = in.record(in.layout.dependency_table, uint64_t{first} + i,
                                     kCatalogDependencyRecordSize);
        uint8_t kind = p[0];
        uint8_t has_content_id = p[1];
        if (kind < 1 || kind > 3)
            return corrupt("invalid dependency kind");
        DependencyInput dependency;
        dependency.kind = static_cast<DependencyKind>(kind);
        std::array<uint8_t, 16> content_id;
        std::memcpy(content_id.data(), p + 4, content_id.size());
        std::memcpy(dependency.target_snapshot_identity.data(), p + 20, 32);
        bool zero_id = all_zero(content_id);
        // The flag must match whether the content id is zero, and a target identity is required.
        // Whether a snapshot with that identity exists is not asked here.
        if (has_content_id > 1 || load_u16le(p + 2) != 0 || load_u32le(p + 52) != 0 ||
            zero_id != (has_content_id == 0) || all_zero(dependency.target_snapshot_identity)) {
            return corrupt("invalid dependency record");
        }
        if (has_content_id == 1)
            dependency.content_id = content_id;
        out.push_back(dependency);
    }
    return {};
}

// Visits the snapshots through the application ranges, links each to its Program and reads its
// dependencies. The Program rows must be complete, because program_index is resolved against them
// at once.
Status decode_snapshots(const CatalogReader& in, const std::vector<ApplicationFacts>& facts,
                        const std::vector<ApplicationRow>& applications,
                        const std::vector<ProgramRow>& programs, uint8_t source_index,
                        std::vector<SnapshotRow>& snapshots) {
    const CatalogLayout& layout = in.layout;
    try {
        snapshots.reserve(layout.snapshots);
    } catch (const std::exception&) {
        return fail(WriterErrorKind::ResourceLimit, "unable to reserve Snapshot rows");
    }
    const char* invalid = "invalid Snapshot Catalog record";
    // Kept across all applications, so an identity may occur only once in the whole Catalog.
    std::set<Digest> identities;
    // The running end of the dependency ranges, which must follow one another in snapshot order.
    uint32_t dependencies = 0;
    for (uint32_t a = 0; a < facts.size(); ++a) {
        // Starts empty for each application, so the canonical order is demanded within one
        // application and not across two.
        std::optional<SnapshotKey> previous;
        for (uint32_t k = 0; k < facts[a].snapshot_count; ++k) {
            uint32_t index = static_cast<uint32_t>(snapshots.size());
            if (index != facts[a].first_snapshot + k)
                return corrupt("Snapshot rows do not match application ranges");
            const uint8_t* p = in.record(layout.snapshot_table, index, kCatalogSnapshotRecordSize);
            SnapshotRow row;
            row.program_index = load_u32le(p);
            uint8_t type = p[4];
            uint8_t flags = p[5];
            row.version = load_u32le(p + 8);
            row.root_directory = load_u32le(p + 12);
            row.logical_size = load_u64le(p + 16);
            row.display_version = OW_TRY(in.text(p + 24, "display version"));
            if (row.display_version) {
                OW_TRY(charge_writer_memory(in.memory, row.display_version->size(),
                                            "source display versions"));
            }
            std::memcpy(row.content_key.data(), p + 32, row.content_key.size());
            uint32_t first_dependency = load_u32le(p + 48);
            uint32_t dependency_count = load_u32le(p + 52);
            std::memcpy(row.identity.data(), p + 56, 32);
            std::memcpy(row.build_id.data(), p + 88, 32);
            row.addon_form = (flags & 2) != 0;
            bool has_build_id = (flags & 1) != 0;
            // An add-on of this form has no Program, is DLC and carries a content key whose first
            // 8 bytes are not all zero and whose last 8 are.
            bool addon_bad = row.addon_form && (row.program_index != kNoIndex ||
                                                type != static_cast<uint8_t>(SnapshotType::Dlc) ||
                                                load_u64le(row.content_key.data()) == 0 ||
                                                load_u64le(row.content_key.data() + 8) != 0);
            // has_build_id == all_zero(...) catches both mismatches: flag set with a zero id
            // (true, true) and flag clear with a nonzero id (false, false). first_dependency must
            // equal the running end even when the count is 0.
            if (type > 4 || flags >= 4 || addon_bad || load_u16le(p + 6) != 0 ||
                has_build_id == all_zero(row.build_id) || all_zero(row.identity) ||
                identities.contains(row.identity) || first_dependency != dependencies ||
                uint64_t{first_dependency} + dependency_count > layout.dependencies ||
                (row.program_index != kNoIndex && row.program_index >= layout.programs)) {
                return corrupt(invalid);
            }
            identities.insert(row.identity);
            // The index was bounded above. Only this branch sets program_id, and
            // check_program_ranges later uses that to tell which snapshots have a Program.
            if (row.program_index != kNoIndex) {
                const ProgramRow& program = programs[row.program_index];
                if (program.platform != applications[a].platform ||
                    program.application_id != applications[a].application_id) {
                    return corrupt("Snapshot Program belongs to another application");
                }
                row.program_id = program.program_id;
            } else if (type != static_cast<uint8_t>(SnapshotType::Dlc)) {
                // Only DLC may stand without a Program.
                return corrupt(invalid);
            }
            SnapshotKey key{row.program_index, type,         row.version,
                            row.content_key,   row.build_id, row.identity};
            if (previous && !(key > *previous))
                return corrupt("Snapshot rows are not in canonical order");
            previous = key;
            OW_TRY(decode_dependencies(in, first_dependency, dependency_count, row.dependencies));
            row.snapshot_type = static_cast<SnapshotType>(type);
            row.platform = applications[a].platform;
            row.application_id = applications[a].application_id;
            row.source_index = source_index;
            // Cannot wrap, as the 64-bit form of this sum was held to the table's count above.
            dependencies = first_dependency + dependency_count;
            snapshots.push_back(std::move(row));
        }
    }
    // Both counts must be used up, which leaves no snapshot or dependency record without an owner.
    if (snapshots.size() != layout.snapshots || dependencies != layout.dependencies)
        return corrupt("Snapshot or Dependency table has unowned records");
    return {};
}

// Hands an NPDM reference stored on a Program to that Program's snapshot, so that afterwards it is
// found in one place only.
Status move_legacy_npdm(std::vector<ProgramRow>& programs, std::vector<SnapshotRow>& snapshots) {
    for (ProgramRow& program : programs) {
        if (program.legacy_npdm_media == kNoIndex)
            continue;
        // With two or more snapshots nothing says which of them the NPDM belongs to, so the record
        // is refused rather than guessed at.
        if (program.snapshot_count != 1)
            return corrupt("Program snapshot range or legacy NPDM association is ambiguous");
        // decode_programs held the range within the Snapshot table, so the index is valid. That
        // the snapshot really belongs to this Program is confirmed later by check_program_ranges,
        // whose failure discards the whole result.
        SnapshotRow& snapshot = snapshots[program.first_snapshot];
        if (snapshot.npdm_media != kNoIndex)
            return corrupt("NPDM is duplicated in legacy and snapshot metadata");
        snapshot.npdm_media = program.legacy_npdm_media;
        program.legacy_npdm_media = kNoIndex;
    }
    return {};
}

bool is_tag_byte(uint8_t b) {
    return (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-';
}

// Decodes the localized rows of one application. Its range was proved to lie within the table by
// decode_applications, which also bounds the reservation.
Result<std::vector<LocalizedMetadata>> decode_localized(const CatalogReader& in,
                                                        const ApplicationFacts& f) {
    std::vector<LocalizedMetadata> entries;
    entries.reserve(f.localized_count);
    for (uint32_t i = 0; i < f.localized_count; ++i) {
        const uint8_t* p = in.record(in.layout.localized_table, uint64_t{f.first_localized} + i,
                                     kCatalogLocalizedRecordSize);
        std::optional<std::string> tag = OW_TRY(in.text(p, "language tag"));
        if (!tag)
            return corrupt("language tag is absent");
        if (!is_lowercase_language_tag(*tag))
            return corrupt("localized language tag is not lowercase BCP 47");
        LocalizedMetadata entry;
        entry.title = OW_TRY(in.text(p + 8, "localized title"));
        entry.icon_media = load_u32le(p + 16);
        bool bad_bytes = !std::all_of(tag->begin(), tag->end(),
                                      [](char c) { return is_tag_byte(static_cast<uint8_t>(c)); });
        // Tags must rise strictly in byte order, as in "de", "en", "en-us", so a language cannot
        // occur twice in one application.
        if (load_u32le(p + 20) != 0 || tag->size() > 63 || bad_bytes ||
            (!entries.empty() && !(entries.back().language < *tag))) {
            return corrupt("invalid or unsorted localized Catalog entry");
        }
        OW_TRY(check_media_reference(in.media, entry.icon_media, kIconTypes, "localized icon"));
        // A row that offers neither would only claim a language, so it is refused.
        if (entry.icon_media == kNoIndex && !entry.title)
            return corrupt("localized row has neither title nor icon");
        OW_TRY(charge_text(in.memory, tag));
        OW_TRY(charge_text(in.memory, entry.title));
        // The tag is moved last, after the order test and the memory charge have used it.
        entry.language = std::move(*tag);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Moves the display metadata of each application onto the snapshot named as its source. It needs
// the finished Snapshot rows and takes the title and publisher out of `facts`, so it can run only
// once.
Status attach_application_metadata(const CatalogReader& in, std::vector<ApplicationFacts>& facts,
                                   std::vector<ApplicationRow>& applications,
                                   std::vector<SnapshotRow>& snapshots) {
    for (size_t a = 0; a < facts.size(); ++a) {
        ApplicationFacts& f = facts[a];
        ApplicationRow& app = applications[a];
        if (f.metadata_source != kNoIndex) {
            // The index was bounded in decode_applications, and decode_snapshots filled the table
            // completely, so this access is in range.
            const SnapshotRow& source = snapshots[f.metadata_source];
            if (source.platform != app.platform || source.application_id != app.application_id ||
                source.snapshot_type == SnapshotType::Dlc) {
                return corrupt(
                    "selected metadata snapshot belongs to a different application or is DLC");
            }
        }
        std::vector<LocalizedMetadata> localized = OW_TRY(decode_localized(in, f));
        bool has_metadata = f.icon != kNoIndex || f.nacp != kNoIndex || f.title || f.publisher ||
                            f.localized_count > 0 || f.opaque_count > 0;
        // Metadata and its source come together or not at all; this test and the next refuse the
        // two mixed cases.
        if (has_metadata && f.metadata_source == kNoIndex)
            return corrupt("application metadata is not associated with a snapshot");
        if (!has_metadata && f.metadata_source != kNoIndex)
            return corrupt("metadata source is present without metadata");
        // Recomputes the flags from the rows. An application with base and DLC snapshots must have
        // flags 3, and one with neither must have 0.
        bool has_base = false;
        bool has_dlc = false;
        for (uint32_t k = 0; k < f.snapshot_count; ++k) {
            SnapshotType type = snapshots[f.first_snapshot + k].snapshot_type;
            has_base = has_base || type == SnapshotType::Base;
            has_dlc = has_dlc || type == SnapshotType::Dlc;
        }
        if (((f.flags & 1) != 0) != has_base || ((f.flags & 2) != 0) != has_dlc)
            return corrupt("application flags disagree with its snapshots");
        // Skips only now, so that applications without metadata still get the flag test.
        if (f.metadata_source == kNoIndex)
            continue;
        // Four bytes for each 32-bit media index, charged before the vector is reserved.
        OW_TRY(charge_writer_memory(in.memory, uint64_t{4} * f.opaque_count, kRowsLabel));
        SnapshotMetadata metadata;
        metadata.localized = std::move(localized);
        metadata.opaque_media.reserve(f.opaque_count);
        for (uint32_t i = 0; i < f.opaque_count; ++i)
            metadata.opaque_media.push_back(f.first_opaque + i);
        metadata.title = std::move(f.title);
        metadata.publisher = std::move(f.publisher);
        metadata.icon_media = f.icon;
        metadata.nacp_media = f.nacp;
        SnapshotRow& source = snapshots[f.metadata_source];
        source.metadata = std::move(metadata);
        // The application refers to the snapshot by identity, not by its position in the table.
        app.metadata_source = source.identity;
    }
    return {};
}

// Tests the link from both ends. If a Program's range is rows 4 and 5, the first loop demands that
// both name this Program, and the second refuses a row 7 that names it too.
Status check_program_ranges(const std::vector<ProgramRow>& programs,
                            const std::vector<SnapshotRow>& snapshots) {
    for (const ProgramRow& program : programs) {
        for (uint32_t k = 0; k < program.snapshot_count; ++k) {
            const SnapshotRow& s = snapshots[program.first_snapshot + k];
            if (s.platform != program.platform || s.application_id != program.application_id ||
                s.program_id != program.program_id) {
                return corrupt("Program snapshot range does not match its Snapshot rows");
            }
        }
    }
    for (size_t i = 0; i < snapshots.size(); ++i) {
        // Snapshots without a Program have no range to lie in.
        if (!snapshots[i].program_id)
            continue;
        const ProgramRow& program = programs[snapshots[i].program_index];
        if (i < program.first_snapshot ||
            i >= uint64_t{program.first_snapshot} + program.snapshot_count)
            return corrupt("Snapshot is outside its Program range");
    }
    return {};
}

}  // namespace

Result<std::optional<std::string>> read_catalog_string(ByteSpan catalog, uint64_t pool_offset,
                                                       uint64_t pool_size, uint32_t offset,
                                                       uint32_t length, std::string_view label) {
    std::string name(label);
    // Absence has a single form, kNoIndex with length 0. An empty string cannot be stored as
    // present, so a returned value is never empty.
    if (offset == kNoIndex) {
        if (length != 0)
            return corrupt("absent " + name + " has nonzero length");
        return std::optional<std::string>();
    }
    if (length == 0)
        return corrupt("present " + name + " is empty");
    // Both numbers are relative to the pool and summed in 64 bits. In a pool of 100 bytes, offset
    // 96 with length 4 just fits and length 5 fails.
    if (uint64_t{offset} + length > pool_size)
        return corrupt(name + " is outside the Catalog string pool");
    uint64_t start = 0;
    if (__builtin_add_overflow(pool_offset, uint64_t{offset}, &start))
        return corrupt("section range overflow");
    // The pool's own placement comes from the caller, so the final range is also held against the
    // real section size before the bytes are touched.
    OW_TRY(section_range(catalog.size(), start, length));
    // This only views the section; the copy is made after the NUL and UTF-8 tests, so a refused
    // string costs no allocation for its text.
    std::string_view text(reinterpret_cast<const char*>(catalog.data() + start), length);
    if (text.find('\0') != std::string_view::npos)
        return corrupt(name + " contains NUL");
    if (!is_valid_utf8(text))
        return corrupt(name + " is not UTF-8");
    return std::optional<std::string>(std::string(text));
}

Status check_media_reference(const MediaTypes& media, uint32_t index,
                             std::span<const uint16_t> allowed_types, std::string_view label) {
    // An absent reference passes, so a caller that requires one must test for kNoIndex itself, as
    // decode_localized does for rows without a title.
    if (index == kNoIndex)
        return {};
    // Has to precede the type lookup, which needs an index below the count.
    if (index >= media.count)
        return corrupt(std::string(label) + " Media index is out of range");
    uint16_t type = media.type(index);
    if (std::find(allowed_types.begin(), allowed_types.end(), type) == allowed_types.end())
        return corrupt(std::string(label) + " has an incompatible Media type");
    return {};
}

// The steps depend on their order: each uses rows or bounds that an earlier one has proved. An
// error at any step returns without the partly built result, but charges already made to `memory`
// are not taken back here.
Result<DecodedCatalog> decode_catalog(ByteSpan catalog, const MediaTypes& media,
                                      uint8_t source_index, WriterMemory& memory) {
    OW_TRY(charge_writer_memory(memory, catalog.size(), "source Catalog section"));
    CatalogLayout layout = OW_TRY(read_catalog_layout(catalog));
    // A fixed charge per record, made before the row vectors are reserved. One application, 2
    // Programs, 3 snapshots and 4 dependencies cost 208 + 128 + 1512 + 200 = 2048 bytes; texts are
    // charged separately as they are read.
    uint64_t rows = uint64_t{208} * layout.applications + uint64_t{64} * layout.programs +
                    uint64_t{504} * layout.snapshots + uint64_t{50} * layout.dependencies;
    OW_TRY(charge_writer_memory(memory, rows, kRowsLabel));
    OW_TRY(check_catalog_placement(layout, catalog.size()));

    CatalogReader in{catalog, layout, media, memory};
    DecodedCatalog decoded;
    std::vector<ApplicationFacts> facts = OW_TRY(decode_applications(in, decoded.applications));
    OW_TRY(decode_programs(in, facts, decoded.applications, decoded.programs));
    OW_TRY(decode_snapshots(in, facts, decoded.applications, decoded.programs, source_index,
                            decoded.snapshots));

    // One entry per application in table order, with kNoIndex where an application has no
    // metadata.
    std::vector<uint32_t> metadata_sources;
    metadata_sources.reserve(facts.size());
    for (const ApplicationFacts& f : facts)
        metadata_sources.push_back(f.metadata_source);
    CatalogExtensionTable extensions{layout.extension_table, layout.extensions, layout.pool_offset,
                                     layout.pool_size};
    OW_TRY(
        decode_catalog_extensions(catalog, extensions, media, metadata_sources, decoded, memory));

    // move_legacy_npdm refuses a snapshot that already has an NPDM, so it runs after the steps
    // that fill in the snapshots.
    OW_TRY(move_legacy_npdm(decoded.programs, decoded.snapshots));
    OW_TRY(attach_application_metadata(in, facts, decoded.applications, decoded.snapshots));
    OW_TRY(check_program_ranges(decoded.programs, decoded.snapshots));
    return decoded;
}

}  // namespace ordwick
