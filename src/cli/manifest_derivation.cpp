// Derives the import manifest of a dump classified by its folder names: one
// snapshot per selected folder, the nested Programs of each executable tree, the
// title metadata, and the ".listing" exclusions, with a review line for every
// presumption.
#include "cli/manifest_derivation.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/record_text.h"
#include "base/utf8.h"
#include "base/virtual_source.h"
#include "cli/automatic_manifest.h"
#include "import/executable_audit.h"
#include "import/executable_modules.h"
#include "import/import_manifest.h"
#include "import/npdm_validate.h"
#include "import/pinned_root.h"
#include "platform/followed_info.h"
#include "platform/fs.h"

namespace ordwick {

namespace {

// A control.nacp of any other size is not declared, and the icons beside it are then not looked
// for either.
constexpr uint64_t kNacpBytes = 0x4000;
constexpr size_t kMaxNestedPrograms = 15;

// Meant for the two profiles that probe_npdm_profile tries; every value other than the 3072 one,
// Absent included, would come out as the 2048 name.
const char* profile_text(NpdmProfile profile) {
    return profile == NpdmProfile::MetaAcid3072V1 ? "meta-acid3072-v1" : "meta-acid2048-v1";
}

// Builds the key that ties later record lines to their snapshot. Version 131072 gives
// "update-131072", or "upgrade-131072" for an upgrade, so both can exist at one version.
// add_update spells "game" and "update-N" itself when it writes dependencies, so a change of
// format here must be made there as well.
std::string entry_key(const LayoutEntry& entry, bool upgrade) {
    switch (entry.snapshot_type) {
        case kLayoutBase:
            return "game";
        case kLayoutUpdate:
            return (upgrade ? "upgrade-" : "update-") + std::to_string(entry.version);
        default:
            return "dlc-" + hex_u64(entry.addon_id) + "-" + std::to_string(entry.version);
    }
}

// Used for folder names in failure messages, where the raw text comes from the disk.
std::string quoted(std::string_view text) {
    std::string out;
    write_quoted_text(out, text);
    return out;
}

// One "snapshot" record line.
std::string snapshot_line(const std::string& key, const std::string& root,
                          const std::string& platform, uint64_t application_id,
                          const std::string& program, const std::string& role,
                          const std::string& type, uint32_t version, const std::string& profile) {
    // The column order is part of the format: key, root, platform, application, Program, role,
    // type, version, two fixed words, then profile. The Program is passed as text and not as a
    // number because a DLC has "-" in that column.
    return "snapshot\t" + key + "\t" + root + "\t" + platform + "\t" + hex_u64(application_id) +
           "\t" + program + "\t" + role + "\t" + type + "\t" + std::to_string(version) +
           "\tcomplete\tmaterialized-v1\t" + profile + "\n";
}

// A nested folder that passed the name, directory and probe checks, held until all of them are
// known and can be sorted.
struct NestedProgram {
    std::string name;
    uint64_t number = 0;
    NpdmProbe probe;
};

// What the first sighting of a nested Program fixed for later snapshots: the same family and
// folder name must keep this ID and profile.
struct RegistryValue {
    uint64_t program_id = 0;
    NpdmProfile profile = NpdmProfile::Absent;
    // Snapshot key of the base tree's nested Program, or empty when it was first seen in an
    // update. Only a key that is not empty can become a "required-base" target.
    std::string key;
};
using NestedRegistry = std::map<std::pair<uint64_t, std::string>, RegistryValue>;

// "program" followed by ASCII digits.
bool names_nested_program(std::string_view name) {
    // "program" alone or "program1a" does not match, and such a folder is passed over. "program0",
    // "program01" and "program16" do match, so that nested_program_number can refuse them instead
    // of letting them go unnoticed.
    constexpr std::string_view prefix = "program";
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix)
        return false;
    return std::all_of(name.begin() + prefix.size(), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// The number N of "program{N}" for N from 1 to 15 written without a leading zero.
std::optional<uint64_t> nested_program_number(std::string_view name) {
    // Relies on names_nested_program having accepted the name: 7 is the length of "program", and
    // at least one digit follows, which makes digits[0] valid.
    std::string_view digits = name.substr(7);
    // Two digits at most also keeps the sum below from overflowing. "12" runs 0, 1, 12 and is
    // accepted; "16" passes here and fails the range check.
    if (digits.size() > 2 || digits[0] == '0')
        return std::nullopt;
    uint64_t n = 0;
    for (char c : digits)
        n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n < 1 || n > 15)
        return std::nullopt;
    return n;
}

// Holds the state of a single derivation: the growing manifest text, the review lines and the
// registry of nested Programs. It keeps a reference to the input, which must outlive it, and run()
// moves both texts out, so an instance serves one run.
class Derivation {
  public:
    explicit Derivation(const ManifestDerivationInput& input) : in_(input) {}

    RunResult<DerivedManifest> run() {
        DerivedManifest out;
        out.layout = in_.entries;
        // Order matters beyond appearance: bases come first, so their nested Programs are
        // registered before any update looks them up. Updates follow by version, then DLC by
        // add-on ID and version. Updates 131072 and 65536 with one base come out as base, 65536,
        // 131072; entries of equal rank keep their selection order.
        std::stable_sort(
            out.layout.begin(), out.layout.end(), [](const LayoutEntry& a, const LayoutEntry& b) {
                auto rank = [](const LayoutEntry& e) {
                    return std::tuple(e.snapshot_type,
                                      e.snapshot_type == kLayoutDlc ? e.addon_id : 0, e.version);
                };
                return rank(a) < rank(b);
            });
        text_ = "TQIMPORT\t1\n";
        // Runs parallel to out.layout, one key per entry at the same index; add_exclusions depends
        // on that to find the key of a listing's owner.
        std::vector<std::string> keys;
        for (const LayoutEntry& entry : out.layout) {
            const bool upgrade = in_.upgrade_set.contains(entry.path);
            const std::string key = entry_key(entry, upgrade);
            if (entry.snapshot_type == kLayoutBase) {
                add_base(entry, key);
            } else if (entry.snapshot_type == kLayoutUpdate) {
                OW_TRY(add_update(entry, key, upgrade));
            } else {
                OW_TRY(add_dlc(entry, key));
            }
            // DLC gets neither step: add_dlc has already refused one with an exefs folder, and no
            // title metadata is declared for it.
            if (entry.snapshot_type != kLayoutDlc) {
                OW_TRY(add_nested_programs(entry, key, upgrade));
                add_metadata(entry, key);
            }
            keys.push_back(key);
        }
        add_exclusions(out.layout, keys);
        // inspect-tree raises its manifest limit to this same constant, so a text that passes here
        // also fits the limit under which that command reads it.
        if (text_.size() > kDerivedManifestBytes)
            return fail_text("automatic manifest exceeds budget");
        out.text = std::move(text_);
        out.review_lines = std::move(review_);
        return out;
    }

  private:
    // The Program ID whose family the nested folders must belong to: the upgrade's own ID for an
    // upgrade path, otherwise that of the main Program.
    uint64_t effective_program(const LayoutEntry& entry) const {
        auto found = in_.upgrade_set.find(entry.path);
        return found != in_.upgrade_set.end() ? found->second : in_.main.program_id;
    }

    // The base is written from the main probe, without probing its folder again. It is "primary"
    // only while no upgrade is selected; with one, the upgrade takes that role and the base
    // becomes "auxiliary".
    void add_base(const LayoutEntry& entry, const std::string& key) {
        text_ += snapshot_line(
            key, entry.path, in_.platform, in_.application_id, hex_u64(in_.main.program_id),
            in_.upgrade_set.empty() ? "primary" : "auxiliary", "base", 0, in_.main.profile_name);
    }

    // Writes an update's snapshot and, when a base was selected, its dependency. The probe runs
    // first because the Program ID and profile in the line come from the tree's own NPDM; only the
    // version is taken from the entry.
    RunStatus add_update(const LayoutEntry& entry, const std::string& key, bool upgrade) {
        const std::optional<NpdmProbe> probe =
            OW_TRY(probe_npdm_profile(entry_folder(in_.package, entry), in_.limits, entry.path));
        if (!probe)
            return fail_text(entry.path + ": no supported validated exefs/main.npdm");
        // An update must match the main Program in both ID and profile. An upgrade may instead
        // carry the ID given for it in upgrade_set, but then only under the 3072 profile. Testing
        // upgrade first also keeps at() from being called for a path that is not in the map.
        const bool same_program =
            probe->program_id == in_.main.program_id && probe->profile == in_.main.profile;
        const bool upgrade_program = upgrade &&
                                     probe->program_id == in_.upgrade_set.at(entry.path) &&
                                     probe->profile == NpdmProfile::MetaAcid3072V1;
        if (!same_program && !upgrade_program) {
            return fail_text(entry.path + "/exefs/main.npdm has unsupported Program " +
                             hex_u64(probe->program_id) + " (" + probe->profile_name +
                             ") relative to " + hex_u64(in_.main.program_id));
        }
        const bool has_base = in_.base_count > 0;
        // Only an ordinary update with a base selected is an "update". One without a base, and any
        // upgrade, is "standalone-update", even though the upgrade still gets a "requires" line
        // below.
        const std::string type = !has_base || upgrade ? "standalone-update" : "update";
        const std::string role = in_.upgrade_set.empty() || upgrade ? "primary" : "auxiliary";
        text_ += snapshot_line(key, entry.path, in_.platform, in_.application_id,
                               hex_u64(probe->program_id), role, type, entry.version,
                               probe->profile_name);
        if (has_base) {
            std::string kind = "required-base";
            std::string target = "game";
            if (upgrade) {
                kind = "requires";
                std::optional<uint32_t> below;
                // Picks the highest ordinary update that is not newer than the upgrade. With
                // updates 65536 and 131072, an upgrade at 131072 depends on "update-131072" and
                // one at 100000 on "update-65536"; with none at or below its version it depends on
                // "game".
                for (const LayoutEntry& other : in_.entries) {
                    if (other.snapshot_type == kLayoutUpdate &&
                        !in_.upgrade_set.contains(other.path) && other.version <= entry.version &&
                        (!below || other.version > *below))
                        below = other.version;
                }
                if (below)
                    target = "update-" + std::to_string(*below);
            }
            text_ += "dependency\t" + key + "\t" + kind + "\t" + target + "\n";
            review_ += "OBSERVED: " + entry.path + "/exefs/main.npdm has Program " +
                       hex_u64(probe->program_id) +
                       "; upgrade relationship: " + (upgrade ? "true" : "false") + ".\n";
        }
        review_ += "PRESUMED: " + entry.path + " is a complete patched tree, version " +
                   std::to_string(entry.version) + " from its directory name.\n";
        return {};
    }

    // Writes a DLC as a snapshot without a Program: "-" for the ID, "none" for role and profile.
    // The add-on ID goes in a separate "addon" line. Both refusals come before anything is
    // appended.
    RunStatus add_dlc(const LayoutEntry& entry, const std::string& key) {
        if (!addon_belongs_to_application(entry.addon_id, in_.application_id)) {
            return fail_text(entry.path + ": add-on " + hex_u64(entry.addon_id) +
                             " is not in the add-on range of " + hex_u64(in_.application_id) +
                             "; explicit manifest required");
        }
        // The lookup follows links, so a linked exefs folder counts as executable content too.
        if (followed_path_info(join_path(entry_folder(in_.package, entry), "exefs")))
            return fail_text(entry.path + ": executable DLC needs an explicit manifest");
        text_ += snapshot_line(key, entry.path, in_.platform, in_.application_id, "-", "none",
                               "dlc", entry.version, "none");
        text_ += "addon\t" + key + "\t" + hex_u64(entry.addon_id) + "\n";
        review_ += "PRESUMED: " + entry.path + " is add-on " + hex_u64(entry.addon_id) +
                   " version " + std::to_string(entry.version) +
                   " (directory names), stored by its add-on title ID (no CNMT, no native "
                   "Content ID).\n";
        return {};
    }

    // Finds the program{N} folders of one tree, checks each against the main or upgrade Program,
    // and writes a snapshot and a "program-view" line for each. The first loop only gathers and
    // probes, so a bad folder stops the derivation before any nested line is written.
    RunStatus add_nested_programs(const LayoutEntry& entry, const std::string& key, bool upgrade) {
        const std::string folder = entry_folder(in_.package, entry);
        std::vector<std::string> names = OW_TRY(list_directory(folder));
        std::vector<NestedProgram> nested;
        // The raw name opens files, while the decoded one is matched and written to the manifest
        // and messages. Keep the two apart: lossy decoding can change a name so that it no longer
        // leads to the folder.
        for (const std::string& raw : names) {
            std::string name = decode_utf8_lossy(
                ByteSpan(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
            if (!names_nested_program(name))
                continue;
            auto number = nested_program_number(name);
            if (!number)
                return fail_text("unsupported nested executable directory " + quoted(name));
            // Unlike the metadata lookup, this one also refuses a reparse point, so a nested
            // Program must be a real directory in the tree.
            auto info = path_info(join_path(folder, raw));
            if (!info || !info->is_directory || info->is_reparse_point)
                return fail_text("nested executable " + quoted(name) + " is not a directory");
            const std::optional<NpdmProbe> probe = OW_TRY(probe_npdm_profile(
                join_path(folder, raw), in_.limits, entry_relative(entry, name)));
            if (!probe)
                return fail_text(name + ": missing or invalid exefs/main.npdm");
            if (nested.size() == kMaxNestedPrograms)
                return fail_text("too many nested executable Programs");
            nested.push_back(NestedProgram{name, *number, *probe});
        }
        // Makes the output independent of directory listing order. The comparison is by text, so
        // "program10" comes before "program2".
        std::sort(nested.begin(), nested.end(),
                  [](const NestedProgram& a, const NestedProgram& b) { return a.name < b.name; });

        const uint64_t effective = effective_program(entry);
        const NpdmProfile expected = upgrade ? NpdmProfile::MetaAcid3072V1 : in_.main.profile;
        // Clears the low four bits, which leaves room for indexes 1 to 15. For an effective ID
        // ending in 0x0000, "program3" must declare the same ID ending in 0x0003. An ID equal to
        // the effective one is refused even if its index fits, since a nested Program cannot be
        // the tree's own.
        const uint64_t family = effective & ~uint64_t{0xF};
        for (const NestedProgram& program : nested) {
            const uint64_t id = program.probe.program_id;
            if (id == effective || id != (family | program.number) ||
                program.probe.profile != expected) {
                return fail_text(entry.path + "/" + program.name + ": NPDM Program ID " +
                                 hex_u64(id) + " does not match the declared Program index under " +
                                 hex_u64(effective) + "; explicit association required");
            }
            // The family is part of the key, so an upgrade with a Program ID of another family has
            // its own entries and is not compared with the base's nested Programs.
            const auto registry_key = std::pair(family, program.name);
            auto known = registry_.find(registry_key);
            if (known != registry_.end() &&
                (known->second.program_id != id || known->second.profile != program.probe.profile))
                return fail_text(entry.path + "/" + program.name +
                                 ": Program ID/profile changed between versions");
            const std::string nested_key = key + "-" + program.name;
            const std::string nested_root = entry_relative(entry, program.name);
            std::string type = "base";
            uint32_t version = 0;
            std::string base_key;
            if (entry.snapshot_type == kLayoutUpdate) {
                version = entry.version;
                // A nested Program that the base has too becomes an "update" with a dependency on
                // the base's nested key. One that first appears in an update has no such key and
                // stays "standalone-update" in every later version as well.
                if (known != registry_.end() && !known->second.key.empty()) {
                    type = "update";
                    base_key = known->second.key;
                } else {
                    type = "standalone-update";
                }
            }
            text_ +=
                snapshot_line(nested_key, nested_root, in_.platform, in_.application_id,
                              hex_u64(id), "auxiliary", type, version, program.probe.profile_name);
            text_ += "program-view\t" + key + "\t" + program.name + "\n";
            if (type == "update")
                text_ += "dependency\t" + nested_key + "\trequired-base\t" + base_key + "\n";
            // A base stores its key as the target for later updates. An update adds an entry only
            // if there is none, with an empty key, so it fixes the ID and profile but never
            // replaces a base's key.
            if (entry.snapshot_type == kLayoutBase) {
                registry_[registry_key] = RegistryValue{id, program.probe.profile, nested_key};
            } else if (known == registry_.end()) {
                registry_[registry_key] = RegistryValue{id, program.probe.profile, {}};
            }
            review_ += "OBSERVED: " + nested_root + "/exefs/main.npdm declares auxiliary Program " +
                       hex_u64(id) + ".\n";
        }
        return {};
    }

    // Metadata is optional: a missing or unsuitable control.nacp ends the step without failure or
    // review line. Each icon is likewise declared only if its file exists.
    void add_metadata(const LayoutEntry& entry, const std::string& key) {
        const std::string folder = entry_folder(in_.package, entry);
        auto nacp = followed_path_info(join_path(folder, "control.nacp"));
        if (!nacp || !nacp->is_regular || nacp->size != kNacpBytes)
            return;
        const std::string nacp_path = entry_relative(entry, "control.nacp");
        text_ += "nacp\t" + key + "\t" + nacp_path + "\n";
        review_ += "OBSERVED: " + nacp_path + " is the title metadata (0x4000 bytes).\n";
        for (const NacpLanguage& language : nacp_languages) {
            const std::string name = "icon_" + std::string(language.name) + ".dat";
            auto icon = followed_path_info(join_path(folder, name));
            if (icon && icon->is_regular) {
                text_ += "icon\t" + key + "\t" + std::string(language.name) + "\t" +
                         entry_relative(entry, name) + "\n";
            }
        }
    }

    // Assigns each ".listing" file to the selected folder that holds it and writes its path
    // relative to that folder. A listing outside all selected folders gets no line.
    void add_exclusions(const std::vector<LayoutEntry>& layout,
                        const std::vector<std::string>& keys) {
        for (const std::string& listing : in_.listing_paths) {
            std::optional<size_t> owner;
            for (size_t i = 0; i < layout.size(); ++i) {
                const std::string& path = layout[i].path;
                // The added "/" keeps "game2/a.listing" from being taken as part of "game". With
                // nested selections the longer path wins, so a file goes to the inner folder.
                const bool contains = path == "." || listing.starts_with(path + "/");
                if (contains && (!owner || path.size() >= layout[*owner].path.size()))
                    owner = i;
            }
            if (!owner)
                continue;
            const std::string& path = layout[*owner].path;
            // The extra 1 skips the slash: "dlc/romfs/a.listing" under "dlc" is cut at 4 and
            // leaves "romfs/a.listing".
            const std::string relative = path == "." ? listing : listing.substr(path.size() + 1);
            text_ += "exclude\t" + keys[*owner] + "\t" + relative + "\n";
        }
    }

    const ManifestDerivationInput& in_;
    std::string text_;
    std::string review_;
    NestedRegistry registry_;
};

// The profile under which the tree's "exefs/main.npdm" alone validates.
std::optional<NpdmProfile> npdm_profile_of(const std::string& tree_folder) {
    auto root = pin_source_root(tree_folder);
    if (!root)
        return std::nullopt;
    auto file = open_pinned_relative(*root, "exefs/main.npdm");
    if (!file)
        return std::nullopt;
    auto info = file->info();
    // The size is checked before the read, so an oversized file is never loaded.
    if (!info || info->size > kMaxNpdmBytes)
        return std::nullopt;
    SourceReader source(std::move(*file));
    auto bytes = read_npdm_bytes(source, info->size);
    if (!bytes)
        return std::nullopt;
    for (NpdmProfile profile : {NpdmProfile::MetaAcid2048V1, NpdmProfile::MetaAcid3072V1}) {
        if (validate_npdm(*bytes, profile))
            return profile;
    }
    return std::nullopt;
}

}  // namespace

RunResult<std::optional<NpdmProbe>> probe_npdm_profile(const std::string& tree_folder,
                                                       const ImportLimits& limits,
                                                       std::string_view label) {
    // An audit error is dropped here because a tree of the other profile is expected to fail one
    // of the two passes. An audit that passes without NPDM facts does not count as a result
    // either.
    for (NpdmProfile profile : {NpdmProfile::MetaAcid2048V1, NpdmProfile::MetaAcid3072V1}) {
        // A token of its own that nothing sets: cancelling the run does not cut a probe short.
        auto audit = audit_executable_tree(tree_folder, profile, limits, new_cancel_token());
        if (audit && audit->npdm)
            return NpdmProbe{audit->npdm->program_id, profile, profile_text(profile)};
    }
    // Neither audit passed. A valid NPDM is not what failed: the audit's own
    // failure under its profile says what did.
    const std::optional<NpdmProfile> profile = npdm_profile_of(tree_folder);
    if (!profile)
        return std::nullopt;
    // Repeats the audit under the profile that fits, since the loop kept no errors. If it passes
    // this time, there is no failure to report and the result is empty.
    auto audit = audit_executable_tree(tree_folder, *profile, limits, new_cancel_token());
    if (audit)
        return std::nullopt;
    WriterError error = std::move(audit).error();
    // The label turns a message about a path inside the tree into one relative to the package; "."
    // and an empty label would add nothing useful.
    if (!label.empty() && label != ".")
        error.message = std::string(label) + "/" + error.message;
    return std::unexpected(RunError(std::move(error)));
}

std::string entry_folder(const std::string& package, const LayoutEntry& entry) {
    return entry.path == "." ? package : join_path(package, entry.path);
}

std::string entry_relative(const LayoutEntry& entry, const std::string& name) {
    return entry.path == "." ? name : entry.path + "/" + name;
}

RunResult<DerivedManifest> derive_manifest_text(const ManifestDerivationInput& input) {
    return Derivation(input).run();
}

}  // namespace ordwick
