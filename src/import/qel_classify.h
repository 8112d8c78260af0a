// The rules that sort QEL packages into applications: classification of one
// package, its NPDM, the Switch 2 upgrade association, the Program family of a
// multi-Program game, and the checks across the whole set.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/enums.h"
#include "base/error.h"
#include "base/options.h"
#include "import/import_limits.h"
#include "import/qel_format.h"

namespace ordwick {

// Title ID anatomy.
inline constexpr uint64_t kUpdateIndexFirst = 0x800;
inline constexpr uint64_t kUpdateIndexLast = 0x80F;
inline uint8_t title_platform_byte(uint64_t title) {
    return static_cast<uint8_t>(title >> 56);
}
inline uint64_t title_index(uint64_t title) {
    return title & 0xFFF;
}
inline uint64_t title_application_part(uint64_t title) {
    return title & ~uint64_t{0xFFF};
}
inline uint64_t switch1_form(uint64_t id) {
    return (id & 0x00FF'FFFF'FFFF'FFFF) | 0x0100'0000'0000'0000;
}
inline uint64_t switch2_form(uint64_t id) {
    return (id & 0x00FF'FFFF'FFFF'FFFF) | 0x0400'0000'0000'0000;
}

struct QelClassification {
    SnapshotType snapshot_type = SnapshotType::Base;
    uint64_t application_id = 0;
    bool operator==(const QelClassification&) const = default;
};

struct PackageNpdm {
    uint64_t program_id = 0;
    NpdmProfile profile = NpdmProfile::Absent;
    bool operator==(const PackageNpdm&) const = default;
};

struct Switch2Association {
    uint64_t base_application_id = 0;  // the Switch 1 application
    uint64_t program_id = 0;           // the Switch 2 Program every associated update carries
    std::set<uint64_t> update_positions;
    bool operator==(const Switch2Association&) const = default;
};

struct QelProgramFamily {
    std::optional<uint64_t> legacy_program_id;
    uint64_t dlc_application_id = 0;
    uint64_t primary_program_id = 0;
    uint64_t family_id = 0;                      // Program N is family_id + N
    std::map<uint64_t, uint64_t> base_programs;  // base title ID to package position
    bool operator==(const QelProgramFamily&) const = default;
};

// What reading a package's NPDM needs: the QEL file's path, its index, the
// run's limits and cancel token.
struct QelReadContext {
    std::shared_ptr<const std::string> qel_path;
    const QelIndex* index = nullptr;
    ImportLimits limits;
    CancelToken cancel;
};

// True when the QEL holds a package of kind 0.
bool qel_has_base(const QelIndex& index);

Result<QelClassification> classify_qel_package(const QelPackage& package, bool base_present);

// The validated NPDM of the package's "exefs/main.npdm", or none when there is
// no such file or its profile is not recognised.
Result<std::optional<PackageNpdm>> read_qel_package_npdm(const QelReadContext& context,
                                                         const QelPackage& package);

Result<std::optional<Switch2Association>> associate_switch2_update(const QelReadContext& context);

Result<std::optional<QelProgramFamily>> resolve_qel_program_family(const QelReadContext& context);

struct ProgramMatch {
    bool matched = false;
    uint64_t program_id = 0;
    bool operator==(const ProgramMatch&) const = default;
};
ProgramMatch program_for_package(const QelProgramFamily& family, const QelPackage& package);
bool title_relation_matches(const QelProgramFamily& family, const QelPackage& package);

Status check_indexed_updates(const QelReadContext& context,
                             const std::optional<QelProgramFamily>& family,
                             const std::optional<Switch2Association>& association);

// The "QEL: package #... belongs to application ..., expected ..." error, with
// what the package's NPDM says.
WriterError application_mismatch_error(const QelReadContext& context, const QelPackage& package,
                                       uint64_t found, uint64_t expected);

// Every package considered (add-ons left out when `skip_addons`) must belong to
// the application of the first.
Status check_qel_application_consistency(const QelReadContext& context,
                                         const std::optional<QelProgramFamily>& family,
                                         const std::optional<Switch2Association>& association,
                                         bool skip_addons);

// A set with an association or a family needs the platform Switch 2.
Status check_qel_platform(const std::optional<QelProgramFamily>& family,
                          const std::optional<Switch2Association>& association, Platform platform);

// The newest update that the association does not hold, of the base
// application, whose version is not above the upgrade's.
std::optional<QelPackage> newest_earlier_update(const QelIndex& index, const QelPackage& upgrade,
                                                const Switch2Association& association);

// Bases first, then all other packages, each group by ascending version, equal
// ones in position order.
std::vector<QelPackage> qel_handling_order(const QelIndex& index);

}  // namespace ordwick
