// Builds the Catalog model: checks every application, Program and snapshot of
// the writer input, applies the display fallback and puts all into canonical order.
#include "archive/catalog_model.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <tuple>
#include <unordered_map>

#include "archive/adaptive_chunks.h"
#include "archive/input_plan.h"
#include "archive/media_region.h"
#include "base/utf8.h"

namespace ordwick {

namespace {

constexpr uint32_t kMaxApplications = 4096;
constexpr size_t kMaxPrograms = 16384;
constexpr size_t kMaxSnapshots = 65536;
// Applied twice: build_application rejects a single snapshot's list above this length, and
// build_catalog_model rejects the archive when the sum over its snapshots exceeds it.
constexpr size_t kMaxDependencies = 32768;
constexpr uint64_t kMaxTextBytes = 4096;
constexpr uint64_t kMaxDisplayVersionBytes = 256;
constexpr uint64_t kMaxFallbackIconBytes = 16 * kMiB;
// A flat 640 KiB charge, made once per model on top of the input estimate and independent of the
// input's size.
constexpr uint64_t kStreamingBuffersCharge = 655360;
// First line of the opaque media entry that apply_display_fallback adds when it fills a field. The
// second line lists the filled fields.
constexpr char kUserDisplayMarker[] = "ordwick:user-display:v1";

// Returning std::unexpected lets the same helper end a function that returns Status and one that
// returns Result with a value.
std::unexpected<WriterError> invalid(const char* message) {
    return fail(WriterErrorKind::InvalidInput, message);
}
std::unexpected<WriterError> limit(const char* message) {
    return fail(WriterErrorKind::ResourceLimit, message);
}

// Reads a byte buffer shared by every snapshot that receives the fallback icon.
class SharedBytesSource final : public ByteSource {
  public:
    explicit SharedBytesSource(std::shared_ptr<const Bytes> bytes) : bytes_(std::move(bytes)) {}
    IoResult<size_t> read(MutableByteSpan buffer) override {
        // pos_ never passes the buffer's size, so the subtraction cannot wrap. At the end n is 0,
        // the copy is skipped and the read returns 0. The position belongs to this object, so
        // sources sharing the same bytes read independently.
        size_t n = std::min(buffer.size(), bytes_->size() - pos_);
        if (n)
            std::memcpy(buffer.data(), bytes_->data() + pos_, n);
        pos_ += n;
        return n;
    }

  private:
    std::shared_ptr<const Bytes> bytes_;
    size_t pos_ = 0;
};

bool is_icon_type(uint16_t type) {
    return type == static_cast<uint16_t>(MediaType::Png) ||
           type == static_cast<uint16_t>(MediaType::Jpeg);
}

template <size_t N>
bool all_zero(const std::array<uint8_t, N>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// Must run before validate_snapshot, so that the filled values pass the same checks as
// caller-supplied ones. Without override_present a fallback fills only a missing field; with it,
// the fallback replaces the snapshot's own value. The fields that were really filled are collected
// and recorded as an opaque media entry.
Status apply_display_fallback(SnapshotInput& snapshot, const DisplayFallback& fallback) {
    // Created so the code below has an object to fill; the end of the function removes it again if
    // it is still empty.
    if (!snapshot.display_metadata)
        snapshot.display_metadata.emplace();
    DisplayMetadataInput& metadata = *snapshot.display_metadata;
    const bool override_present = fallback.override_present != 0;
    std::vector<const char*> filled;

    // A title made only of white space counts as missing. The publisher test below is narrower: a
    // publisher that is present but empty is kept unless the override is set.
    if (fallback.fallback_title &&
        (override_present || !metadata.title || trim_white_space(*metadata.title).empty())) {
        OW_TRY(check_byte_limit(fallback.fallback_title, kMaxTextBytes, "fallback title"));
        std::string_view title = trim_white_space(*fallback.fallback_title);
        // A fallback title that trims to nothing is ignored: the existing title stays, even under
        // the override, and "title" is not recorded as filled.
        if (!title.empty()) {
            metadata.title = std::string(title);
            if (override_present) {
                // An override also clears the per-language titles, otherwise they would still
                // carry the replaced text beside the new default title.
                for (LocalizedInput& entry : metadata.localized)
                    entry.title.reset();
            }
            filled.push_back("title");
        }
    }
    if (fallback.fallback_publisher && (override_present || !metadata.publisher)) {
        OW_TRY(check_byte_limit(fallback.fallback_publisher, kMaxTextBytes, "publisher"));
        metadata.publisher = *fallback.fallback_publisher;
        filled.push_back("publisher");
    }
    if (fallback.fallback_icon && (override_present || !metadata.icon.present())) {
        const FallbackIcon& icon = *fallback.fallback_icon;
        // A null buffer gets size 0 only so that the size can be computed; the condition below
        // rejects it before the source is built.
        uint64_t size = icon.bytes ? icon.bytes->size() : 0;
        if (!is_icon_type(static_cast<uint16_t>(icon.type)) || size > kMaxFallbackIconBytes ||
            !icon.bytes) {
            return invalid("fallback icon must be PNG or JPEG, at most 16 MiB");
        }
        // Each snapshot gets its own SharedBytesSource with its own read position, while the icon
        // bytes themselves are shared and not copied, however many snapshots receive them.
        metadata.icon =
            media_source(std::make_unique<SharedBytesSource>(icon.bytes), size, icon.type);
        if (override_present) {
            for (LocalizedInput& entry : metadata.localized)
                entry.icon = MediaSource{};
        }
        filled.push_back("icon");
    }
    if (!filled.empty()) {
        // Clearing localized titles and icons above can leave entries that hold nothing but a
        // language tag. check_display_metadata rejects such entries, so they are dropped here
        // first.
        std::erase_if(metadata.localized, [](const LocalizedInput& entry) {
            return !entry.title && !entry.icon.present();
        });
        std::string text = std::string(kUserDisplayMarker) + "\n";
        // Joins the names in the order title, publisher, icon. If the title and icon were filled,
        // the entry's text is the marker, a newline, "title,icon" and a final newline.
        for (size_t i = 0; i < filled.size(); ++i) {
            if (i)
                text += ",";
            text += filled[i];
        }
        text += "\n";
        Bytes bytes(text.begin(), text.end());
        uint64_t size = bytes.size();
        metadata.opaque_media.push_back(media_source(
            std::make_unique<MemorySource>(std::move(bytes)), size, MediaType::Opaque));
    }
    // Undoes the emplace at the top when no fallback applied. A caller's metadata object that is
    // present but empty is removed here too, so it does not reach the empty-object error in
    // check_display_metadata.
    if (!has_display_metadata(metadata))
        snapshot.display_metadata.reset();
    return {};
}

// An absent NPDM passes. Runs from validate_snapshot and again in build_application's loop over
// the sorted snapshots. Since move_program_npdm runs before both, an NPDM that came from a Program
// row is checked as well.
Status check_snapshot_npdm(const SnapshotInput& snapshot) {
    if (!snapshot.npdm.present())
        return {};
    if (!snapshot.program_id)
        return invalid("snapshot NPDM requires a real Program ID");
    return check_native_media_size(snapshot.npdm, static_cast<uint16_t>(MediaType::Npdm));
}

// Besides checking, this sorts the localized entries in place by language tag, which is why it
// takes a mutable reference. The model keeps that order.
Status check_display_metadata(DisplayMetadataInput& metadata) {
    if (!has_display_metadata(metadata))
        return invalid("empty snapshot metadata object is not a source claim");
    OW_TRY(check_byte_limit(metadata.title, kMaxTextBytes, "title"));
    OW_TRY(check_byte_limit(metadata.publisher, kMaxTextBytes, "publisher"));
    if (metadata.icon.present()) {
        OW_TRY(check_native_media_size(metadata.icon, 0));
        if (!is_icon_type(metadata.icon.type))
            return invalid("default icon must be PNG or JPEG");
    }
    if (metadata.nacp.present()) {
        OW_TRY(check_native_media_size(metadata.nacp, static_cast<uint16_t>(MediaType::Nacp)));
    }
    std::stable_sort(metadata.localized.begin(), metadata.localized.end(),
                     [](const LocalizedInput& a, const LocalizedInput& b) {
                         return a.language_tag < b.language_tag;
                     });
    for (size_t i = 0; i < metadata.localized.size(); ++i) {
        const LocalizedInput& entry = metadata.localized[i];
        if (!is_lowercase_language_tag(entry.language_tag)) {
            return invalid("localized language tag is invalid or not lowercase BCP 47 bytes");
        }
        // Comparing with the previous entry is enough because the sort above puts equal tags next
        // to each other.
        if (i > 0 && metadata.localized[i - 1].language_tag == entry.language_tag) {
            return invalid("duplicate localized language tag in one snapshot");
        }
        OW_TRY(check_byte_limit(entry.title, kMaxTextBytes, "localized title"));
        if (!entry.title && !entry.icon.present()) {
            return invalid("localized metadata entry has neither a title nor an icon");
        }
        if (entry.icon.present()) {
            OW_TRY(check_native_media_size(entry.icon, 0));
            if (!is_icon_type(entry.icon.type))
                return invalid("localized icon must be PNG or JPEG");
        }
    }
    for (const MediaSource& opaque : metadata.opaque_media) {
        OW_TRY(check_native_media_size(opaque, static_cast<uint16_t>(MediaType::Opaque)));
    }
    return {};
}

// Sorts the caller's list in place, so the model keeps the sorted order, then checks each entry
// before looking for duplicates.
Status check_dependencies(std::vector<DependencyInput>& dependencies) {
    sort_dependencies(dependencies);
    for (size_t i = 0; i < dependencies.size(); ++i) {
        const DependencyInput& d = dependencies[i];
        if (all_zero(d.target_snapshot_identity)) {
            return invalid("dependency target snapshot identity cannot be zero");
        }
        OW_TRY(check_nonzero_identifier(d.content_id, "dependency Content ID"));
    }
    return check_duplicate_dependencies(dependencies);
}

// Needs the program_index of the snapshot's own application, already complete. The snapshot is
// mutable because its localized entries and dependencies are sorted on the way. The sort keys must
// be built only after this has passed, since they rely on the rules enforced here.
Status validate_snapshot(SnapshotInput& snapshot,
                         const std::unordered_map<uint64_t, uint32_t>& program_index) {
    OW_TRY(check_snapshot_npdm(snapshot));
    OW_TRY(check_nonzero_identifier(snapshot.content_id, "Snapshot Content ID"));
    // Each of the four conditions alone is enough to reject: another snapshot type, a Program ID,
    // a Content ID, or an add-on title ID of zero.
    if (snapshot.addon_title_id &&
        (snapshot.snapshot_type != SnapshotType::Dlc || snapshot.program_id ||
         snapshot.content_id || *snapshot.addon_title_id == 0)) {
        return invalid("an add-on title ID needs a DLC with no Program ID and no Content ID");
    }
    // Rejecting an all-zero Build ID keeps that value free to mean "no Build ID" in sort_key and
    // in the captured Build ID check.
    if (snapshot.build_id && all_zero(*snapshot.build_id)) {
        return invalid("Snapshot Build ID cannot be present with an all-zero identifier");
    }
    OW_TRY(check_byte_limit(snapshot.display_version, kMaxDisplayVersionBytes, "display version"));
    if (snapshot.program_id) {
        if (*snapshot.program_id == 0 || !program_index.contains(*snapshot.program_id)) {
            return invalid("snapshot names a Program ID absent from its application");
        }
    } else if (snapshot.snapshot_type != SnapshotType::Dlc) {
        return invalid("only DLC may omit a source-provided Program ID");
    }
    if (snapshot.display_metadata)
        OW_TRY(check_display_metadata(*snapshot.display_metadata));
    return check_dependencies(snapshot.dependencies);
}

// What the model keeps of one validated snapshot, in bytes.
Result<uint64_t> snapshot_memory_share(const SnapshotInput& snapshot) {
    // Additions and products go through the checked helpers, so a sum too large for 64 bits
    // becomes an error instead of wrapping to a small estimate that would pass the memory limit.
    const char* overflow = "memory estimate overflow";
    uint64_t share = 0;
    if (snapshot.display_metadata) {
        const DisplayMetadataInput& metadata = *snapshot.display_metadata;
        for (const LocalizedInput& entry : metadata.localized) {
            OW_TRY(add_to(share, entry.language_tag.size(), overflow));
            OW_TRY(add_to(share, entry.title ? entry.title->size() : 0, overflow));
            OW_TRY(add_to(share, 48, overflow));
        }
        OW_TRY(add_to(share, OW_TRY(checked_mul(metadata.opaque_media.size(), 8, overflow)),
                      overflow));
        OW_TRY(add_to(share, 96, overflow));
    }
    // Example: two dependencies and no metadata give 2 * 64 + 320 = 448. Metadata with one
    // localized entry, tag "en" and a 5-byte title, adds 2 + 5 + 48 + 96 = 151, for 599 in total.
    OW_TRY(
        add_to(share, OW_TRY(checked_mul(snapshot.dependencies.size(), 64, overflow)), overflow));
    OW_TRY(add_to(share, 192 + 128, overflow));
    return share;
}

// The canonical snapshot order of one application: snapshots of its Programs
// first (by Program index, type, version, content key, Build ID), then the rest
// (by version, content key, Build ID).
struct SnapshotSortKey {
    bool without_program = false;
    uint32_t program = 0;
    uint8_t snapshot_type = 0;
    uint32_t numeric_version = 0;
    ContentKey content_key{};
    Digest build_id{};

    // Compares every field, including program and snapshot_type, which sort_key_less skips for
    // snapshots without a Program. Those have program 0 and, after validation, type DLC, so equal
    // keys still end up adjacent.
    bool operator==(const SnapshotSortKey&) const = default;
};

SnapshotSortKey sort_key(const SnapshotInput& snapshot,
                         const std::unordered_map<uint64_t, uint32_t>& program_index) {
    SnapshotSortKey key;
    auto found =
        snapshot.program_id ? program_index.find(*snapshot.program_id) : program_index.end();
    // After validate_snapshot a Program ID is known to be in the index, so a failed lookup here
    // means that the snapshot has none.
    key.without_program = found == program_index.end();
    key.program = key.without_program ? 0 : found->second;
    key.snapshot_type = static_cast<uint8_t>(snapshot.snapshot_type);
    key.numeric_version = snapshot.numeric_version;
    key.content_key = snapshot_content_key(snapshot);
    key.build_id = snapshot.build_id.value_or(Digest{});
    return key;
}

// Example: a snapshot of Program 0 with version 9 comes before one of Program 1 with version 2,
// because the Program index is compared first. A DLC without a Program ID follows both, whatever
// its version.
bool sort_key_less(const SnapshotSortKey& a, const SnapshotSortKey& b) {
    if (a.without_program != b.without_program)
        return !a.without_program;
    if (a.without_program) {
        return std::tie(a.numeric_version, a.content_key, a.build_id) <
               std::tie(b.numeric_version, b.content_key, b.build_id);
    }
    return std::tie(a.program, a.snapshot_type, a.numeric_version, a.content_key, a.build_id) <
           std::tie(b.program, b.snapshot_type, b.numeric_version, b.content_key, b.build_id);
}

// Takes each Program-level NPDM out and puts it on the one snapshot of that Program.
Status move_program_npdm(ApplicationInput& app) {
    // Runs before the snapshots are validated, so that a moved NPDM is checked in its final place.
    // It searches the unsorted lists, and duplicate Program IDs are found only later, after the
    // sort.
    for (ProgramInput& program : app.programs) {
        if (!program.npdm.present())
            continue;
        MediaSource npdm = std::move(program.npdm);
        program.npdm = MediaSource{};
        SnapshotInput* target = nullptr;
        size_t matches = 0;
        for (SnapshotInput& snapshot : app.snapshots) {
            // An empty optional never equals a value, so snapshots without a Program ID are not
            // matched.
            if (snapshot.program_id == program.program_id) {
                target = &snapshot;
                ++matches;
            }
        }
        if (matches == 0)
            return invalid("Program NPDM has no snapshot");
        // With several snapshots of one Program, or one that already has an NPDM, the right target
        // cannot be chosen, so the input is rejected rather than overwritten.
        if (matches > 1 || target->npdm.present()) {
            return invalid("Program NPDM is ambiguous; supply NPDM on each exact snapshot");
        }
        target->npdm = std::move(npdm);
    }
    return {};
}

// Checks one application and sorts its Programs and snapshots; plans the
// snapshot trees into `totals` and adds the application's share to `estimate`.
Status build_application(ApplicationInput& app, const ApplicationInput* previous,
                         const WriterOptions& options, PlanTotals& totals, uint64_t& estimate) {
    const char* overflow = "memory estimate overflow";
    if (app.application_id == 0)
        return invalid("application ID must be nonzero");
    // Looking only at the predecessor suffices because build_catalog_model has sorted the
    // applications by platform and application ID.
    if (previous && previous->platform == app.platform &&
        previous->application_id == app.application_id) {
        return invalid("duplicate (platform, application ID)");
    }
    if (app.snapshots.empty())
        return invalid("each application must contain at least one complete snapshot");

    OW_TRY(move_program_npdm(app));

    // The sorted position becomes the Program index, so ordering snapshots by Program index also
    // orders them by Program ID. The duplicate test in the loop below needs this order too.
    std::stable_sort(
        app.programs.begin(), app.programs.end(),
        [](const ProgramInput& a, const ProgramInput& b) { return a.program_id < b.program_id; });
    if (app.programs.size() > kMaxPrograms)
        return limit("program count exceeds TQ 0.1 limit");
    std::unordered_map<uint64_t, uint32_t> program_index;
    for (size_t i = 0; i < app.programs.size(); ++i) {
        const ProgramInput& program = app.programs[i];
        if (program.program_id == 0)
            return invalid("Program ID must be source-provided and nonzero");
        if (i > 0 && app.programs[i - 1].program_id == program.program_id) {
            return invalid("duplicate Program ID within application");
        }
        OW_TRY(check_nonzero_identifier(program.content_id, "Program Content ID"));
        OW_TRY(add_to(estimate, 160, overflow));
        program_index.emplace(program.program_id, static_cast<uint32_t>(i));
    }

    // The order of the steps matters: the fallback changes the metadata, validation then checks
    // the result, and the memory share is computed from what is finally kept.
    for (SnapshotInput& snapshot : app.snapshots) {
        const std::optional<DisplayFallback>& fallback = options.display_fallback;
        // DLC never receives the fallback. A fallback without an application ID applies to every
        // application, otherwise only to the one it names.
        if (snapshot.snapshot_type != SnapshotType::Dlc && fallback &&
            (!fallback->application_id || *fallback->application_id == app.application_id)) {
            OW_TRY(apply_display_fallback(snapshot, *fallback));
        }
        OW_TRY(validate_snapshot(snapshot, program_index));
        OW_TRY(add_to(estimate, OW_TRY(snapshot_memory_share(snapshot)), overflow));
    }

    // Sorts keys paired with positions, so each key is computed once and each snapshot is moved
    // once. Afterwards keys[i] belongs to app.snapshots[i], which the next loop depends on.
    std::vector<std::pair<SnapshotSortKey, size_t>> keys;
    keys.reserve(app.snapshots.size());
    for (size_t i = 0; i < app.snapshots.size(); ++i)
        keys.emplace_back(sort_key(app.snapshots[i], program_index), i);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return sort_key_less(a.first, b.first); });
    std::vector<SnapshotInput> sorted;
    sorted.reserve(app.snapshots.size());
    for (const auto& [key, index] : keys)
        sorted.push_back(std::move(app.snapshots[index]));
    app.snapshots = std::move(sorted);

    std::vector<bool> program_used(app.programs.size(), false);
    for (size_t i = 0; i < app.snapshots.size(); ++i) {
        SnapshotInput& snapshot = app.snapshots[i];
        OW_TRY(check_write_cancelled(options));
        OW_TRY(check_snapshot_npdm(snapshot));
        if (!keys[i].first.without_program)
            program_used[keys[i].first.program] = true;
        if (i > 0 && keys[i - 1].first == keys[i].first) {
            return invalid("duplicate snapshot sort key within application");
        }
        // Trees are planned after the sort, so `totals` grows in canonical snapshot order rather
        // than in the caller's order.
        OW_TRY(plan_input_tree(snapshot.tree, 0, options, totals));
        if (snapshot.dependencies.size() > kMaxDependencies) {
            return limit("one snapshot dependency list exceeds Catalog limit");
        }
    }

    if (std::find(program_used.begin(), program_used.end(), false) != program_used.end()) {
        return invalid("Program row has no associated snapshot");
    }
    // choose_metadata_source skips DLC, so metadata found only on DLC would leave the application
    // nothing to show. An application with no metadata at all is accepted.
    bool any_metadata = false, non_dlc_metadata = false;
    for (const SnapshotInput& snapshot : app.snapshots) {
        if (!snapshot.display_metadata)
            continue;
        any_metadata = true;
        if (snapshot.snapshot_type != SnapshotType::Dlc)
            non_dlc_metadata = true;
    }
    if (any_metadata && !non_dlc_metadata) {
        return invalid(
            "DLC-only metadata cannot be represented without a selected non-DLC Catalog source");
    }
    return add_to(estimate, 136, overflow);
}

// The snapshot (table index) whose display metadata the application shows.
uint32_t choose_metadata_source(const ApplicationInput& app, uint32_t first_snapshot) {
    uint32_t source = kNoIndex;
    uint32_t best_version = 0;
    for (size_t i = 0; i < app.snapshots.size(); ++i) {
        const SnapshotInput& snapshot = app.snapshots[i];
        if (snapshot.snapshot_type == SnapshotType::Dlc || !snapshot.display_metadata)
            continue;
        // The highest version wins, and on a tie the later snapshot. With first_snapshot 10 and
        // versions 3, 5, 5, the result is 12. If no snapshot qualifies, kNoIndex is returned.
        if (source == kNoIndex || snapshot.numeric_version >= best_version) {
            source = first_snapshot + static_cast<uint32_t>(i);
            best_version = snapshot.numeric_version;
        }
    }
    return source;
}

}  // namespace

// Checks only the form: 1 to 63 bytes, in subtags of 1 to 8 lowercase letters or digits joined by
// single hyphens. "zh-hans" passes; "en-", "-en", "en--us", "en_us" and "EN" fail.
bool is_lowercase_language_tag(std::string_view text) {
    if (text.empty() || text.size() > 63)
        return false;
    size_t subtag = 0;
    for (char c : text) {
        if (c == '-') {
            if (subtag == 0)
                return false;
            subtag = 0;
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            if (++subtag > 8)
                return false;
        } else {
            return false;
        }
    }
    return subtag != 0;
}

// A title or publisher that is present but empty still counts as metadata.
bool has_display_metadata(const DisplayMetadataInput& metadata) {
    return metadata.title || metadata.publisher || metadata.icon.present() ||
           metadata.nacp.present() || !metadata.localized.empty() || !metadata.opaque_media.empty();
}

// Takes the applications by value and moves their snapshots into the model. Every application is
// validated and sorted first, then the total estimate is charged to `memory`, and only then are
// the flat tables filled. The table-building part does no checks of its own and relies on those
// made before it.
Result<CatalogModel> build_catalog_model(std::vector<ApplicationInput> applications,
                                         const WriterOptions& options, WriterMemory& memory) {
    OW_TRY(check_write_cancelled(options));
    if (applications.empty() || applications.size() > kMaxApplications) {
        return limit("archive must contain 1..4096 applications");
    }
    std::stable_sort(applications.begin(), applications.end(),
                     [](const ApplicationInput& a, const ApplicationInput& b) {
                         return std::tie(a.platform, a.application_id) <
                                std::tie(b.platform, b.application_id);
                     });

    CatalogModel model;
    uint64_t estimate = 0;
    for (size_t a = 0; a < applications.size(); ++a) {
        OW_TRY(check_write_cancelled(options));
        OW_TRY(build_application(applications[a], a > 0 ? &applications[a - 1] : nullptr, options,
                                 model.totals, estimate));
    }

    size_t dependencies = 0, programs = 0, snapshots = 0;
    for (const ApplicationInput& app : applications) {
        programs += app.programs.size();
        snapshots += app.snapshots.size();
        for (const SnapshotInput& snapshot : app.snapshots)
            dependencies += snapshot.dependencies.size();
    }
    if (dependencies > kMaxDependencies)
        return limit("archive dependency count exceeds TQ 0.1 limit");
    OW_TRY(add_to(estimate, model.totals.memory_estimate, "memory estimate overflow"));
    // Compared with the whole limit before charging, so an input that could never fit fails with
    // its own message and without a charge.
    if (estimate > options.memory_limit)
        return limit("input metadata estimate exceeds configured memory limit");
    OW_TRY(
        charge_writer_memory(memory, estimate, "caller input model and validated tree metadata"));
    OW_TRY(charge_writer_memory(memory, kStreamingBuffersCharge,
                                "bounded streaming and compare buffers"));

    for (const ApplicationInput& app : applications) {
        for (const SnapshotInput& snapshot : app.snapshots) {
            OW_TRY(check_captured_build_ids(snapshot.tree, snapshot.build_id.value_or(Digest{})));
        }
    }
    if (options.adaptive)
        OW_TRY(select_adaptive_chunks(applications, model.totals, options, memory));
    // These are sums over the archive; build_application has limited only the Programs of one
    // application. The check must precede the table building, which narrows positions to 32 bits.
    if (programs > kMaxPrograms || snapshots > kMaxSnapshots) {
        return limit("Program or Snapshot table exceeds TQ 0.1 limit");
    }

    model.applications.reserve(applications.size());
    model.programs.reserve(programs);
    model.snapshots.reserve(snapshots);
    for (ApplicationInput& app : applications) {
        const uint32_t application_index = static_cast<uint32_t>(model.applications.size());
        CatalogApplication row;
        row.application_id = app.application_id;
        row.platform = app.platform;
        row.first_program =
            app.programs.empty() ? kNoIndex : static_cast<uint32_t>(model.programs.size());
        row.program_count = static_cast<uint32_t>(app.programs.size());
        row.first_snapshot = static_cast<uint32_t>(model.snapshots.size());
        row.snapshot_count = static_cast<uint32_t>(app.snapshots.size());
        // Must be called before the loop below moves the snapshots out of `app`, since it reads
        // their metadata.
        row.metadata_source = choose_metadata_source(app, row.first_snapshot);

        // Maps to positions in the archive-wide Program table, unlike the index in
        // build_application, which counts within one application.
        std::unordered_map<uint64_t, uint32_t> program_index;
        for (const ProgramInput& program : app.programs) {
            CatalogProgram p;
            p.program_id = program.program_id;
            p.has_content_id = program.content_id.has_value();
            p.content_id = program.content_id.value_or(ContentKey{});
            p.application = application_index;
            p.kind = program.kind;
            program_index.emplace(program.program_id, static_cast<uint32_t>(model.programs.size()));
            model.programs.push_back(p);
        }
        for (SnapshotInput& snapshot : app.snapshots) {
            uint32_t program = kNoIndex;
            // at() finds the entry because validate_snapshot has rejected a Program ID absent from
            // its application.
            if (snapshot.program_id)
                program = program_index.at(*snapshot.program_id);
            const uint32_t index = static_cast<uint32_t>(model.snapshots.size());
            if (program != kNoIndex) {
                CatalogProgram& p = model.programs[program];
                // The first snapshot and a count describe the whole set only because the canonical
                // order keeps a Program's snapshots together. If they land at 7, 8 and 9, the row
                // holds first_snapshot 7 and snapshot_count 3.
                if (p.snapshot_count == 0)
                    p.first_snapshot = index;
                ++p.snapshot_count;
            }
            model.snapshots.push_back(
                CatalogSnapshot{std::move(snapshot), application_index, program});
        }
        model.applications.push_back(row);
    }
    return model;
}

}  // namespace ordwick
