// Catalog input of converted trees: dependencies, scope checks, writer input,
// display metadata and the applications of a wave.
#include "import/tree_catalog_input.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "archive/catalog_model.h"
#include "archive/import_tree_input.h"
#include "archive/media_region.h"
#include "base/utf8.h"
#include "import/declared_inventory.h"
#include "import/import_manifest.h"
#include "import/tree_source_origin.h"
#include "native/nacp.h"

namespace ordwick {

namespace {

// The NACP size in three roles here: the read limit, the exact size the file must have, and the
// first charge on the display metadata's memory estimate.
constexpr uint64_t kNacpBytes = 0x4000;
constexpr size_t kMaxDisplayText = 4096;
constexpr size_t kMaxDisplayVersion = 256;

// The whole file at `path` below the pinned root, at most `limit` bytes: a
// larger file fails with `label` and " exceeds its byte limit" before any of
// it is read. `admit`, when given, sees the file's size before its buffer is
// taken and may refuse it.
Result<Bytes> read_declared_file(const PinnedRoot& root, const std::string& path, uint64_t limit,
                                 const char* label,
                                 const std::function<Status(uint64_t)>& admit = nullptr) {
    File file = OW_TRY(open_pinned_relative(root, path));
    auto info = file.info();
    // The size comes from the open handle, not from the path, so the checks below concern the same
    // file that is then read.
    if (!info)
        return std::unexpected(io_error(std::move(info).error()));
    if (info->size > limit)
        return std::unexpected(
            resource_limit_error(std::string(label) + " exceeds its byte limit"));
    // The refusal has to come before the buffer is allocated. Checked afterwards, the memory it
    // protects would already be taken.
    if (admit)
        OW_TRY(admit(info->size));
    Bytes bytes(static_cast<size_t>(info->size));
    size_t done = 0;
    // A read may return fewer bytes than asked for, so the loop goes on from `done` until the
    // buffer is full. A read of zero bytes before that means the file got shorter than its
    // reported size, and it fails as an unexpected end of file.
    while (done < bytes.size()) {
        auto got = file.read(std::span(bytes).subspan(done));
        if (!got)
            return std::unexpected(io_error(std::move(got).error()));
        if (*got == 0)
            return std::unexpected(io_error(IoError::unexpected_eof()));
        done += *got;
    }
    // One byte more is asked for after the buffer is full. Getting it means the file grew after
    // its size was taken, and it is refused instead of being returned cut short.
    Bytes extra(1);
    auto more = file.read(extra);
    if (!more)
        return std::unexpected(io_error(std::move(more).error()));
    if (*more != 0)
        return std::unexpected(
            resource_limit_error(std::string(label) + " exceeds its byte limit"));
    return bytes;
}

MediaSource memory_media(Bytes bytes, MediaType type) {
    // Taken before the call below because the order in which arguments are evaluated is
    // unspecified: `bytes.size()` written there could run after `bytes` was moved from.
    uint64_t size = bytes.size();
    return media_source(std::make_unique<MemorySource>(std::move(bytes)), size, type);
}

// A presentation text without its trailing NULs, when 1 to `limit` bytes of
// UTF-8 without control characters.
std::optional<std::string> usable_text(const std::optional<std::string>& text, size_t limit) {
    if (!text)
        return std::nullopt;
    std::string_view value = *text;
    // Only NULs at the end are dropped. A NUL inside the text stays and is refused as a control
    // character below.
    while (!value.empty() && value.back() == '\0')
        value.remove_suffix(1);
    if (value.empty() || value.size() > limit || value.size() > kMaxDisplayText ||
        !is_valid_utf8(value))
        return std::nullopt;
    for (size_t at = 0; at < value.size();) {
        auto [c, length] = decode_utf8_at(value, at);
        // Refuses 0 to 31, 127 and 128 to 159, so one tab (9) or line feed (10) makes the whole
        // text unusable; nothing is stripped or replaced.
        if (c <= 31 || (c >= 127 && c <= 159))
            return std::nullopt;
        // Advances by at least one byte, so the loop ends even if a decoded length were zero.
        at += std::max<size_t>(length, 1);
    }
    return std::string(value);
}

// The largest icon a tree may bring: what the image budget allows and the
// archive's Media keeps as display media.
uint64_t icon_byte_limit(const ImportLimits& limits) {
    return std::min(limits.max_image_bytes, kDisplayMediaReadLimit);
}

// Gives nothing for an icon that is absent, too large or neither PNG nor JPEG, and leaves
// `estimate` alone in those cases. An accepted icon is copied and its size added once. Unlike a
// declared icon, an unusable one here is not an error.
std::optional<MediaSource> usable_icon(const std::optional<Bytes>& icon, const ImportLimits& limits,
                                       uint64_t& estimate) {
    if (!icon || icon->size() > icon_byte_limit(limits))
        return std::nullopt;
    auto type = picture_type(*icon);
    if (!type)
        return std::nullopt;
    estimate = saturating_add(estimate, icon->size());
    return memory_media(*icon, *type);
}

// An update composed over a Base snapshot requires it as its base. Composed over anything else,
// such as an earlier update, it has a plain Requires dependency.
DependencyKind composition_kind(const DeclaredTree& base) {
    return base.declaration.snapshot_type == SnapshotType::Base ? DependencyKind::RequiredBase
                                                                : DependencyKind::Requires;
}

}  // namespace

std::optional<MediaType> picture_type(ByteSpan bytes) {
    static constexpr uint8_t png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // The length is tested before the comparison, so short or empty input is never read past its
    // end.
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), png, 8) == 0)
        return MediaType::Png;
    if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF)
        return MediaType::Jpeg;
    return std::nullopt;
}

// Layout: 15 bytes of text from offset 0, a zero byte, the type at 16, the version at 17 to 20 and
// the program ID at 21 to 28, both little-endian; what follows stays zero. A missing program ID is
// stored as 0, so two snapshots without a Program that share type and version get the same pending
// identity. That is why tree_dependencies refuses pending add-ons.
Digest pending_snapshot_identity(SnapshotType type, uint32_t numeric_version,
                                 std::optional<uint64_t> program_id) {
    Digest out{};
    std::memcpy(out.data(), "TQ-PENDING-SNAP", 15);
    out[16] = static_cast<uint8_t>(type);
    store_u32le(out.data() + 17, numeric_version);
    store_u64le(out.data() + 21, program_id.value_or(0));
    return out;
}

Result<std::vector<DependencyInput>> tree_dependencies(
    const DeclaredTree& tree, const std::map<std::string, DeclaredTree>& converted,
    const std::map<std::string, Digest>& written) {
    const SnapshotDeclaration& declaration = tree.declaration;
    // A copy, since the composition base may be appended to it while the declaration has to stay
    // as it was given.
    auto entries = declaration.dependencies;
    if (declaration.composition) {
        const std::string& base_key = declaration.composition->base;
        auto base = converted.find(base_key);
        if (base == converted.end())
            return std::unexpected(
                invalid_input_error("dependency application/Program/type association conflict"));
        DependencyKind kind = composition_kind(base->second);
        // The base may already be among the declared dependencies. It is then kept as one entry
        // and must have the kind composition_kind derives; otherwise it is appended. Either way a
        // base that was declared once yields one dependency input.
        auto named = std::find_if(entries.begin(), entries.end(),
                                  [&](const auto& entry) { return entry.second == base_key; });
        if (named == entries.end())
            entries.emplace_back(kind, base_key);
        else if (named->first != kind)
            return std::unexpected(invalid_input_error("composition dependency kind conflict"));
    }
    std::vector<DependencyInput> out;
    for (const auto& [kind, key] : entries) {
        auto target = converted.find(key);
        const char* conflict = "dependency application/Program/type association conflict";
        if (target == converted.end())
            return std::unexpected(invalid_input_error(conflict));
        const DeclaredTree& t = target->second;
        // A dependency stays within one platform and application. RequiredBase also demands a Base
        // snapshot of the same Program, and as optionals are compared, two absent program IDs
        // count as equal.
        if (t.declaration.platform != declaration.platform ||
            t.declaration.application_id != declaration.application_id ||
            (kind == DependencyKind::RequiredBase &&
             (t.declaration.snapshot_type != SnapshotType::Base ||
              t.scope.program_id.value != tree.scope.program_id.value)))
            return std::unexpected(invalid_input_error(conflict));
        DependencyInput input;
        input.kind = kind;
        input.content_id = t.declaration.content_id;
        // A target from an earlier wave has its real identity in `written`. One converted in the
        // current wave has none yet and gets the pending identity, built from the target's type,
        // version and program ID.
        if (auto identity = written.find(key); identity != written.end()) {
            input.target_snapshot_identity = identity->second;
        } else {
            // The pending identity has no room for an add-on title, so add-ons of one version
            // could not be told apart. build_wave holds back declarations that need a DLC until it
            // is written, and this check enforces the same rule here.
            if (t.declaration.addon_title_id)
                return std::unexpected(
                    invalid_input_error("dependency on an add-on of the same pass"));
            input.target_snapshot_identity =
                pending_snapshot_identity(t.declaration.snapshot_type,
                                          t.declaration.numeric_version, t.scope.program_id.value);
        }
        out.push_back(input);
    }
    return out;
}

Result<TreeDisplayMetadata> read_declared_display_metadata(const DeclaredTree& tree,
                                                           const ImportLimits& limits) {
    TreeDisplayMetadata out;
    const SnapshotDeclaration& declaration = tree.declaration;
    // Without a declared NACP the result is empty with an estimate of 0, and declared icons are
    // not read either.
    if (!declaration.nacp)
        return out;
    const PinnedRoot& root = *tree.source_root;
    Bytes nacp = OW_TRY(read_declared_file(root, *declaration.nacp, kNacpBytes, "control.nacp"));
    // read_declared_file has already refused anything larger, so this catches a file that is too
    // short.
    if (nacp.size() != kNacpBytes)
        return std::unexpected(invalid_input_error("declared control.nacp is not 0x4000 bytes"));
    NacpInfo info = read_nacp(nacp);
    out.memory_estimate = kNacpBytes;

    // Icons by language name, in language order.
    std::map<std::string, std::pair<Bytes, MediaType>> icons;
    // Walks the known languages and not the declared icons, so an icon declared under a name
    // outside nacp_languages is never opened.
    for (const NacpLanguage& language : nacp_languages) {
        auto path = declaration.icons.find(std::string(language.name));
        if (path == declaration.icons.end())
            continue;
        // An icon is charged twice its size against what is left of the
        // inventory budget before its bytes are read.
        auto charge = [&](uint64_t size) -> Status {
            if (saturating_add(out.memory_estimate, saturating_mul(2, size)) >
                limits.inventory_bytes)
                return std::unexpected(resource_limit_error("global import inventory budget"));
            return {};
        };
        Bytes icon =
            OW_TRY(read_declared_file(root, path->second, icon_byte_limit(limits), "icon", charge));
        auto type = picture_type(icon);
        // A declared icon that is no picture fails the conversion, while the same bytes in a QEL
        // presentation would just be passed over by usable_icon.
        if (!type)
            return std::unexpected(invalid_input_error("declared icon is neither PNG nor JPEG"));
        // Repeats the charge with the size actually read, so the next icon is judged against the
        // new total. After the NACP's 16384 bytes, a first icon of 100000 bytes brings the
        // estimate to 216384.
        out.memory_estimate = saturating_add(out.memory_estimate, saturating_mul(2, icon.size()));
        icons.emplace(std::string(language.name), std::pair(std::move(icon), *type));
    }

    DisplayMetadataInput metadata;
    // One entry for each language that has a title or an icon, in nacp_languages order; either may
    // be missing from the entry, but not both.
    for (const NacpLanguage& language : nacp_languages) {
        auto title = std::find_if(info.titles.begin(), info.titles.end(),
                                  [&](const NacpTitle& t) { return t.language == language.name; });
        std::optional<std::string> name;
        if (title != info.titles.end())
            name = title->name;
        auto icon = icons.find(std::string(language.name));
        if (!name && icon == icons.end())
            continue;
        LocalizedInput entry;
        entry.language_tag = std::string(language.tag);
        entry.title = name;
        // The bytes are copied and not moved, because the same icon may be needed again below as
        // the default icon.
        if (icon != icons.end())
            entry.icon = memory_media(icon->second.first, icon->second.second);
        metadata.localized.push_back(std::move(entry));
    }
    // The first title in the order read_nacp gives supplies the default title, publisher and icon.
    // If that language has no icon, no default icon is set, even when other languages have one,
    // and apply_presentation may fill it later.
    if (!info.titles.empty()) {
        const NacpTitle& first = info.titles.front();
        metadata.title = first.name;
        metadata.publisher = first.publisher;
        if (auto icon = icons.find(first.language); icon != icons.end())
            metadata.icon = memory_media(icon->second.first, icon->second.second);
    }
    // The buffer is given away last, after read_nacp and every other use of it.
    metadata.nacp = memory_media(std::move(nacp), MediaType::Nacp);
    out.display_version = info.display_version;
    out.metadata = std::move(metadata);
    return out;
}

void apply_presentation(TreeDisplayMetadata& out, const QelPresentation& presentation,
                        const ImportLimits& limits) {
    bool had_metadata = out.metadata.has_value();
    // Metadata is created when there is none, so the steps below can fill one record in both
    // cases. The end of the method drops it again if nothing was put in.
    DisplayMetadataInput& metadata = had_metadata ? *out.metadata : out.metadata.emplace();
    if (!metadata.title)
        metadata.title = usable_text(presentation.type4_text, kMaxDisplayText);
    if (!metadata.publisher)
        metadata.publisher = usable_text(presentation.type5_text, kMaxDisplayText);
    // The version text has the tighter limit of 256 bytes, and it is kept outside the metadata
    // record, so it survives even when that record is dropped below.
    if (!out.display_version)
        out.display_version = usable_text(presentation.type6_text, kMaxDisplayVersion);
    if (!metadata.icon.present())
        if (auto icon = usable_icon(presentation.default_icon, limits, out.memory_estimate))
            metadata.icon = std::move(*icon);
    for (const auto& [tag, value] : presentation.localized) {
        auto title = usable_text(value.first, kMaxDisplayText);
        // The first call only tests whether the icon could be used, so its charge goes to a
        // throwaway counter. The real estimate is charged below, and only if the icon is really
        // taken.
        uint64_t ignored = 0;
        bool icon_usable = usable_icon(value.second, limits, ignored).has_value();
        if (!title && !icon_usable)
            continue;
        auto match = std::find_if(metadata.localized.begin(), metadata.localized.end(),
                                  [&](const LocalizedInput& e) {
                                      // Tags are matched without regard to ASCII case, so "en-us"
                                      // fills the entry "en-US" instead of adding a second one for
                                      // the same language.
                                      return equals_ignoring_ascii_case(e.language_tag, tag);
                                  });
        LocalizedInput* entry = nullptr;
        if (match != metadata.localized.end()) {
            entry = &*match;
        } else {
            // The reference from emplace_back stays valid for the rest of this pass, as nothing
            // else is added to the vector before the next one.
            entry = &metadata.localized.emplace_back();
            entry->language_tag = tag;
        }
        if (!entry->title)
            entry->title = title;
        if (!entry->icon.present())
            if (auto icon = usable_icon(value.second, limits, out.memory_estimate))
                entry->icon = std::move(*icon);
    }
    // Only a record created here is dropped when empty. One that came in with the tree is kept as
    // it was, so "no metadata" and "metadata present" are not confused.
    bool empty = !metadata.title && !metadata.publisher && !metadata.icon.present() &&
                 !metadata.nacp.present() && metadata.localized.empty() &&
                 metadata.opaque_media.empty();
    if (!had_metadata && empty)
        out.metadata.reset();
}

// Registers the tree's scope and checks it against all trees of the conversion so far, not just
// those of this wave. What was inserted before a failed check is not taken back, so the catalog is
// not to be used further after an error.
Status TreeCatalog::check_scope(const DeclaredTree& tree) {
    const SnapshotDeclaration& d = tree.declaration;
    std::optional<uint64_t> program = tree.scope.program_id.value;
    Scope scope;
    if (program) {
        // With a Program, the content ID and add-on title play no part: two trees of one Program
        // and version collide whatever their content IDs or snapshot types.
        scope = Scope{d.platform,        d.application_id, program,
                      d.numeric_version, std::nullopt,     std::nullopt};
    } else {
        // Without a Program, the content ID tells trees of one version apart, and the add-on title
        // does so only when there is no content ID.
        scope = Scope{d.platform,   d.application_id,
                      std::nullopt, d.numeric_version,
                      d.content_id, d.content_id ? std::nullopt : d.addon_title_id};
    }
    if (!scopes_.insert(scope).second)
        return std::unexpected(invalid_input_error(
            program ? "duplicate declared Program/version scope" : "duplicate DLC scope"));
    if (!program)
        return {};
    ProgramScope key{d.platform, d.application_id, *program};
    // emplace leaves an existing role in place, so the first tree of a Program fixes its kind and
    // each later version has to agree.
    auto [role, fresh] = roles_.emplace(key, d.program_kind);
    if (!fresh && role->second != d.program_kind)
        return std::unexpected(invalid_input_error("Program role changed between versions"));
    // Several versions of the same primary Program are fine; a second program ID declared Primary
    // in the same application is not.
    if (d.program_kind == ProgramKind::Primary) {
        auto [primary, first] =
            primaries_.emplace(std::pair(d.platform, d.application_id), *program);
        if (!first && primary->second != *program)
            return std::unexpected(
                invalid_input_error("application declares multiple primary Programs"));
    }
    wave_[{d.platform, d.application_id}].programs.emplace(*program, d.program_kind);
    return {};
}

Result<uint64_t> TreeCatalog::add_tree(const DeclaredTree& tree,
                                       const std::map<std::string, DeclaredTree>& converted,
                                       const std::map<std::string, Digest>& written,
                                       ConversionExtras& extras, const ImportLimits& limits) {
    const SnapshotDeclaration& d = tree.declaration;
    // Dependencies are resolved first, while a failure still leaves the catalog and `extras`
    // untouched.
    std::vector<DependencyInput> dependencies = OW_TRY(tree_dependencies(tree, converted, written));
    OW_TRY(check_scope(tree));
    SnapshotInput snapshot = OW_TRY(writer_input_from_tree(import_tree_view(tree), dependencies));

    TreeDisplayMetadata display;
    // Retained metadata replaces reading the NACP and icons from the tree, and it adds nothing to
    // the estimate here because its memory is already part of `extras.memory_estimate`. The entry
    // is removed once used: Conversion::finish takes any left over as metadata without an owner.
    if (auto retained = extras.snapshots.find(d.key); retained != extras.snapshots.end()) {
        RetainedSnapshotMetadata kept = std::move(retained->second);
        extras.snapshots.erase(retained);
        // A snapshot kept without display metadata stays without it.
        if (has_display_metadata(kept.display))
            display.metadata = std::move(kept.display);
        display.display_version = std::move(kept.display_version);
        snapshot.native_value = kept.native_value;
        // The tree's own npdm has priority; the retained one only fills a gap.
        if (!snapshot.npdm.present() && kept.native_metadata.present())
            snapshot.npdm = std::move(kept.native_metadata);
    } else {
        display = OW_TRY(read_declared_display_metadata(tree, limits));
    }
    if (auto presentation = extras.presentations.find(d.key);
        presentation != extras.presentations.end())
        apply_presentation(display, presentation->second, limits);
    snapshot.display_metadata = std::move(display.metadata);
    snapshot.display_version = std::move(display.display_version);

    // Creates the application's record if need be: check_scope adds one only for trees with a
    // Program, so a DLC may be the first to name its application in this wave.
    Application& application = wave_[{d.platform, d.application_id}];
    application.snapshots.push_back(std::move(snapshot));
    return display.memory_estimate;
}

std::vector<ApplicationInput> TreeCatalog::take_wave(const ConversionExtras& extras) {
    std::vector<ApplicationInput> out;
    for (auto& [scope, record] : wave_) {
        ApplicationInput application;
        application.platform = scope.first;
        application.application_id = scope.second;
        // Lists only Programs with a snapshot in this wave, even if earlier waves wrote others for
        // the same application.
        for (const auto& [program_id, kind] : record.programs) {
            ProgramInput program;
            program.program_id = program_id;
            program.kind = kind;
            auto retained =
                extras.programs.find(ProgramScope{scope.first, scope.second, program_id});
            if (retained != extras.programs.end())
                program.content_id = retained->second;
            application.programs.push_back(std::move(program));
        }
        // Snapshots with a Program come first, by program ID, version and type, and those without
        // one come last. Version 2 of Program 5 thus precedes version 1 of Program 6, and a DLC
        // follows both. Equal ranks, such as two DLCs of one version, keep the order in which they
        // were added.
        std::stable_sort(record.snapshots.begin(), record.snapshots.end(),
                         [](const SnapshotInput& a, const SnapshotInput& b) {
                             auto rank = [](const SnapshotInput& s) {
                                 return std::tuple(!s.program_id.has_value(),
                                                   s.program_id.value_or(0), s.numeric_version,
                                                   static_cast<uint8_t>(s.snapshot_type));
                             };
                             return rank(a) < rank(b);
                         });
        application.snapshots = std::move(record.snapshots);
        out.push_back(std::move(application));
    }
    // Only the wave's records go. The scopes, roles and primaries stay, so a duplicate in a later
    // wave is still found.
    wave_.clear();
    return out;
}

}  // namespace ordwick
