// The snapshot identity rules of a QEL import, applied package by package.
#include "import/qel_snapshot_plan.h"

#include "import/npdm_validate.h"
#include "import/qel_overlay.h"

namespace ordwick {

namespace {

// Decides what each package becomes in two steps, with the caller staging files in between.
// `start` derives the application, key and built tree. `finish` reads the staged NPDMs to settle
// Program, role, dependencies and nested Programs. `finish` also keeps base trees and nested
// Program IDs that later updates look up, so a base must be finished before its updates are
// started. Used keys are shared over the whole run, so two packages cannot end up with the same
// key.
std::optional<NpdmProfile> recognised_profile(std::string_view text) {
    if (text == "meta-acid2048-v1")
        return NpdmProfile::MetaAcid2048V1;
    if (text == "meta-acid3072-v1")
        return NpdmProfile::MetaAcid3072V1;
    return std::nullopt;
}

std::string label(const QelPackage& p) {
    return "#" + std::to_string(p.index) + " (" + hex_u64(p.title_id) + ")";
}

}  // namespace

// `index_` stays a reference, so the index must outlive the planner; the family and association
// are owned.
QelSnapshotPlanner::QelSnapshotPlanner(const QelIndex& index,
                                       std::optional<QelProgramFamily> family,
                                       std::optional<Switch2Association> association,
                                       ImportLimits limits)
    : index_(index),
      family_(std::move(family)),
      association_(std::move(association)),
      limits_(limits) {}

// Call once per package: the key is claimed here, so a second call for the same package fails on
// the duplicate key.
Result<QelSnapshotStart> QelSnapshotPlanner::start(const QelPackage& package) {
    QelSnapshotStart s;
    s.package = package;
    const bool base_present = qel_has_base(index_);
    s.classification = OW_TRY(classify_qel_package(package, base_present));
    s.upgrade =
        package.kind == 1 && association_ && association_->update_positions.contains(package.index);
    if (family_) {
        s.application_id = family_->dlc_application_id;
        s.family_match = program_for_package(*family_, package);
    } else {
        s.application_id =
            s.upgrade ? association_->base_application_id : s.classification.application_id;
        // Without a family, the first kind 0 package stands for the application; an upgrade is
        // compared by the association's base application instead of its own.
        if (base_present) {
            for (const QelPackage& p : index_.packages) {
                if (p.kind != 0)
                    continue;
                if (s.application_id != p.title_id)
                    return std::unexpected(qel_error("update belongs to another application"));
                break;
            }
        }
    }
    const std::string version = std::to_string(package.version);
    // An upgrade is tested first because its key needs its own prefix and its type word keeps it
    // out of the plain "update" dependency rule in `finish`.
    if (s.upgrade) {
        s.key = "upgrade-" + version;
        s.type_word = "standalone-update";
    } else if (family_ && s.family_match.matched) {
        if (package.kind == 0) {
            s.key = "base-program-" + hex_u64(s.family_match.program_id);
            s.type_word = "base";
        } else if (package.kind == 1) {
            // The Program ID keeps updates of two family Programs apart when they have the same
            // version.
            s.key = "update-program-" + hex_u64(s.family_match.program_id) + "-" + version;
            s.type_word = "update";
        } else {
            return std::unexpected(qel_error("unexpected Switch 2 multi-base package kind"));
        }
    } else {
        switch (s.classification.snapshot_type) {
            case SnapshotType::Base:
                s.key = "base";
                s.type_word = "base";
                break;
            case SnapshotType::Update:
                s.key = "update-" + version;
                s.type_word = "update";
                break;
            case SnapshotType::StandaloneUpdate:
                // Shares the "update-" form with ordinary updates, so both kinds compete for the
                // same version keys.
                s.key = "update-" + version;
                s.type_word = "standalone-update";
                break;
            default:
                // The title ID is part of the key because different add-ons may carry the same
                // version.
                s.key = "dlc-" + hex_u64(package.title_id) + "-" + version;
                s.type_word = "dlc";
        }
    }
    // `insert` reports false for a key already taken, which also stops a second package keyed
    // "base".
    if (!used_keys_.insert(s.key).second)
        return std::unexpected(qel_error("two updates share one version"));

    const QelPackageTree own = OW_TRY(walk_qel_package_tree(index_, package, limits_));
    if (package.kind != 1) {
        s.tree = own;
    } else if (family_) {
        // The base tree is present only once `finish` has succeeded for that Program's base.
        auto base = kept_family_bases_.find(s.family_match.program_id);
        if (!s.family_match.matched || base == kept_family_bases_.end())
            return std::unexpected(
                qel_error("Switch 2 update has no matching staged base Program"));
        s.tree = OW_TRY(check_update_overlay(base->second, own));
    } else if (kept_base_) {
        s.tree = OW_TRY(
            overlay_associated_update(index_, package, *kept_base_, own, association_, limits_));
    } else {
        // An update with no kept base is built from its own files alone.
        s.tree = own;
    }
    return s;
}

// Takes the start record by value so that its tree can be moved into the result at the end.
Result<QelPlannedSnapshot> QelSnapshotPlanner::finish(QelSnapshotStart s,
                                                      const StagedFileReader& read_staged) {
    const bool is_dlc = s.type_word == "dlc";
    // The application ID stands in as the Program until a recognised NPDM supplies the real one;
    // an unrecognised profile leaves this value and "none" in place.
    uint64_t program = s.application_id;
    std::string profile = "none";
    std::optional<NpdmProfile> recognised;
    if (std::optional<Bytes> npdm = read_staged("exefs/main.npdm")) {
        if (is_dlc)
            return std::unexpected(unsupported_import_profile("executable QEL add-on"));
        recognised = recognised_profile(detect_npdm_profile(*npdm));
        if (recognised) {
            program = OW_TRY(validate_npdm(*npdm, *recognised)).program_id;
            profile = detect_npdm_profile(*npdm);
        }
    }
    if (family_ && s.family_match.matched) {
        // Platform byte 0x01 calls for the 2048 profile, any other byte for the 3072 one. An
        // absent or unrecognised NPDM leaves `recognised` empty, which differs from either and is
        // refused.
        const NpdmProfile wanted = title_platform_byte(s.family_match.program_id) == 0x01
                                       ? NpdmProfile::MetaAcid2048V1
                                       : NpdmProfile::MetaAcid3072V1;
        if (program != s.family_match.program_id || recognised != wanted)
            return std::unexpected(qel_error("Switch 2 package " + label(s.package) +
                                             " must use its verified Program " +
                                             hex_u64(s.family_match.program_id)));
    }
    // A standalone update with platform byte 0x04 may have a Program ID unlike its application ID,
    // provided the application parts agree and the profile is the 3072 one.
    const bool switch2_standalone =
        s.classification.snapshot_type == SnapshotType::StandaloneUpdate &&
        title_platform_byte(s.application_id) == 0x04 &&
        title_application_part(program) == title_application_part(s.application_id) &&
        recognised == NpdmProfile::MetaAcid3072V1;
    const bool family_program = family_ && s.family_match.matched &&
                                s.family_match.program_id == program && recognised.has_value();
    if (program != s.application_id && !is_dlc && !s.upgrade && !switch2_standalone &&
        !family_program)
        return std::unexpected(qel_error("NPDM Program does not match the declared application"));
    // `upgrade` is set only when an association exists, so the dereference holds.
    if (s.upgrade && program != association_->program_id)
        return std::unexpected(
            qel_error("upgraded Program does not match the native Switch 2 NPDM"));

    QelPlannedSnapshot planned;
    planned.key = s.key;
    planned.type_word = s.type_word;
    planned.application_id = s.application_id;
    planned.profile = profile;
    planned.version = s.package.version;
    if (is_dlc) {
        planned.role = "none";
        planned.addon_title_id = s.package.title_id;
    } else {
        planned.program_id = program;
        // With an association only the upgrade can be primary, so its base becomes auxiliary; with
        // a family only the primary Program's packages can.
        const bool primary =
            (!association_ || s.upgrade) && (!family_ || program == family_->primary_program_id);
        planned.role = primary ? "primary" : "auxiliary";
    }
    if (s.type_word == "update") {
        // These targets must match the base keys built in `start` letter for letter.
        planned.dependencies.emplace_back(
            "required-base",
            family_ ? "base-program-" + hex_u64(s.family_match.program_id) : "base");
    } else if (s.upgrade && qel_has_base(index_)) {
        // With an earlier update of version 65536 the target is "update-65536"; with none it is
        // "base".
        const std::optional<QelPackage> earlier =
            newest_earlier_update(index_, s.package, *association_);
        planned.dependencies.emplace_back(
            "requires", earlier ? "update-" + std::to_string(earlier->version) : "base");
    }
    // Must come before the tree is moved out below, since it reads the tree's directories.
    if (!is_dlc)
        planned.nested = OW_TRY(nested_programs(s, program, profile, read_staged));
    if (s.package.kind == 0) {
        // Copied, not moved, because the planned snapshot needs the same tree.
        if (family_)
            kept_family_bases_[program] = s.tree;
        else
            kept_base_ = s.tree;
    }
    planned.tree = std::move(s.tree);
    return planned;
}

Result<std::vector<QelNestedProgram>> QelSnapshotPlanner::nested_programs(
    const QelSnapshotStart& s, uint64_t parent_program, const std::string& parent_profile,
    const StagedFileReader& read_staged) {
    // The set gives a stable order by text, so "program10" comes before "program2".
    std::set<std::string> names;
    for (const std::string& d : s.tree.directories) {
        if (d.find('/') == std::string::npos && is_child_program_name(d))
            names.insert(d);
    }
    std::vector<QelNestedProgram> nested;
    // Clearing the low four bits leaves room for indexes 1 to 15: parent 0x0100000000010000 and
    // "program3" must give 0x0100000000010003.
    const uint64_t family_part = parent_program & ~uint64_t{0xF};
    for (const std::string& name : names) {
        const std::optional<Bytes> npdm = read_staged(name + "/exefs/main.npdm");
        if (!npdm)
            return std::unexpected(
                unsupported_import_profile("nested Program has no exefs/main.npdm"));
        const std::string_view profile = detect_npdm_profile(*npdm);
        const std::optional<NpdmProfile> recognised = recognised_profile(profile);
        if (!recognised)
            return std::unexpected(
                unsupported_import_profile("nested Program has an unsupported NPDM"));
        const uint64_t id = OW_TRY(validate_npdm(*npdm, *recognised)).program_id;
        uint64_t n = 0;
        // Skips the seven letters of "program" and reads the rest as decimal.
        for (char c : name.substr(7)) {
            if (c < '0' || c > '9')
                return std::unexpected(qel_error("invalid nested Program index"));
            n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        // The ID must follow from the directory name, differ from the parent's and share its
        // profile.
        if (id == parent_program || id != (family_part | n) || profile != parent_profile)
            return std::unexpected(unsupported_import_profile(
                "nested Program belongs to a different application; explicit association "
                "required"));
        // Keyed by the family part and directory name, so an update finds what its base recorded.
        const auto memory_key = std::pair{family_part, name};
        auto remembered = remembered_.find(memory_key);
        if (remembered != remembered_.end() && remembered->second.first != id)
            return std::unexpected(qel_error("nested Program ID changed between package versions"));
        QelNestedProgram program{name, s.key + "-" + name, "", id, std::string(profile), {}};
        if (s.type_word == "base") {
            program.type_word = "base";
        } else if (s.type_word == "update" && remembered != remembered_.end()) {
            // Only a nested Program already recorded from a base can be an update; one that first
            // appears in an update becomes standalone, as do those of an upgrade.
            program.type_word = "update";
            program.required_base = remembered->second.second;
        } else {
            program.type_word = "standalone-update";
        }
        // Only bases write this memory, so updates never change which ID or key later packages are
        // compared with.
        if (s.type_word == "base")
            remembered_[memory_key] = {id, program.key};
        nested.push_back(std::move(program));
    }
    return nested;
}

}  // namespace ordwick
