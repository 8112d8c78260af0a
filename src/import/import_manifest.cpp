// The import manifest reader: bounded reading, record-by-record parsing of the
// "TQIMPORT\t1" text and the checks across declarations.
#include "import/import_manifest.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/checksum.h"
#include "base/text_lines.h"
#include "base/utf8.h"

namespace ordwick {

namespace {

constexpr std::string_view kMagicLine = "TQIMPORT\t1";
constexpr size_t kMaxRecordBytes = 16'384;
constexpr size_t kMaxPresentationBytes = 4096;
// Bytes charged per snapshot line when parse_held_text estimates the memory the parsed form will
// need.
constexpr uint64_t kDeclarationEstimate = 4096;
constexpr size_t kReadChunk = 64 * 1024;

// Returns std::unexpected rather than a Status, so the same helper serves functions that return a
// Status and those that return a Result.
std::unexpected<WriterError> invalid(std::string message) {
    return std::unexpected(invalid_input_error(std::move(message)));
}
std::unexpected<WriterError> unsupported(std::string_view reason) {
    return std::unexpected(unsupported_import_profile(reason));
}

// The ASCII ranges are spelled out so that the locale cannot change which keys are accepted. Tabs
// and spaces are refused, so a key fits in one field.
bool is_valid_key(std::string_view key) {
    if (key.empty() || key.size() > 64)
        return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

// The number N of a view name "programN", N from 1 to 15 as it prints.
std::optional<uint64_t> program_view_number(std::string_view name) {
    if (!name.starts_with("program"))
        return std::nullopt;
    std::string_view digits = name.substr(7);
    // Comparing with the printed number refuses other spellings: "program1" and "program15" match,
    // "program01", "program0" and "program16" do not.
    for (uint64_t n = 1; n <= 15; ++n) {
        if (digits == std::to_string(n))
            return n;
    }
    return std::nullopt;
}

std::optional<Platform> parse_platform(std::string_view text) {
    if (text == "switch1")
        return Platform::Switch1;
    if (text == "switch2")
        return Platform::Switch2;
    return std::nullopt;
}

std::optional<SnapshotType> parse_snapshot_type(std::string_view text) {
    if (text == "base")
        return SnapshotType::Base;
    if (text == "update")
        return SnapshotType::Update;
    if (text == "dlc")
        return SnapshotType::Dlc;
    if (text == "standalone-update")
        return SnapshotType::StandaloneUpdate;
    return std::nullopt;
}

std::optional<NpdmProfile> parse_npdm_profile(std::string_view text) {
    if (text == "none")
        return NpdmProfile::Absent;
    if (text == "meta-acid2048-v1")
        return NpdmProfile::MetaAcid2048V1;
    if (text == "meta-acid3072-v1")
        return NpdmProfile::MetaAcid3072V1;
    return std::nullopt;
}

bool is_nacp_language(std::string_view name) {
    return std::any_of(nacp_languages.begin(), nacp_languages.end(),
                       [&](const NacpLanguage& language) { return language.name == name; });
}

using Fields = std::vector<std::string_view>;

// Collects declarations line by line, then checks them against each other. Call parse_lines once
// and, if it succeeds, take. The limits are held by reference and must outlive the parser.
class ManifestParser {
  public:
    explicit ManifestParser(const ImportLimits& limits) : limits_(limits) {}

    // A snapshot must be declared before the records that name it, but dependencies, composition
    // bases and program views may point to later snapshots, because those links are checked after
    // the last line.
    Status parse_lines(std::string_view text) {
        std::vector<std::string_view> lines = split_lines(text);
        if (lines.empty() || lines.front() != kMagicLine)
            return unsupported("expected TQIMPORT version 1");
        for (size_t i = 1; i < lines.size(); ++i) {
            std::string_view line = lines[i];
            if (line.empty() || line.size() > kMaxRecordBytes)
                return invalid("empty/oversized manifest record");
            Fields fields = split_fields(line, '\t');
            // A "snapshot" line without exactly 12 fields is not handled here. It goes on as an
            // ordinary record and fails there, either on its unknown key or as an unknown record.
            if (fields[0] == "snapshot" && fields.size() == 12) {
                OW_TRY(parse_snapshot(fields));
                continue;
            }
            if (fields.size() < 2)
                return invalid("missing record scope");
            // The second field of an ordinary record is the key of the snapshot it adds to, so
            // records of different snapshots may be interleaved.
            auto found = manifest_.index.find(std::string(fields[1]));
            if (found == manifest_.index.end())
                return invalid("record precedes its snapshot declaration");
            OW_TRY(parse_record(manifest_.declarations[found->second], fields));
        }
        if (manifest_.declarations.empty())
            return invalid("manifest has no snapshots");
        // Several snapshots can share a Program ID, such as a base and its update, so the lookup
        // maps one ID to many positions. It must be filled before check_declaration runs, which
        // searches it for child views.
        for (size_t i = 0; i < manifest_.declarations.size(); ++i) {
            if (manifest_.declarations[i].program_id)
                by_program_id_.emplace(*manifest_.declarations[i].program_id, i);
        }
        for (const SnapshotDeclaration& declaration : manifest_.declarations)
            OW_TRY(check_declaration(declaration));
        return {};
    }

    // Moves the result out, so the parser must not be used afterwards.
    ImportManifest take() { return std::move(manifest_); }

  private:
    // Builds the declaration in a local and stores it as the last step, so a record that fails
    // halfway leaves no partial entry behind.
    Status parse_snapshot(const Fields& f) {
        if (manifest_.declarations.size() >= limits_.max_snapshots)
            return std::unexpected(resource_limit_error("too many declared snapshots"));
        SnapshotDeclaration d;
        if (!is_valid_key(f[1]))
            return invalid("invalid snapshot key");
        d.key = std::string(f[1]);
        if (manifest_.index.contains(d.key))
            return invalid("duplicate snapshot key");
        // "." stands for the import root itself. It has to skip the path check, which refuses "."
        // as a component.
        if (f[2] != ".")
            OW_TRY(validate_portable_path(f[2], limits_));
        d.root = std::string(f[2]);
        auto platform = parse_platform(f[3]);
        if (!platform)
            return unsupported("explicit platform required");
        d.platform = *platform;
        d.application_id = OW_TRY(parse_title_id(f[4]));
        if (d.application_id == 0)
            return invalid("application ID must be nonzero hex16");
        // "-" leaves the Program ID unset, which is distinct from zero: a written ID of zero is an
        // error.
        if (f[5] != "-") {
            uint64_t program_id = OW_TRY(parse_title_id(f[5]));
            if (program_id == 0)
                return invalid("Program ID must be nonzero hex16");
            d.program_id = program_id;
        }
        // "none" is accepted only when the Program ID field is "-". A declared ID therefore always
        // comes with a primary or auxiliary role.
        if (f[6] == "primary")
            d.program_kind = ProgramKind::Primary;
        else if (f[6] == "auxiliary")
            d.program_kind = ProgramKind::Auxiliary;
        else if (f[6] == "none" && f[5] == "-")
            d.program_kind = ProgramKind::Unknown;
        else
            return invalid("invalid Program role");
        auto type = parse_snapshot_type(f[7]);
        if (!type)
            return unsupported("unknown snapshot type");
        d.snapshot_type = *type;
        auto version = parse_numeric_version(f[8]);
        if (!version)
            return invalid("invalid opaque numeric version");
        d.numeric_version = *version;
        if (f[9] == "complete")
            d.complete = true;
        else if (f[9] == "partial")
            d.complete = false;
        else
            return invalid("explicit completeness required");
        if (f[10] != "materialized-v1")
            return unsupported("unknown extracted layout contract");
        auto profile = parse_npdm_profile(f[11]);
        if (!profile)
            return unsupported("unknown NPDM profile");
        d.npdm_profile = *profile;
        // The size before the push is the position the new entry will get, and d.key must be
        // copied before d is moved. Swapping these two lines would index an empty or moved-from
        // key one place too far.
        manifest_.index.emplace(d.key, manifest_.declarations.size());
        manifest_.declarations.push_back(std::move(d));
        return {};
    }

    // Keyword and field count are matched together, so a known keyword with the wrong number of
    // fields ends as an unknown record. Values are parsed before the duplicate test, so a
    // malformed repeat reports its format error.
    Status parse_record(SnapshotDeclaration& d, const Fields& f) {
        std::string_view keyword = f[0];
        auto unknown = [] { return unsupported("unknown declaration record"); };
        if (keyword == "build" && f.size() == 3) {
            Digest build_id = OW_TRY(parse_build_id(f[2]));
            if (d.build_id)
                return invalid("duplicate Build ID declaration");
            d.build_id = build_id;
        } else if (keyword == "content" && f.size() == 3) {
            auto content_id = OW_TRY(parse_hex_identity(f[2]));
            if (d.content_id)
                return invalid("duplicate Content ID declaration");
            d.content_id = content_id;
        } else if (keyword == "addon" && f.size() == 3) {
            uint64_t addon = OW_TRY(parse_title_id(f[2]));
            if (d.addon_title_id)
                return invalid("invalid or duplicate add-on title ID");
            d.addon_title_id = addon;
        } else if (keyword == "dependency" && f.size() == 4) {
            DependencyKind kind;
            if (f[2] == "required-base")
                kind = DependencyKind::RequiredBase;
            else if (f[2] == "requires")
                kind = DependencyKind::Requires;
            else
                return unsupported("dependency kind");
            // Targets are remembered per declaration so that many records stay cheap.
            auto& targets = dependency_targets_[manifest_.index.at(d.key)];
            // Only the target is remembered, not the kind: naming the same snapshot once as
            // "required-base" and once as "requires" is a duplicate. Whether the target exists is
            // left to check_declaration.
            if (!targets.emplace(f[3]).second)
                return invalid("duplicate dependency");
            d.dependencies.emplace_back(kind, std::string(f[3]));
        } else if (keyword == "compose" && f.size() == 5) {
            if (f[2] != "replace-delete-v1")
                return unknown();
            Digest identity = OW_TRY(parse_build_id(f[4]));
            if (d.composition)
                return invalid("duplicate composition");
            // The fields are the base snapshot's key, the expected identity and a removal set that
            // starts empty and is filled by later "remove" records.
            d.composition = Composition{std::string(f[3]), identity, {}};
        } else if (keyword == "remove" && f.size() == 3) {
            OW_TRY(validate_portable_path(f[2], limits_));
            // The "compose" record must come earlier in the text, since the removals are stored
            // inside the composition.
            if (!d.composition)
                return invalid("remove without composition");
            if (!d.composition->remove.emplace(f[2]).second)
                return invalid("duplicate tombstone");
        } else if (keyword == "exclude" && f.size() == 3) {
            OW_TRY(validate_portable_path(f[2], limits_));
            std::string_view path = f[2];
            size_t slash = path.rfind('/');
            // The whole last component must match: ".listing" and "a/b/.listing" are accepted,
            // "a/x.listing" is not.
            std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
            if (last != ".listing")
                return unsupported("v1 artifact exclusions are exact .listing files only");
            if (!d.exclusions.emplace(path).second)
                return invalid("duplicate exclusion");
        } else if (keyword == "data-view" && f.size() == 3) {
            bool known = f[2] == "control" || f[2] == "logo" || f[2] == "legal" || f[2] == "meta";
            // The name is tested before the insertion, so an unknown view never enters the set. A
            // repeated name fails because emplace reports that nothing was added.
            if (!known || !d.data_views.emplace(f[2]).second)
                return invalid("invalid or duplicate ancillary data view");
        } else if (keyword == "program-view" && f.size() == 3) {
            if (!program_view_number(f[2]) || !d.program_views.emplace(f[2]).second)
                return invalid("invalid or duplicate child Program view");
        } else if ((keyword == "title" || keyword == "publisher" || keyword == "display-version") &&
                   f.size() == 3) {
            // The keyword is the map key, so a snapshot holds at most one title, one publisher and
            // one display version.
            if (!is_valid_presentation(f[2]) ||
                !d.presentation.emplace(std::string(keyword), std::string(f[2])).second)
                return invalid("invalid/duplicate presentation declaration");
        } else if (keyword == "nacp" && f.size() == 3) {
            OW_TRY(validate_portable_path(f[2], limits_));
            if (d.nacp)
                return invalid("duplicate NACP declaration");
            d.nacp = std::string(f[2]);
        } else if (keyword == "icon" && f.size() == 4) {
            OW_TRY(validate_portable_path(f[3], limits_));
            if (!is_nacp_language(f[2]))
                return unsupported("icon language is not a native NACP language");
            if (!d.icons.emplace(std::string(f[2]), std::string(f[3])).second)
                return invalid("duplicate icon language");
        } else {
            return unknown();
        }
        return {};
    }

    bool is_declared(const std::string& key) const { return manifest_.index.contains(key); }

    // Checks one declaration against the finished list. It relies on parse_lines having filled
    // both the key index and the Program ID lookup.
    Status check_declaration(const SnapshotDeclaration& d) const {
        for (const std::string& view : d.program_views) {
            // A match has the Program ID the view names, so only those are tried.
            size_t matches = 0;
            if (d.program_id) {
                // Replaces the lowest hexadecimal digit of the parent's ID with the view number:
                // an ID ending in 1000 with "program3" looks for one ending in 1003. The optional
                // can be dereferenced because parse_record stores only names that give a number.
                uint64_t wanted = (*d.program_id & ~uint64_t{0xF}) | *program_view_number(view);
                auto [first, last] = by_program_id_.equal_range(wanted);
                // Each true result adds one. An update's child may share its ID with the base's
                // child, so same_declaration has to tell them apart by root, version and type.
                for (auto it = first; it != last; ++it)
                    matches += same_declaration(d, view, manifest_.declarations[it->second]);
            }
            // Without a Program ID no search is made, the count stays at zero and any declared
            // view fails here. Two matches are refused as well, as the view would be ambiguous.
            if (d.program_kind == ProgramKind::Unknown || matches != 1)
                return invalid(
                    "child Program view needs exactly one matching auxiliary snapshot/version");
        }
        bool dlc = d.snapshot_type == SnapshotType::Dlc;
        // Two separate faults share this message: a DLC that names a NACP, and icons declared
        // without one.
        if ((d.nacp && dlc) || (!d.nacp && !d.icons.empty()))
            return invalid("control metadata needs an executable snapshot and an explicit NACP");
        if (!dlc && d.program_kind == ProgramKind::Unknown)
            return invalid("executable Program role must be explicitly declared");
        // Exactly one of the two must hold. Equality catches both errors: complete with a
        // composition, and partial without one.
        if (d.complete == d.composition.has_value())
            return invalid("partial source requires composition; complete source must not compose");
        if (d.addon_title_id &&
            (!dlc || d.content_id ||
             !addon_belongs_to_application(*d.addon_title_id, d.application_id)))
            return invalid(
                "an add-on title ID needs a DLC without Content ID, in its application's add-on "
                "range");
        // The Program ID may be left out if an NPDM profile is declared, but not both.
        if (!dlc && !d.program_id && d.npdm_profile == NpdmProfile::Absent)
            return invalid("Program ID requires a declaration or explicit NPDM profile");
        // The add-on ID was already checked above, so what remains is that a DLC has one of the
        // two identities and none of the fields that describe a Program.
        if (dlc && (d.program_id || !(d.content_id || d.addon_title_id) || !d.complete ||
                    d.npdm_profile != NpdmProfile::Absent ||
                    d.program_kind != ProgramKind::Unknown || d.build_id))
            return unsupported(
                "DLC must be complete, non-executable and have a Content ID or add-on title ID");
        // Keys are compared with the complete index, so forward references pass while a snapshot
        // that depends on itself fails. Longer cycles, such as A to B to A, are not detected here.
        bool bad_reference = std::any_of(
            d.dependencies.begin(), d.dependencies.end(),
            [&](const auto& dep) { return dep.second == d.key || !is_declared(dep.second); });
        if (d.composition) {
            const Composition& c = *d.composition;
            bad_reference = bad_reference || c.base == d.key || !is_declared(c.base) ||
                            c.exact_identity == Digest{};
        }
        if (bad_reference)
            return invalid("missing/self/zero dependency or composition base");
        return {};
    }

    // A reference, not a copy.
    const ImportLimits& limits_;
    ImportManifest manifest_;
    // Keyed by position in the declarations. It serves just to find duplicates while parsing and
    // is not part of the result.
    std::map<size_t, std::set<std::string, std::less<>>> dependency_targets_;
    // Program ID to position in the declarations; snapshots without an ID have no entry.
    std::multimap<uint64_t, size_t> by_program_id_;
};

// Reads until the source ends or `limit` bytes are held.
IoResult<std::string> read_bounded(ByteSource& reader, uint64_t limit) {
    std::string text;
    while (text.size() < limit) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(kReadChunk, limit - text.size()));
        size_t held = text.size();
        // The string grows to make room for a full chunk, then is cut back to what was really
        // read. Short reads are therefore fine, and a read of zero bytes marks the end.
        text.resize(held + want);
        auto got =
            reader.read(MutableByteSpan(reinterpret_cast<uint8_t*>(text.data()) + held, want));
        if (!got)
            return std::unexpected(got.error());
        text.resize(held + *got);
        if (*got == 0)
            break;
    }
    return text;
}

// A byte source over an open file, from its current position.
class FileSource final : public ByteSource {
  public:
    // Borrows the file without owning it, so the file must outlive this object.
    explicit FileSource(File& file) : file_(file) {}
    IoResult<size_t> read(MutableByteSpan buffer) override { return file_.read(buffer); }

  private:
    File& file_;
};

// Shared tail of both readers, which have already validated the limits and the size. The encoding
// is checked first because is_valid_presentation later decodes the text, and the memory estimate
// comes before the parser allocates anything.
Result<ImportManifest> parse_held_text(std::string text, const ImportLimits& limits) {
    if (!is_valid_utf8(text))
        return invalid("manifest is not UTF-8");
    uint64_t snapshot_lines = 0;
    // This quick count looks at the line start alone. Malformed snapshot lines are counted too,
    // which can only raise the estimate.
    for (std::string_view line : split_lines(text)) {
        if (line.starts_with("snapshot\t"))
            ++snapshot_lines;
    }
    // Both terms are small: the text is at most 16 MiB and has fewer lines than bytes.
    uint64_t estimate = 8 * uint64_t{text.size()} + kDeclarationEstimate * snapshot_lines;
    // With the default 64 MiB budget, 1 MiB of text and 1000 snapshots cost 8,388,608 + 4,096,000
    // = 12,484,608 bytes and pass.
    if (estimate > limits.inventory_bytes)
        return std::unexpected(resource_limit_error("manifest decoded metadata budget"));
    ManifestParser parser(limits);
    OW_TRY(parser.parse_lines(text));
    ImportManifest manifest = parser.take();
    // The hash must be taken before the text is moved into the manifest below.
    manifest.text_sha256 =
        sha256(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    manifest.text = std::move(text);
    return manifest;
}

}  // namespace

// The inverse of parse_platform; a word added to one has to be added to the other.
std::optional<std::string> platform_word(Platform platform) {
    if (platform == Platform::Switch1)
        return "switch1";
    if (platform == Platform::Switch2)
        return "switch2";
    return std::nullopt;
}

bool is_valid_presentation(std::string_view text) {
    if (text.empty() || text.size() > kMaxPresentationBytes)
        return false;
    for (size_t pos = 0; pos < text.size();) {
        // Tests decoded characters, not bytes: bytes 0x80 to 0x9F also occur inside ordinary
        // multi-byte characters and would be refused wrongly. The text is expected to be valid
        // UTF-8 already.
        auto [c, length] = decode_utf8_at(text, pos);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            return false;
        pos += length;
    }
    return true;
}

// A decimal number that fits in 32 bits; one leading "+" is tolerated.
std::optional<uint32_t> parse_numeric_version(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    // Tested after the sign is removed, so a lone "+" fails too. "++1" fails in the loop, and
    // leading zeros are accepted: "007" gives 7.
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checking after each digit keeps the value below 2^32, so the next step reaches at most
        // 42,949,672,959 and the 64-bit sum cannot wrap however long the text is. "4294967295"
        // passes, "4294967296" does not.
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

Result<ImportManifest> parse_import_manifest(ByteSource& reader, const ImportLimits& limits) {
    OW_TRY(validate_import_limits(limits));
    // The estimate charges eight bytes per byte of text, so a longer text could not fit the
    // inventory budget anyway. The defaults give min(1 MiB, 8 MiB) = 1 MiB.
    uint64_t capacity = std::min(limits.max_manifest_bytes, limits.inventory_bytes / 8);
    // Asks for one byte more than allowed. That extra byte distinguishes a text that is too long
    // from one that exactly fills the budget.
    auto text = read_bounded(reader, capacity + 1);
    if (!text)
        return std::unexpected(io_error(text.error()));
    if (text->size() > capacity)
        return std::unexpected(resource_limit_error("manifest exceeds byte budget"));
    return parse_held_text(std::move(*text), limits);
}

Result<ImportManifest> parse_import_manifest_text(std::string_view text,
                                                  const ImportLimits& limits) {
    OW_TRY(validate_import_limits(limits));
    uint64_t capacity = std::min(limits.max_manifest_bytes, limits.inventory_bytes / 8);
    // The view's size is known, so an oversized text is refused before it is copied.
    if (text.size() > capacity)
        return std::unexpected(resource_limit_error("manifest exceeds byte budget"));
    return parse_held_text(std::string(text), limits);
}

// Takes the file by value, and the source refers to that parameter, which lives until the parse is
// done.
Result<ImportManifest> parse_import_manifest_file(File file, const ImportLimits& limits) {
    FileSource source(file);
    return parse_import_manifest(source, limits);
}

// Purely a comparison of two declarations. An invalid view name or a missing Program ID on either
// side gives false, so it can also be called on unchecked input.
bool same_declaration(const SnapshotDeclaration& parent, std::string_view view_name,
                      const SnapshotDeclaration& candidate) {
    auto number = program_view_number(view_name);
    if (!number || !parent.program_id || !candidate.program_id)
        return false;
    // The child must sit directly below its parent in a folder named after the view: "game" gives
    // "game/program1", and the root "." gives just "program1".
    std::string root =
        parent.root == "." ? std::string(view_name) : parent.root + "/" + std::string(view_name);
    if (candidate.root != root || candidate.platform != parent.platform ||
        candidate.application_id != parent.application_id)
        return false;
    uint64_t expected_id = (*parent.program_id & ~uint64_t{0xF}) | *number;
    // If the parent's own ID already ends in the view number, the expected ID is the parent's, and
    // a snapshot cannot be its own child.
    if (*candidate.program_id != expected_id || expected_id == *parent.program_id)
        return false;
    // Two absent profiles are equal but still refused, because a child Program needs a declared
    // one.
    if (candidate.npdm_profile == NpdmProfile::Absent ||
        candidate.npdm_profile != parent.npdm_profile)
        return false;
    if (candidate.program_kind != ProgramKind::Auxiliary ||
        candidate.numeric_version != parent.numeric_version)
        return false;
    auto is_update = [](SnapshotType t) {
        return t == SnapshotType::Update || t == SnapshotType::StandaloneUpdate;
    };
    // A base pairs with a base. The two update types are interchangeable, so an update may have a
    // standalone-update child and the reverse. A DLC parent never matches.
    if (parent.snapshot_type == SnapshotType::Base)
        return candidate.snapshot_type == SnapshotType::Base;
    if (is_update(parent.snapshot_type))
        return is_update(candidate.snapshot_type);
    return false;
}

bool addon_belongs_to_application(uint64_t addon_id, uint64_t application_id) {
    constexpr uint64_t kLow = 0xFFF;
    // The last application ID of the range has no add-on range: its sum does not fit.
    if (application_id > UINT64_MAX - 0x1000)
        return false;
    // The application ID must end in three zero digits, and the add-on range is the next 0x1000
    // block without its first value: application 0x10000 owns 0x11001 to 0x11FFF, but neither
    // 0x11000 nor 0x12001.
    return (application_id & kLow) == 0 && (addon_id & ~kLow) == application_id + 0x1000 &&
           (addon_id & kLow) != 0;
}

}  // namespace ordwick
