// Classification of QEL packages, their NPDMs, the Switch 2 upgrade association,
// the Program family and the checks across the whole package set.
#include "import/qel_classify.h"

#include <algorithm>

#include "import/npdm_validate.h"
#include "import/qel_entry_reader.h"
#include "import/qel_tree.h"

namespace ordwick {

namespace {

std::string package_label(const QelPackage& package) {
    return "#" + std::to_string(package.index) + " (" + hex_u64(package.title_id) + ")";
}

// Both ends are included. Both callers test for index 0 themselves and accept it before asking
// here.
bool in_update_range(uint64_t index) {
    return index >= kUpdateIndexFirst && index <= kUpdateIndexLast;
}

// Index 0x801 is the lowest one treated as naming a Program other than the main one: clearing bits
// 4 to 11 of a title ending in 803 leaves 003. Only the lower bound is tested here;
// classify_qel_package rejects indices outside the update range.
bool is_indexed_update(const QelPackage& package) {
    return package.kind == 1 && title_index(package.title_id) >= 0x801;
}

// An unknown profile name gives nullopt, which read_qel_package_npdm passes on as "no usable NPDM"
// and not as an error.
std::optional<NpdmProfile> profile_of_text(std::string_view text) {
    if (text == "meta-acid2048-v1")
        return NpdmProfile::MetaAcid2048V1;
    if (text == "meta-acid3072-v1")
        return NpdmProfile::MetaAcid3072V1;
    return std::nullopt;
}

// The result points into index.packages, so it holds only while that vector is left unchanged.
// Null means the QEL has no base package.
const QelPackage* first_base(const QelIndex& index) {
    for (const QelPackage& p : index.packages) {
        if (p.kind == 0)
            return &p;
    }
    return nullptr;
}

// Compares the whole title ID, add-on index included, so an add-on of the same application with
// another index does not count.
bool has_addon_title(const QelIndex& index, uint64_t title) {
    return std::any_of(index.packages.begin(), index.packages.end(),
                       [&](const QelPackage& p) { return p.kind == 2 && p.title_id == title; });
}

}  // namespace

bool qel_has_base(const QelIndex& index) {
    return first_base(index) != nullptr;
}

// Derives the snapshot type and owning application from the TOC fields alone; no package content
// is read. base_present describes the whole QEL, so every package of one file has to be classified
// with the same value.
Result<QelClassification> classify_qel_package(const QelPackage& package, bool base_present) {
    const uint64_t title = package.title_id;
    switch (package.kind) {
        case 0:
            if (package.flags != 0)
                return std::unexpected(qel_error("unknown package flags"));
            return QelClassification{SnapshotType::Base, title};
        case 1: {
            if (package.flags > 1)
                return std::unexpected(qel_error("unknown package flags"));
            const uint64_t index = title_index(title);
            // Index 0 is let through as well: such an update carries the plain application title
            // ID.
            if (index != 0 && !in_update_range(index))
                return std::unexpected(qel_error("update title ID " + hex_u64(title) +
                                                 " has an invalid patch/program index"));
            if (index >= 0x801 && title_platform_byte(title) != 0x04)
                return std::unexpected(
                    qel_error("indexed patch title IDs require a native Switch 2 application"));
            // The standalone flag and the presence of a base must be opposites: flag 1 needs a QEL
            // without a base, flag 0 needs one with a base. One QEL therefore cannot hold both
            // standalone and ordinary updates.
            if (package.flags == 1 && base_present)
                return std::unexpected(
                    unsupported_import_profile("standalone update beside a base package"));
            if (package.flags == 0 && !base_present)
                return std::unexpected(unsupported_import_profile(
                    "update without a base package and without the standalone flag"));
            return QelClassification{
                package.flags == 1 ? SnapshotType::StandaloneUpdate : SnapshotType::Update,
                title_application_part(title)};
        }
        case 2:
            if (package.flags != 0)
                return std::unexpected(qel_error("unknown package flags"));
            // The lower bound keeps the subtraction of 0x1000 below from wrapping around for tiny
            // title IDs.
            if (title < 0x1000 || title_index(title) == 0)
                return std::unexpected(qel_error("add-on title ID has no add-on index"));
            // Add-on titles sit 0x1000 above their application: an application part ending in 5000
            // belongs to the application ending in 4000.
            return QelClassification{SnapshotType::Dlc, title_application_part(title) - 0x1000};
        default:
            return std::unexpected(unsupported_import_profile("reserved QEL package kind"));
    }
}

// Has three outcomes that callers must tell apart: an error for unreadable or invalid data,
// nullopt when the package has no exefs, no main.npdm or an unrecognised profile, and otherwise
// the validated Program ID with its profile.
Result<std::optional<PackageNpdm>> read_qel_package_npdm(const QelReadContext& context,
                                                         const QelPackage& package) {
    if (package.exefs == kQelAbsentDirectory)
        return std::nullopt;
    const QelIndex& index = *context.index;
    QelPackageTree exefs;
    std::unordered_set<uint64_t> visited;
    // The walk starts from an empty path, so the lookup below finds only a main.npdm directly
    // inside exefs, not one in a subdirectory.
    OW_TRY(walk_qel_directory(index, package.exefs, "", exefs, visited, 1, context.limits));
    auto npdm = exefs.files.find("main.npdm");
    if (npdm == exefs.files.end())
        return std::nullopt;
    const QelFile& file = index.files[npdm->second.file];
    // The size is checked before the read because the whole entry is loaded into memory.
    if (file.decoded_size > kMaxNpdmBytes)
        return std::unexpected(resource_limit_error("QEL NPDM exceeds 1 MiB"));
    const Bytes bytes =
        OW_TRY(read_qel_entry_bytes(qel_source_file(file, context.qel_path), context.cancel));
    const std::optional<NpdmProfile> profile = profile_of_text(detect_npdm_profile(bytes));
    if (!profile)
        return std::nullopt;
    const NpdmFacts facts = OW_TRY(validate_npdm(bytes, *profile));
    // An indexed update names its Program in the title ID, so the NPDM has to agree: a title
    // ending in 803 must carry the Program ending in 003, with the 3072 profile. Callers that
    // receive a value for such a package need not repeat this check.
    if (is_indexed_update(package)) {
        const uint64_t declared = package.title_id & ~uint64_t{0xFF0};
        if (*profile != NpdmProfile::MetaAcid3072V1 || facts.program_id != declared)
            return std::unexpected(qel_error("indexed update package " + package_label(package) +
                                             " NPDM Program " + hex_u64(facts.program_id) +
                                             " does not match declared Program " +
                                             hex_u64(declared)));
    }
    return PackageNpdm{facts.program_id, *profile};
}

// Finds the updates that turn a Switch 1 application into a Switch 2 one and ties them to the base
// application. With a base package, the base and NPDM IDs decide; without one, a matching add-on
// has to supply the link. At most one application and one upgrade Program are accepted, and
// nullopt means that no update qualified.
Result<std::optional<Switch2Association>> associate_switch2_update(const QelReadContext& context) {
    const QelIndex& index = *context.index;
    const QelPackage* base = first_base(index);
    // Stays 0 without a base; the code below reads it only where a base exists.
    uint64_t s2 = 0;
    if (base) {
        // Only a plain Switch 1 base can be upgraded this way. Other bases, and those whose NPDM
        // names a different Program, yield no association and no error.
        if (title_platform_byte(base->title_id) != 0x01 || title_index(base->title_id) != 0)
            return std::nullopt;
        const std::optional<PackageNpdm> npdm = OW_TRY(read_qel_package_npdm(context, *base));
        if (!npdm || npdm->program_id != base->title_id)
            return std::nullopt;
        s2 = switch2_form(base->title_id);
    }
    const auto mismatch = [] {
        return std::unexpected(
            qel_error("Switch 2 update NPDM does not match the TQ base Program family"));
    };
    std::optional<Switch2Association> association;
    for (const QelPackage& package : index.packages) {
        if (package.kind != 1)
            continue;
        OW_TRY(check_import_cancelled(context.cancel));
        const QelClassification c = OW_TRY(classify_qel_package(package, base != nullptr));
        const std::optional<PackageNpdm> npdm = OW_TRY(read_qel_package_npdm(context, package));
        uint64_t candidate = 0;
        // Without an NPDM the update cannot be identified. That is fatal only when its title
        // already claims the Switch 2 form of the base; otherwise it is left as an ordinary
        // update.
        if (!npdm) {
            if (base && c.application_id == s2)
                return std::unexpected(unsupported_import_profile(
                    "Switch 2 update requires an identifiable NPDM Program"));
            continue;
        }
        if (base) {
            if (c.application_id != base->title_id && c.application_id != s2)
                continue;
            // The NPDM and not the title decides here, so an update listed under the Switch 1
            // title still counts as an upgrade when its Program belongs to the Switch 2 form of
            // the base.
            if (title_platform_byte(npdm->program_id) == 0x04 &&
                title_application_part(npdm->program_id) == title_application_part(s2)) {
                if (npdm->profile != NpdmProfile::MetaAcid3072V1)
                    return mismatch();
                candidate = base->title_id;
            } else if (c.application_id == s2) {
                // The title claims the Switch 2 form but the Program lies outside that family, so
                // the package contradicts itself.
                return mismatch();
            } else {
                continue;  // an ordinary update of the base
            }
        } else {
            // With no base, the Program index n must be confirmed by an add-on of the Switch 1
            // application. With a1 = 0x0100000000010000 and n = 2, the add-on looked for is
            // 0x0100000000011002. If any condition fails, the update is skipped without an error.
            const uint64_t n = title_index(npdm->program_id);
            const uint64_t a1 = switch1_form(title_application_part(npdm->program_id));
            if (npdm->profile != NpdmProfile::MetaAcid3072V1 ||
                title_platform_byte(npdm->program_id) != 0x04 || n == 0 ||
                (c.application_id != a1 && c.application_id != switch2_form(a1)) ||
                !has_addon_title(index, a1 + 0x1000 + n))
                continue;
            candidate = a1;
        }
        // The first qualifying update fixes the application and Program ID; each later one must
        // agree on both.
        if (association) {
            if (association->base_application_id != candidate)
                return std::unexpected(unsupported_import_profile(
                    "multiple independent Switch 2 applications require separate imports"));
            if (association->program_id != npdm->program_id)
                return std::unexpected(unsupported_import_profile(
                    "multiple Switch 2 upgrade Program IDs need explicit association"));
        } else {
            association = Switch2Association{candidate, npdm->program_id, {}};
        }
        // Stores the package's own index field, which is also what the later lookups in
        // update_positions use.
        association->update_positions.insert(package.index);
    }
    return association;
}

// Maps a base or update title to the Program it stands for. The ID is filled in even when no base
// Program matches, so callers must look at `matched` before relying on it.
ProgramMatch program_for_package(const QelProgramFamily& family, const QelPackage& package) {
    const uint64_t title = package.title_id;
    if (package.kind == 1) {
        const uint64_t index = title_index(title);
        if (title_application_part(title) != family.family_id ||
            (index != 0 && !in_update_range(index)))
            return {false, 0};
        // Clears bits 4 to 11, which turns an update title into its Program ID: one ending in 803
        // becomes 003, and one ending in 800 becomes 000.
        const uint64_t p = title & ~uint64_t{0xFF0};
        const bool matched = family.base_programs.contains(p);
        // When the main Program of the family carries a Switch 1 NPDM, its updates resolve to that
        // legacy ID, although the lookup in base_programs still uses the title from the TOC.
        if (p == family.family_id && family.legacy_program_id)
            return {matched, *family.legacy_program_id};
        return {matched, p};
    }
    if (package.kind == 0) {
        if (title == family.family_id && family.legacy_program_id)
            return {true, *family.legacy_program_id};
        return {family.base_programs.contains(title), title};
    }
    return {false, 0};
}

// Needs family_id, base_programs and legacy_program_id to be complete, but not the DLC or primary
// IDs, which the resolver sets after its calls here. Add-ons match by application in either the
// native or the Switch 1 form; their index is not compared with the base Programs.
bool title_relation_matches(const QelProgramFamily& family, const QelPackage& package) {
    if (package.kind == 2) {
        const uint64_t title = package.title_id;
        const uint64_t part = title_application_part(title);
        const uint64_t native = family.family_id + 0x1000;
        return package.flags == 0 && title >= 0x1000 && title_index(title) != 0 &&
               (part == native || part == switch1_form(native));
    }
    if (package.kind == 0 || package.kind == 1)
        return program_for_package(family, package).matched;
    return false;
}

// Works in two passes: the first verifies each base package and collects its Program, the second
// checks every package against the finished set. nullopt means the QEL needs no family handling,
// which covers a lone base outside the upgrade case.
Result<std::optional<QelProgramFamily>> resolve_qel_program_family(const QelReadContext& context) {
    const QelIndex& index = *context.index;
    std::vector<const QelPackage*> bases;
    for (const QelPackage& p : index.packages) {
        if (p.kind == 0)
            bases.push_back(&p);
    }
    bool upgrade_case = false;
    if (bases.size() == 1) {
        const uint64_t title = bases[0]->title_id;
        const uint64_t n = title_index(title);
        // A lone base can still need a family if it has Program index 1 to 15 and a Switch 1
        // add-on with the same index exists. For 0x0400000000010003 the mask and sum give
        // 0x0100000000011003.
        upgrade_case =
            title_platform_byte(title) == 0x04 && n >= 1 && n <= 15 &&
            has_addon_title(index, (title & 0x00FF'FFFF'FFFF'FFFF) + 0x0100'0000'0000'1000);
    }
    if (bases.size() < 2 && !upgrade_case)
        return std::nullopt;

    QelProgramFamily family;
    // The first base sets the family; the loop below holds every other base to the same
    // application part.
    family.family_id = title_application_part(bases[0]->title_id);
    if (title_platform_byte(family.family_id) != 0x04)
        return std::unexpected(unsupported_import_profile(
            "multiple base QEL packages require one verified Switch 2 Program family"));
    const uint64_t legacy = switch1_form(family.family_id);
    for (const QelPackage* base : bases) {
        OW_TRY(check_import_cancelled(context.cancel));
        const uint64_t title = base->title_id;
        // A base may use only the last hex digit for its Program number. Bits 4 to 11 must be zero
        // because program_for_package clears them in update titles, and the result has to equal a
        // key of base_programs.
        if (base->flags != 0 || title_application_part(title) != family.family_id ||
            (title & 0xFF0) != 0)
            return std::unexpected(qel_error("base package " + package_label(*base) +
                                             " is not a Program in the same Switch 2 application"));
        const std::optional<PackageNpdm> npdm = OW_TRY(read_qel_package_npdm(context, *base));
        if (!npdm)
            return std::unexpected(unsupported_import_profile(
                "base package " + package_label(*base) + " needs a validated exefs/main.npdm"));
        // Only the main Program may carry the Switch 1 ID, and then only with the 2048 profile.
        // Every other combination needs an NPDM ID equal to the title and the 3072 profile.
        if (title == family.family_id && npdm->program_id == legacy &&
            npdm->profile == NpdmProfile::MetaAcid2048V1) {
            family.legacy_program_id = legacy;
        } else if (npdm->program_id != title || npdm->profile != NpdmProfile::MetaAcid3072V1) {
            return std::unexpected(qel_error("base package " + package_label(*base) +
                                             " NPDM Program ID does not match its TOC title ID"));
        }
        if (!family.base_programs.emplace(title, base->index).second)
            return std::unexpected(qel_error("duplicate Switch 2 base Program ID"));
    }
    // The upgrade case is exempt because its single base has an index from 1 to 15 and so can
    // never be the index 0 Program.
    if (!upgrade_case && !family.base_programs.contains(family.family_id))
        return std::unexpected(
            unsupported_import_profile("multi-base QEL has no Program index 0 anchor"));

    bool native_addons = false;
    bool legacy_addons = false;
    std::optional<uint64_t> upgrade_program;
    // This pass runs after all bases are collected, so an update may stand before its base in the
    // package list.
    for (const QelPackage& package : index.packages) {
        OW_TRY(check_import_cancelled(context.cancel));
        if (!title_relation_matches(family, package))
            return std::unexpected(qel_error("QEL package " + package_label(package) +
                                             " belongs to another application or has no "
                                             "matching base Program"));
        if (package.kind == 2 && package.title_id >= 0x1000) {
            const uint64_t a = title_application_part(package.title_id) - 0x1000;
            const uint64_t n = title_index(package.title_id);
            if (a == family.family_id)
                native_addons = true;
            if (a == legacy) {
                legacy_addons = true;
                // A legacy add-on whose index n equals that of a base Program marks this Program
                // as the upgrade. Several add-ons may point to the same Program, but two different
                // ones leave no single primary Program.
                if (n >= 1 && n <= 15 && family.base_programs.contains(family.family_id + n)) {
                    if (upgrade_program && *upgrade_program != family.family_id + n)
                        return std::unexpected(unsupported_import_profile(
                            "ambiguous Switch 2 upgrade DLC Program indices"));
                    upgrade_program = family.family_id + n;
                }
            }
        } else if (package.kind == 1) {
            if (package.flags != 0)
                return std::unexpected(
                    unsupported_import_profile("standalone update beside multiple base Programs"));
            const std::optional<PackageNpdm> npdm = OW_TRY(read_qel_package_npdm(context, package));
            // An update without a usable NPDM is accepted on its title, which has already matched
            // a base Program above.
            if (!npdm)
                continue;
            const NpdmProfile expected = title_platform_byte(npdm->program_id) == 0x01
                                             ? NpdmProfile::MetaAcid2048V1
                                             : NpdmProfile::MetaAcid3072V1;
            const ProgramMatch match = program_for_package(family, package);
            // The match returns the legacy ID for the main Program when the family has one, so an
            // update of that Program must then carry the Switch 1 ID too.
            if (npdm->profile != expected || !match.matched || match.program_id != npdm->program_id)
                return std::unexpected(
                    qel_error("update package " + package_label(package) +
                              " NPDM does not match its Switch 2 Program index"));
        }
    }
    // The family has room for one DLC application ID, so add-ons from both namespaces cannot be
    // represented together.
    if (native_addons && legacy_addons)
        return std::unexpected(unsupported_import_profile(
            "mixed legacy and native Switch 2 DLC namespaces require explicit associations"));
    family.dlc_application_id =
        family.legacy_program_id || legacy_addons ? legacy : family.family_id;
    // The order matters: a Program picked out by a legacy add-on wins over the legacy main
    // Program, and the family ID is used only when neither exists.
    family.primary_program_id = upgrade_program            ? *upgrade_program
                                : family.legacy_program_id ? legacy
                                                           : family.family_id;
    return family;
}

// Requires proof for each indexed update. A standalone one is proved by its own NPDM, any other by
// a base Program of the family or by the Switch 2 association, so both of those must be resolved
// first.
Status check_indexed_updates(const QelReadContext& context,
                             const std::optional<QelProgramFamily>& family,
                             const std::optional<Switch2Association>& association) {
    for (const QelPackage& package : context.index->packages) {
        if (!is_indexed_update(package))
            continue;
        OW_TRY(check_import_cancelled(context.cancel));
        if (package.flags == 1) {
            const std::optional<PackageNpdm> npdm = OW_TRY(read_qel_package_npdm(context, package));
            if (!npdm)
                return std::unexpected(qel_error("standalone indexed update package " +
                                                 package_label(package) +
                                                 " requires a validated exefs/main.npdm"));
            // Nothing is left to compare: the NPDM reader has already failed if the Program
            // differs from the one in the title.
            continue;
        }
        const bool by_family = family && program_for_package(*family, package).matched;
        const bool by_association =
            association && association->update_positions.contains(package.index);
        if (!by_family && !by_association)
            return std::unexpected(qel_error("indexed Switch 2 update package " +
                                             package_label(package) +
                                             " has no verified matching base Program"));
    }
    return {};
}

// Reading the NPDM here only adds detail. If it fails, its message is appended to the text, so the
// application mismatch stays the reported error.
WriterError application_mismatch_error(const QelReadContext& context, const QelPackage& package,
                                       uint64_t found, uint64_t expected) {
    std::string reason =
        "package #" + std::to_string(package.index) + " (" + package_kind_name(package.kind) +
        " title ID " + hex_u64(package.title_id) + ", version " + std::to_string(package.version) +
        ", flags " + std::to_string(package.flags) + ") belongs to application " + hex_u64(found) +
        ", expected " + hex_u64(expected);
    auto npdm = read_qel_package_npdm(context, package);
    if (!npdm)
        reason += "; NPDM unavailable: " + npdm.error().message;
    else if (*npdm)
        reason += "; NPDM Program ID " + hex_u64((*npdm)->program_id);
    return qel_error(reason);
}

// The first package that is not skipped sets the expected application, and the rest must equal it.
// Skipped add-ons take no part, so they can neither set it nor clash with it.
Status check_qel_application_consistency(const QelReadContext& context,
                                         const std::optional<QelProgramFamily>& family,
                                         const std::optional<Switch2Association>& association,
                                         bool skip_addons) {
    const bool base_present = qel_has_base(*context.index);
    std::optional<uint64_t> expected;
    for (const QelPackage& package : context.index->packages) {
        if (skip_addons && package.kind == 2)
            continue;
        uint64_t application = 0;
        if (family) {
            // Every package gets the same ID here, because resolve_qel_program_family has already
            // checked each title against the family.
            application = family->dlc_application_id;
        } else {
            application = OW_TRY(classify_qel_package(package, base_present)).application_id;
            // An associated update may be titled under the Switch 2 form. Counting it under the
            // base application keeps it from being reported as a foreign package.
            if (association && association->update_positions.contains(package.index))
                application = association->base_application_id;
        }
        if (!expected)
            expected = application;
        else if (application != *expected)
            return std::unexpected(
                application_mismatch_error(context, package, application, *expected));
    }
    return {};
}

Status check_qel_platform(const std::optional<QelProgramFamily>& family,
                          const std::optional<Switch2Association>& association, Platform platform) {
    if ((family || association) && platform != Platform::Switch2)
        return std::unexpected(
            unsupported_import_profile("Switch 2 Program import requires --platform switch2"));
    return {};
}

// Picks the ordinary update with the highest version not above that of the upgrade; an equal
// version still qualifies. It returns a copy, or nullopt when none fits. For ordinary versions 1,
// 3, 3 and 5 and an upgrade at 4, the second 3 is chosen.
std::optional<QelPackage> newest_earlier_update(const QelIndex& index, const QelPackage& upgrade,
                                                const Switch2Association& association) {
    const bool base_present = qel_has_base(index);
    std::optional<QelPackage> newest;
    for (const QelPackage& p : index.packages) {
        if (p.kind != 1 || association.update_positions.contains(p.index) ||
            p.version > upgrade.version)
            continue;
        // A package that cannot be classified is passed over here and does not fail the search.
        auto c = classify_qel_package(p, base_present);
        if (!c || c->application_id != association.base_application_id)
            continue;
        // With >= the later package in QEL order wins among equal versions.
        if (!newest || p.version >= newest->version)
            newest = p;
    }
    return newest;
}

// Puts base packages first whatever their version, then updates and add-ons together by rising
// version. Base v5, update v2 and add-on v0 come out as base, add-on, update. The stable sort
// keeps QEL order for equal versions, and the copies keep their original index fields, so position
// in the result must not be used as a package index.
std::vector<QelPackage> qel_handling_order(const QelIndex& index) {
    std::vector<QelPackage> order = index.packages;
    std::stable_sort(order.begin(), order.end(), [](const QelPackage& a, const QelPackage& b) {
        const bool a_base = a.kind == 0;
        const bool b_base = b.kind == 0;
        if (a_base != b_base)
            return a_base;
        return a.version < b.version;
    });
    return order;
}

}  // namespace ordwick
