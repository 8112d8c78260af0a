// Extracted dump import: classification, descriptors, Programs, the primary
// Program and the generated import manifest.
#include "import/dump_import.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "base/bytes.h"
#include "import/extracted_inventory.h"
#include "import/npdm_validate.h"
#include "native/content_meta.h"
#include "native/nacp.h"

namespace ordwick {

namespace {

// Turns an extracted dump with numbered Program folders into an import manifest and review text.
// Candidate folders are classified by path alone and grouped into packages; each package's CNMT is
// then checked against that classification, and each selected candidate's NPDM against the CNMT.
// From those facts one primary Program is chosen and the manifest text is written and parsed. The
// steps share one DumpState and must run in this order, because later ones look up candidates and
// packages with at() in tables that earlier ones filled. A failure at any step ends the import
// without a partial result.
constexpr uint64_t kTopByteMask = 0xFF00000000000000ull;
// The top byte of a title or Program ID tells the two platforms apart here, both when NPDM
// profiles are matched and when the dump's platform is chosen.
constexpr uint64_t kSwitch1Top = 0x0100000000000000ull;
constexpr uint64_t kSwitch2Top = 0x0400000000000000ull;
// Clears the top byte and the low 12 bits, leaving the part an application shares across
// platforms: 0x0100000000010800 becomes 0x0000000000010000, to which another top byte and index
// can be added.
constexpr uint64_t kApplicationBase = 0x00FFFFFFFFFFF000ull;
constexpr uint64_t kNacpSize = 0x4000;

std::unexpected<WriterError> invalid(std::string message) {
    return std::unexpected(invalid_input_error(std::move(message)));
}

std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> out;
    for (std::string_view part : split_fields(path, '/'))
        out.emplace_back(part);
    return out;
}

// The separator depends on what has been gathered so far, so empty leading components vanish
// instead of producing a leading slash.
std::string join_components(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty())
            out += '/';
        out += part;
    }
    return out;
}

// `name` below the folder `dir`, where "." is the dump root itself.
std::string below(const std::string& dir, std::string_view name) {
    if (dir == "." || dir.empty())
        return std::string(name);
    return dir + "/" + std::string(name);
}

// The source-relative form of a candidate or folder path ("" for the root).
std::string_view source_dir(const std::string& dir) {
    // The view borrows the characters of `dir`, so it must not outlive that string.
    return dir == "." ? std::string_view() : std::string_view(dir);
}

// A number below 16 in its canonical decimal form.
std::optional<uint8_t> canonical_index(std::string_view text) {
    // Only one spelling per number passes, so two different folder names cannot claim the same
    // index: "7" and "15" are accepted, "07", "16" and "" are not.
    if (text.empty() || text.size() > 2 || (text.size() == 2 && text[0] == '0'))
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value >= 16)
        return std::nullopt;
    return static_cast<uint8_t>(value);
}

// Exactly 16 characters read as a hexadecimal u64; "+" before 15 digits is tolerated.
std::optional<uint64_t> dump_addon_id(std::string_view text) {
    // Sixteen hexadecimal digits fill a u64 exactly, so the fixed length also keeps the shift
    // below from losing high bits.
    if (text.size() != 16)
        return std::nullopt;
    if (text.starts_with('+'))
        text.remove_prefix(1);
    uint64_t value = 0;
    for (char c : text) {
        const int digit = hex_digit_value(c);
        if (digit < 0)
            return std::nullopt;
        value = (value << 4) | static_cast<uint64_t>(digit);
    }
    return value;
}

ContentMetaType meta_type_of(SnapshotType type) {
    switch (type) {
        case SnapshotType::Update:
            return ContentMetaType::Patch;
        case SnapshotType::Dlc:
            return ContentMetaType::AddOnContent;
        // Base is the remaining case and maps to Application.
        default:
            return ContentMetaType::Application;
    }
}

const char* profile_word(NpdmProfile profile) {
    switch (profile) {
        case NpdmProfile::MetaAcid2048V1:
            return "meta-acid2048-v1";
        case NpdmProfile::MetaAcid3072V1:
            return "meta-acid3072-v1";
        default:
            return "none";
    }
}

// Joins the fields with tabs into one manifest record. The first field must not be empty, since a
// tab is added only once the line has text; later empty fields keep their tab.
std::string line_of(std::initializer_list<std::string_view> fields) {
    std::string line;
    for (std::string_view field : fields) {
        if (!line.empty())
            line += '\t';
        line += field;
    }
    return line + "\n";
}

// What a validated NPDM established about one candidate. A DLC candidate gets no such entry, and
// later steps rely on that absence.
struct ProgramFacts {
    uint64_t program_id = 0;
    NpdmProfile profile = NpdmProfile::Absent;
};

// The working tables of one import.
struct DumpState {
    // The limits and the cancel token are kept as references, so the caller's objects must live as
    // long as the state.
    DumpState(PinnedRoot pinned, const ImportLimits& import_limits, const CancelToken& token)
        : root(std::move(pinned)), limits(import_limits), cancel(token) {}

    PinnedRoot root;
    const ImportLimits& limits;
    const CancelToken& cancel;
    // Bytes of CNMT, NPDM and NACP files read so far. All of them draw on the one budget below, so
    // many small files are limited as well as one large file.
    uint64_t metadata_total = 0;
    uint64_t metadata_budget = 0;
    // Package folder to its candidates in walk order. updates/5/program/0 and updates/5/program/1
    // both belong to updates/5 and share its one descriptor.
    std::map<std::string, std::vector<std::string>> packages;
    // Keyed by candidate, whereas `descriptors` is keyed by package; going from a candidate to its
    // CNMT takes a lookup here for package_dir first.
    std::map<std::string, DumpPath> paths;
    std::map<std::string, ContentMeta> descriptors;
    std::map<std::string, ProgramFacts> programs;
    // Program ID, snapshot type and CNMT version to the candidate that owns them. It rejects
    // duplicates and later finds the base of an update.
    std::map<std::tuple<uint64_t, SnapshotType, uint32_t>, std::string> seen;
    // The candidates that become snapshots, in walk order. The first one sets the application that
    // the others must match.
    std::vector<std::string> selected;
    // Candidate to its manifest key, "dump-0" for the first selected, "dump-1" for the next.
    std::map<std::string, std::string> keys;
    uint64_t application_id = 0;
    std::string review_notes;  // review lines on NACP texts left out of the manifest
};

Result<Bytes> read_metadata(DumpState& state, std::string_view path) {
    return reread_extracted_metadata(state.root, path, state.metadata_total, state.metadata_budget);
}

Result<std::vector<std::string>> names_in(const DumpState& state, const std::string& dir) {
    std::vector<std::string> names =
        OW_TRY(list_source_names(state.root, source_dir(dir), state.limits.max_nodes));
    // Sorting makes the record order in the manifest independent of the order in which the file
    // system lists a folder.
    std::sort(names.begin(), names.end());
    return names;
}

bool holds(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The one CNMT descriptor of a package, from its candidates and its "meta" folder.
Result<Bytes> package_descriptor(DumpState& state, const std::string& package,
                                 const std::vector<std::string>& candidates) {
    std::set<std::string> members(candidates.begin(), candidates.end());
    // A set holds each folder once, so a "meta" folder that is also a candidate is not scanned
    // twice.
    members.insert(below(package, "meta"));
    std::optional<Bytes> descriptor;
    for (const std::string& member : members) {
        // The "meta" folder may be absent, so its parent's listing is consulted before it is
        // scanned. Five is the length of "/meta": updates/5/meta gives updates/5, while a plain
        // "meta" has the dump root as parent.
        const std::string parent =
            member.ends_with("/meta") ? member.substr(0, member.size() - 5) : std::string(".");
        if (!holds(OW_TRY(names_in(state, parent)), "meta"))
            continue;
        const std::vector<SourceEntry> entries =
            OW_TRY(scan_source_tree(state.root, source_dir(member), state.limits.max_nodes));
        for (const SourceEntry& entry : entries) {
            if (entry.is_dir || !entry.name.ends_with(".cnmt"))
                continue;
            Bytes bytes = OW_TRY(read_metadata(state, below(member, entry.name)));
            // Repeated copies of the descriptor are accepted when they are byte for byte equal.
            // Any difference fails the import, because nothing here could decide which copy
            // describes the package.
            if (!descriptor)
                descriptor = std::move(bytes);
            else if (bytes != *descriptor)
                return invalid("conflicting CNMT descriptors in one extracted package");
        }
    }
    if (!descriptor)
        return invalid(package + ": separate Program layout requires a shared CNMT descriptor");
    return std::move(*descriptor);
}

Status read_descriptor(DumpState& state, const std::string& package,
                       const std::vector<std::string>& candidates) {
    OW_TRY(check_import_cancelled(state.cancel));
    const Bytes bytes = OW_TRY(package_descriptor(state, package, candidates));
    auto parsed = parse_cnmt(bytes);
    if (!parsed)
        return invalid(package + ": " + parsed.error().display());
    const ContentMeta& meta = *parsed;
    // Any member would do: candidates of one package differ only in their program/N ending, so
    // type, version and add-on ID are the same for all of them.
    const DumpPath& path = state.paths.at(candidates.front());
    // A base folder carries no version in its path, so its CNMT version is taken as it is. Updates
    // and DLC must match, and a DLC folder without a version component counts as version 0.
    const bool versioned = path.snapshot_type != SnapshotType::Base;
    if (meta.meta_type != meta_type_of(path.snapshot_type) ||
        (versioned && meta.version != path.numeric_version) ||
        (path.addon_id && *path.addon_id != meta.title_id)) {
        return invalid(package + ": directory role/version/ID conflicts with CNMT");
    }
    if (path.snapshot_type == SnapshotType::Dlc &&
        !addon_belongs_to_application(meta.title_id, meta.application_id)) {
        return invalid("CNMT add-on ID does not belong to its application");
    }
    // Only the values 0 and 1 are accepted. Anything else is reported as an unsupported profile
    // rather than as invalid input.
    if (meta.platform_byte > 1)
        return std::unexpected(
            unsupported_import_profile("unknown extracted CNMT platform marker"));
    // A patch ID is the application ID with 0x800 set, under either platform's top byte. For
    // application 0x0100000000010000 both 0x0100000000010800 and 0x0400000000010800 are accepted.
    if (meta.meta_type == ContentMetaType::Patch) {
        const uint64_t app = meta.application_id;
        if (meta.title_id != (app | 0x800) &&
            meta.title_id != ((app & kApplicationBase) | kSwitch2Top | 0x800)) {
            return invalid("CNMT patch title does not match its application");
        }
    }
    // `meta` refers into `parsed`, so this move has to stay after the last check that reads it.
    state.descriptors.emplace(package, std::move(*parsed));
    return {};
}

// Accepts a Program whose ID, index and NPDM profile fit the application together. With
// application 0x0100000000010000 and index 1, 0x0100000000010001 needs the 2048 profile, while
// 0x0400000000010001 needs the 3072 profile: the Switch 2 Program of a Switch 1 application. An
// application with the Switch 2 top byte takes only the 3072 profile.
bool program_accepted(uint64_t p, uint64_t a, uint8_t index, NpdmProfile profile) {
    // The low 12 bits must be clear, or OR-ing in the index could merge with bits already set and
    // different indexes could give one ID.
    if ((a & 0xFFF) != 0)
        return false;
    const uint64_t top = a & kTopByteMask;
    if (p == (a | index) && top == kSwitch1Top && profile == NpdmProfile::MetaAcid2048V1)
        return true;
    if (p == (a | index) && top == kSwitch2Top && profile == NpdmProfile::MetaAcid3072V1)
        return true;
    return top == kSwitch1Top && p == ((a & kApplicationBase) | kSwitch2Top | index) &&
           profile == NpdmProfile::MetaAcid3072V1;
}

// Needs the package descriptor and must run over `selected` in order, since the first candidate
// sets application_id and each later one is compared with it.
Status read_program(DumpState& state, const std::string& candidate) {
    OW_TRY(check_import_cancelled(state.cancel));
    const DumpPath& path = state.paths.at(candidate);
    const ContentMeta& meta = state.descriptors.at(path.package_dir);
    if (state.selected.front() != candidate && meta.application_id != state.application_id)
        return invalid("extracted packages belong to different applications");
    state.application_id = meta.application_id;
    // A DLC is data only: it has no NPDM to read, and an exefs folder in it is refused. Returning
    // here leaves it out of `programs`, so it can never become the primary Program.
    if (path.snapshot_type == SnapshotType::Dlc) {
        if (holds(OW_TRY(names_in(state, candidate)), "exefs"))
            return std::unexpected(unsupported_import_profile("executable extracted DLC"));
        return {};
    }
    const Bytes npdm = OW_TRY(read_metadata(state, below(candidate, "exefs/main.npdm")));
    std::optional<NpdmFacts> facts;
    // The NPDM does not come with a known profile, so each is tried in turn and the first that
    // validates is recorded.
    for (NpdmProfile profile : {NpdmProfile::MetaAcid2048V1, NpdmProfile::MetaAcid3072V1}) {
        if (auto valid = validate_npdm(npdm, profile)) {
            facts = *valid;
            facts->profile = profile;
            break;
        }
    }
    if (!facts)
        return invalid("invalid extracted Program NPDM");
    const uint64_t p = facts->program_id;
    // The folder number is authoritative under program/N. Other layouts have no number, so the low
    // four bits of the Program ID serve: 0x0100000000010002 gives index 2.
    const uint8_t index = path.program_subtree ? path.program_index : static_cast<uint8_t>(p & 0xF);
    // The CNMT must itself list a Program content with this index; a fitting ID alone is not
    // enough.
    const bool listed = std::any_of(meta.contents.begin(), meta.contents.end(), [&](const auto& c) {
        return c.content_type == ContentType::Program && c.id_offset == index;
    });
    if (!program_accepted(p, meta.application_id, index, facts->profile) || !listed)
        return invalid(candidate + ": NPDM Program " + hex_u64(p) +
                       " conflicts with CNMT application/index");
    // Type and version are part of the key because a base and its update normally carry the same
    // Program ID. Only a second candidate with all three equal is a duplicate.
    if (!state.seen.emplace(std::tuple{p, path.snapshot_type, meta.version}, candidate).second)
        return invalid("duplicate extracted Program/type/version");
    state.programs.emplace(candidate, ProgramFacts{p, facts->profile});
    return {};
}

// Picks the main Program by falling through rules from strongest to weakest: a Switch 2 Program
// backed by a matching add-on, the Switch 2 form of the application ID, a sole Switch 2 Program,
// then the application ID itself. An unresolved choice is an error, never a guess.
Result<uint64_t> primary_program(const DumpState& state) {
    if (state.programs.empty())
        return invalid("DLC alone cannot establish an executable dump");
    const uint64_t a = state.application_id;
    // Switch 2 Program IDs. Being a set, it counts a Program found in both base and update once,
    // which the size tests below depend on.
    std::set<uint64_t> s;
    for (const auto& [candidate, program] : state.programs) {
        if ((program.program_id & kTopByteMask) == kSwitch2Top)
            s.insert(program.program_id);
    }
    std::set<uint64_t> t;
    for (uint64_t p : s) {
        // The add-on ID that marks `p` as the upgrade Program. For application 0x0100000000010000
        // and Program 0x0400000000010001 it is 0x0100000000011001.
        const uint64_t addon = a + 0x1000 + (p & 0xFFF);
        for (const auto& [package, meta] : state.descriptors) {
            if (meta.meta_type == ContentMetaType::AddOnContent && meta.title_id == addon)
                t.insert(p);
        }
    }
    // Two Programs each backed by their own add-on leave no rule to prefer one, so this stops
    // before the weaker rules could hide the conflict.
    if (t.size() > 1)
        return invalid("ambiguous extracted upgrade Programs");
    if (t.size() == 1)
        return *t.begin();
    const uint64_t upgrade = (a & kApplicationBase) | kSwitch2Top;
    if (s.contains(upgrade))
        return upgrade;
    if (s.size() == 1)
        return *s.begin();
    // The plain application ID is considered only when there is no Switch 2 Program at all.
    // Several unresolved Switch 2 Programs fall to the error even if this ID is present.
    if (s.empty()) {
        for (const auto& [candidate, program] : state.programs) {
            if (program.program_id == a)
                return a;
        }
    }
    return invalid("no unambiguous primary extracted Program");
}

// The control records of a base or update: NACP, title, publisher, display
// version and icons.
Status control_records(DumpState& state, const std::string& candidate, const std::string& key,
                       const std::vector<std::string>& names, std::string& records) {
    // Control files may lie in a "control" folder or directly in the candidate. The choice also
    // decides where icons are looked for.
    const std::string control = holds(names, "control") ? below(candidate, "control") : candidate;
    const std::vector<std::string> control_names = OW_TRY(names_in(state, control));
    // A missing NACP is not an error: the snapshot simply gets no control records, icons included.
    if (!holds(control_names, "control.nacp"))
        return {};
    const std::string nacp_path = below(control, "control.nacp");
    const Bytes nacp = OW_TRY(read_metadata(state, nacp_path));
    if (nacp.size() != kNacpSize)
        return invalid("extracted NACP has invalid size");
    records += line_of({"nacp", key, nacp_path});
    const NacpInfo info = read_nacp(nacp);
    // A text read from the package becomes a record only when the manifest can
    // hold it as one field; a line feed or tab in it would change the records.
    auto presentation = [&](std::string_view field, const std::optional<std::string>& text) {
        if (!text || text->empty())
            return;
        if (is_valid_presentation(*text)) {
            records += line_of({std::string(field), key, *text});
            return;
        }
        state.review_notes += "LEFT OUT: " + std::string(field) + " of " + key + " from " +
                              nacp_path +
                              ": it holds a control character or exceeds 4096 bytes, which a "
                              "manifest text cannot hold.\n";
    };
    // Only the first title entry is used, so name and publisher come from the same language.
    if (!info.titles.empty()) {
        presentation("title", info.titles.front().name);
        presentation("publisher", info.titles.front().publisher);
    }
    presentation("display-version", info.display_version);
    for (const NacpLanguage& language : nacp_languages) {
        const std::string icon = "icon_" + std::string(language.name) + ".dat";
        // Icons are looked up by the known language names, so other icon files in the folder
        // produce no record.
        if (holds(control_names, icon))
            records += line_of({"icon", key, language.name, below(control, icon)});
    }
    return {};
}

// The key of the selected candidate that a DLC requiring version `version` depends on.
Result<std::string> required_application(const DumpState& state, uint64_t primary,
                                         uint32_t version) {
    // The lowest version that still satisfies the requirement. If 2 is required and 1, 3 and 5 are
    // selected, the candidate with 3 is returned; on a tie the earlier candidate stays.
    std::optional<std::pair<uint32_t, std::string>> best;
    for (const std::string& candidate : state.selected) {
        // DLC candidates have no entry in `programs` and auxiliary Programs have another ID, so
        // only bases and updates of the primary Program can satisfy the requirement.
        auto program = state.programs.find(candidate);
        if (program == state.programs.end() || program->second.program_id != primary)
            continue;
        const uint32_t have = state.descriptors.at(state.paths.at(candidate).package_dir).version;
        if (have >= version && (!best || have < best->first))
            best = std::pair{have, state.keys.at(candidate)};
    }
    if (!best)
        return invalid("DLC requires an absent application version");
    return best->second;
}

Result<std::string> manifest_text(DumpState& state, uint64_t primary, const char* platform) {
    // Snapshot lines and the records that refer to them are gathered apart and joined at the end,
    // so every snapshot line precedes records naming its key, even a dependency on a later
    // candidate.
    std::string snapshots = "TQIMPORT\t1\n";
    std::string records;
    for (const std::string& candidate : state.selected) {
        OW_TRY(check_import_cancelled(state.cancel));
        const std::string& key = state.keys.at(candidate);
        const DumpPath& path = state.paths.at(candidate);
        const ContentMeta& meta = state.descriptors.at(path.package_dir);
        const auto program = state.programs.find(candidate);
        const bool has_program = program != state.programs.end();
        const char* role = !has_program                            ? "none"
                           : program->second.program_id == primary ? "primary"
                                                                   : "auxiliary";
        // Set only when a selected base has the same Program ID and a version not above the
        // update's. It decides both the type word and the required-base record, so the two cannot
        // disagree.
        std::optional<std::string> base_key;
        if (path.snapshot_type == SnapshotType::Update && has_program) {
            std::optional<uint32_t> lowest;
            for (const auto& [seen, owner] : state.seen) {
                const auto& [id, type, version] = seen;
                if (id == program->second.program_id && type == SnapshotType::Base &&
                    version <= meta.version && (!lowest || version < *lowest)) {
                    lowest = version;
                    base_key = state.keys.at(owner);
                }
            }
        }
        const char* type = path.snapshot_type == SnapshotType::Base  ? "base"
                           : path.snapshot_type == SnapshotType::Dlc ? "dlc"
                           : base_key                                ? "update"
                                                                     : "standalone-update";
        // `platform` and the application ID are the same on every snapshot line. A DLC gets "-" as
        // its Program ID, the role "none" and the profile "none".
        snapshots +=
            line_of({"snapshot", key, candidate, platform, hex_u64(state.application_id),
                     has_program ? hex_u64(program->second.program_id) : "-", role, type,
                     std::to_string(meta.version), "complete", "materialized-v1",
                     profile_word(has_program ? program->second.profile : NpdmProfile::Absent)});
        if (base_key)
            records += line_of({"dependency", key, "required-base", *base_key});
        if (path.snapshot_type == SnapshotType::Dlc) {
            records += line_of({"addon", key, hex_u64(meta.title_id)});
            // An absent or zero requirement adds no dependency, so such a DLC is accepted whatever
            // application versions are selected.
            if (meta.required_application_version && *meta.required_application_version != 0) {
                const std::string target = OW_TRY(
                    required_application(state, primary, *meta.required_application_version));
                records += line_of({"dependency", key, "requires", target});
            }
        }
        const std::vector<std::string> names = OW_TRY(names_in(state, candidate));
        for (const std::string& name : names) {
            if (name == "control" || name == "logo" || name == "legal" || name == "meta")
                records += line_of({"data-view", key, name});
        }
        if (path.snapshot_type == SnapshotType::Base || path.snapshot_type == SnapshotType::Update)
            OW_TRY(control_records(state, candidate, key, names, records));
    }
    return snapshots + records;
}

// True for a candidate of the separate Program layout: one whose folder lies
// directly below a "program" folder (program/N). A tree folder that is itself
// named "program", or lies deeper below one, leaves the dump to the other
// layouts.
bool in_program_folder(const std::string& candidate) {
    // "program/0" and "updates/5/program/0" qualify; "program" alone has no parent component and
    // "program/0/romfs" has the wrong one.
    const std::vector<std::string> parts = split_path(candidate);
    return parts.size() >= 2 && parts[parts.size() - 2] == "program";
}

}  // namespace

Result<std::vector<std::string>> prescan_dump(const std::string& root, const ImportLimits& limits) {
    // Limits are checked before the root is opened or walked.
    OW_TRY(validate_import_limits(limits));
    const PinnedRoot pinned = OW_TRY(pin_source_root(root));
    uint64_t nodes = 0;
    std::vector<std::string> candidates;
    OW_TRY(discover_content(pinned, "", 0, limits, nodes, candidates));
    return candidates;
}

// Works on the path text alone. A trailing program/N is removed first, so every layout below is
// recognized with or without it: "updates/5/program/1" becomes update version 5, package
// "updates/5", index 1.
Result<DumpPath> parse_dump_path(std::string_view candidate) {
    std::vector<std::string> parts = split_path(candidate);
    DumpPath path;
    if (parts.size() >= 2 && parts[parts.size() - 2] == "program") {
        const auto index = canonical_index(parts.back());
        if (!index)
            return invalid("invalid extracted Program index");
        parts.resize(parts.size() - 2);
        path.program_subtree = true;
        path.program_index = *index;
    }
    // Taken before the "base" component is dropped below, because the package must keep its real
    // folder: dlc/ID/base is classified like dlc/ID, but its files are still found under
    // dlc/ID/base.
    path.package_dir = parts.empty() ? std::string(".") : join_components(parts);
    if (!parts.empty() && parts.front() == "dlc" && parts.back() == "base")
        parts.pop_back();
    // An empty path here means program/N lay directly below the dump root, which makes the root
    // the base package.
    const bool base =
        parts.empty() || (parts.size() == 1 && (parts[0] == "base" || parts[0] == "."));
    if (base)
        return path;
    if (parts.size() == 2 && parts[0] == "updates") {
        const auto version = parse_numeric_version(parts[1]);
        if (!version)
            return invalid("invalid dump update version");
        path.snapshot_type = SnapshotType::Update;
        path.numeric_version = *version;
        return path;
    }
    if ((parts.size() == 2 || parts.size() == 3) && parts[0] == "dlc") {
        if (parts.size() == 3) {
            const auto version = parse_numeric_version(parts[2]);
            if (!version)
                return invalid("invalid dump DLC version");
            path.numeric_version = *version;
        }
        const auto id = dump_addon_id(parts[1]);
        if (!id)
            return invalid("invalid dump add-on ID");
        path.snapshot_type = SnapshotType::Dlc;
        path.addon_id = *id;
        return path;
    }
    return invalid("unrecognized extracted layout " + std::string(candidate) +
                   "; explicit manifest required");
}

Result<Bytes> reread_extracted_metadata(const PinnedRoot& root, std::string_view path,
                                        uint64_t& total, uint64_t budget) {
    File file = OW_TRY(open_pinned_relative(root, path));
    auto info = file.info();
    if (!info)
        return std::unexpected(io_error(info.error()));
    // Guards the unsigned subtraction: a total already past the budget leaves no room instead of
    // wrapping to a huge value.
    const uint64_t room = budget > total ? budget - total : 0;
    // Only a regular file is metadata; a directory, link or device is refused
    // before anything is read.
    if (info->size > kMaxDumpMetadataFile || !info->is_regular || info->is_reparse_point ||
        info->size > room) {
        return std::unexpected(resource_limit_error("extracted metadata budget exceeded"));
    }
    // The size has been bounded above, so this allocation is small. The extra byte exposes growth:
    // for a file reported as 100 bytes, filling 101 means it grew and stopping at 99 means it
    // shrank, and both fail below.
    Bytes bytes(static_cast<size_t>(info->size) + 1);
    size_t filled = 0;
    // A read may return fewer bytes than asked for, so it is repeated until the buffer is full or
    // the file ends.
    while (filled < bytes.size()) {
        auto got = file.read(MutableByteSpan(bytes).subspan(filled));
        if (!got)
            return std::unexpected(io_error(got.error()));
        if (*got == 0)
            break;
        filled += *got;
    }
    file.close();
    if (filled != info->size)
        return invalid("extracted metadata changed while reading");
    bytes.resize(filled);
    // Charged only after a complete read, so a failed one leaves the running total as it was.
    total += info->size;
    return bytes;
}

Result<std::optional<DumpImport>> import_extracted_dump(const std::string& root,
                                                        const std::vector<std::string>& tree_roots,
                                                        const ImportLimits& limits,
                                                        const CancelToken& cancel) {
    const std::vector<std::string> candidates = OW_TRY(prescan_dump(root, limits));
    // An empty optional is a success that tells the caller this layout does not apply; errors are
    // kept for dumps that do have program/N folders.
    if (std::none_of(candidates.begin(), candidates.end(), in_program_folder))
        return std::optional<DumpImport>();

    DumpState state(OW_TRY(pin_source_root(root)), limits, cancel);
    // Metadata may use a quarter of the inventory byte limit, on top of the limit for each single
    // file.
    state.metadata_budget = limits.inventory_bytes / 4;
    const std::set<std::string> selected_roots(tree_roots.begin(), tree_roots.end());
    for (const std::string& candidate : candidates) {
        // An unrecognized folder is fatal when everything is imported or when it was chosen
        // explicitly. With a selection that leaves it out, it is skipped.
        auto path = parse_dump_path(candidate);
        if (!path) {
            if (selected_roots.empty() || selected_roots.contains(candidate))
                return std::unexpected(path.error());
            continue;
        }
        state.packages[path->package_dir].push_back(candidate);
        state.paths.emplace(candidate, std::move(*path));
    }
    // A requested root that is not a classified candidate is an error, so a mistyped path cannot
    // silently narrow the import.
    for (const std::string& selected : selected_roots) {
        if (!state.paths.contains(selected))
            return invalid("selected extracted tree is absent");
    }
    // A package stays when at least one of its candidates is selected. Dropping the others first
    // keeps their descriptors from being read, so a conflict there cannot fail the import.
    if (!selected_roots.empty()) {
        std::erase_if(state.packages, [&](const auto& package) {
            return std::none_of(package.second.begin(), package.second.end(),
                                [&](const std::string& c) { return selected_roots.contains(c); });
        });
    }
    for (const auto& [package, members] : state.packages)
        OW_TRY(read_descriptor(state, package, members));

    for (const std::string& candidate : candidates) {
        if (state.paths.contains(candidate) &&
            (selected_roots.empty() || selected_roots.contains(candidate))) {
            // The key takes the current size before the candidate is appended, so its number
            // equals the candidate's position in `selected`.
            state.keys.emplace(candidate, "dump-" + std::to_string(state.selected.size()));
            state.selected.push_back(candidate);
        }
    }
    for (const std::string& candidate : state.selected)
        OW_TRY(read_program(state, candidate));
    if (state.selected.empty())
        return invalid("no selected extracted packages");

    const uint64_t primary = OW_TRY(primary_program(state));
    // One Switch 2 Program makes the whole dump "switch2", even when Switch 1 Programs lie beside
    // it.
    bool switch2 = false;
    for (const auto& [candidate, program] : state.programs)
        switch2 = switch2 || (program.program_id & kTopByteMask) == kSwitch2Top;
    const std::string text = OW_TRY(manifest_text(state, primary, switch2 ? "switch2" : "switch1"));
    DumpImport result;
    // The generated text goes through the manifest parser like any other, so the parser's rules
    // and the import limits apply to it too.
    result.manifest = OW_TRY(parse_import_manifest_text(text, limits));
    result.review = std::string(kDumpReview) + state.review_notes;
    return std::optional<DumpImport>(std::move(result));
}

}  // namespace ordwick
