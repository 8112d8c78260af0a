// Native addition: each item of a batch checked against the archived base game,
// planned together with it, and staged; run inside the edit engine.
#include "native/native_addition.h"

#include <algorithm>

#include "base/virtual_source.h"
#include "edit/edit_paths.h"
#include "edit/native_batch.h"
#include "native/archived_native_base.h"
#include "native/duplicate_content.h"
#include "native/native_plan.h"
#include "native/native_snapshot_builder.h"
#include "native/native_staging.h"
#include "native/package_tree.h"
#include "platform/file_probe.h"
#include "reader/content_verification.h"

namespace ordwick {

namespace {

// Adds updates and DLC from package files to an archive that already holds their base game.
// add_native_batch hands a NativeAdditionBatch to edit_archive; its analyse step checks each item
// against the base read back from the archive and merges it into the writer input, and its graft
// step then passes the collected families on for the staged index. Items run in order and share
// the staged state and the figures, and the first failure ends the batch. Each item's files are
// split into those the archive already holds, kept by name and file index, and new ones to be
// written.
constexpr uint64_t kDecoderReserve = 35651584;  // 34 MiB

WriterError invalid(std::string message) {
    return make_error(WriterErrorKind::InvalidInput, std::move(message));
}
WriterError integrity(std::string message) {
    return make_error(WriterErrorKind::Integrity, std::move(message));
}

// Lowers the batch limits to fit the memory limit and never raises them. With a 1 GiB memory
// limit, a 4 MiB metadata limit stays, since 1 GiB / 64 is 16 MiB, while a 1 GiB section limit
// drops to 64 MiB.
InventoryLimits item_limits(const InventoryLimits& batch, const WriterOptions& options) {
    InventoryLimits limits = batch;
    limits.max_native_metadata_bytes =
        std::min(limits.max_native_metadata_bytes, options.memory_limit / 64);
    limits.max_strict_section_bytes =
        std::min(limits.max_strict_section_bytes, options.memory_limit / 16);
    return limits;
}

// Works from the limits, not from the package, so the charge can be made before anything is
// parsed. With 4096 entries, 4 MiB of metadata and 64 MiB sections it is 8 + 32 + 128 + 34 = 202
// MiB. Saturating arithmetic turns an overflow into a huge charge where wrapping would give a
// small one.
uint64_t decoder_charge(const InventoryLimits& l) {
    uint64_t total = saturating_mul(l.max_partition_entries, 2048);
    total = saturating_add(total, saturating_mul(l.max_native_metadata_bytes, 8));
    total = saturating_add(total, saturating_mul(l.max_strict_section_bytes, 2));
    return saturating_add(total, kDecoderReserve);
}

uint32_t unhashed_count(const SourcePackage& package) {
    return static_cast<uint32_t>(std::count_if(package.issues.begin(), package.issues.end(),
                                               [](const ScanIssue& i) { return i.code == 21; }));
}

bool has_error_issue(const SourcePackage& package) {
    return std::any_of(package.issues.begin(), package.issues.end(),
                       [](const ScanIssue& i) { return i.severity == 2; });
}

// Both the kind and the target must match. The `Requires` link that add_item gives a DLC therefore
// does not count as a dependency on a base here.
bool depends_on(const SnapshotRow& row, const Digest& target) {
    return std::any_of(row.dependencies.begin(), row.dependencies.end(), [&](const auto& d) {
        return d.kind == DependencyKind::RequiredBase && d.target_snapshot_identity == target;
    });
}

ContentKey content_key_of(const std::optional<std::array<uint8_t, 16>>& id) {
    return id.value_or(ContentKey{});
}

// The path a source is read from: a registered virtual source as given, else
// the canonical path of a regular file.
Result<std::string> resolve_item_source(const std::string& source) {
    if (is_registered_source(source))
        return source;
    auto file = open_for_reading_without_waiting(source);
    if (!file)
        return std::unexpected(io_error(file.error()));
    auto info = file->info();
    if (!info)
        return std::unexpected(io_error(info.error()));
    if (!info->is_regular)
        return std::unexpected(invalid("native addition must be a DNSP/DXCI file"));
    // The path is asked of the open file, so it belongs to the file whose kind was just checked,
    // and not to whatever the given spelling may lead to later.
    auto canonical = file->final_path();
    if (!canonical)
        return std::unexpected(io_error(canonical.error()));
    return *canonical;
}

// Holds one batch's state across the engine's calls. analyse fills `staged_` and graft reads it,
// so graft has nothing to pass on before analyse has run. `figures` is public because
// add_native_batch moves it out once the edit is done.
class NativeAdditionBatch final : public NativeBatch {
  public:
    NativeAdditionBatch(std::string archive, std::string destination,
                        NativeAdditionBatchInput input)
        : archive_(std::move(archive)),
          destination_(std::move(destination)),
          input_(std::move(input)) {}

    Status analyse(const ArchiveIndex& source, const ArchiveSource&, WriterInput& addition,
                   WriterMemory& memory, const WriterOptions& options,
                   NativeAdditionReport&) override {
        // One open archive file serves the whole batch, and it has to stay open until the last
        // item is done, because base, DLC and update metadata are read back through it.
        auto file = File::open(archive_, OpenMode::ReadOnly);
        if (!file)
            return std::unexpected(io_error(file.error()));
        const ArchivedNative archive{archive_, *file, source};
        for (const NativeAdditionItem& item : input_.items)
            OW_TRY(add_item(archive, item, addition, memory, options));
        return {};
    }

    Status graft(const ArchiveIndex& source, ArchiveIndex& staged, WriterMemory& memory,
                 NativeAdditionReport& report) override {
        return graft_native_families(source, staged, staged_.families(), memory, report);
    }

    NativeAdditionFigures figures;

  private:
    Status add_item(const ArchivedNative& archive, const NativeAdditionItem& item,
                    WriterInput& addition, WriterMemory& memory, const WriterOptions& options);
    Status prove_required_update(const ArchivedNative& archive, const SnapshotRow& update,
                                 const SnapshotRow& primary, const SourcePackage& base_package,
                                 const InventoryLimits& limits, const WriterOptions& options,
                                 std::shared_ptr<uint64_t> budget);

    std::string archive_;
    std::string destination_;
    NativeAdditionBatchInput input_;
    NativeStagedInput staged_;
};

// Each stage relies on the ones before it: source path, package scan, one selected content meta,
// archived base, plan, required snapshot, file split. `addition` is not touched until merge_item
// at the end, so an item rejected earlier leaves nothing in it, although memory may have been
// charged and `figures` changed by then.
Status NativeAdditionBatch::add_item(const ArchivedNative& archive, const NativeAdditionItem& item,
                                     WriterInput& addition, WriterMemory& memory,
                                     const WriterOptions& options) {
    const ArchiveIndex& index = archive.index;
    OW_TRY(check_write_cancelled(options));
    // Read before the decoder charge below, because merge_item receives it as the memory level
    // from before this item.
    const uint64_t noted = memory.current;
    OW_TRY(check_write_cancelled(options));

    const std::string path = OW_TRY(resolve_item_source(item.source));
    // Both spellings are compared, so a source that only resolves to the destination is caught
    // too. When an archive is edited in place, this also refuses the archive as its own source.
    if (same_file_path(item.source, destination_) || same_file_path(path, destination_))
        return std::unexpected(invalid("destination is the native addition source"));

    const InventoryLimits limits = item_limits(input_.limits, options);
    OW_TRY(charge_writer_memory(memory, decoder_charge(limits),
                                "bounded native metadata and TQ decoder"));
    // One allowance for the whole item: the same pointer goes to the package scan and to every
    // base, DLC and update read that follows. At a 4 MiB metadata limit it is 32 MiB, the same
    // share that decoder_charge includes.
    auto budget = std::make_shared<uint64_t>(saturating_mul(limits.max_native_metadata_bytes, 8));
    SourcePackage package = analyse_package_tree(path, limits, budget);
    figures.source_bytes_read += package.bytes_read;
    figures.unhashed_sections += unhashed_count(package);
    OW_TRY(check_write_cancelled(options));
    // The order of these tests decides the error kind. Exceeded limits and failed reads are picked
    // out first, because the general test after them would report an error of either sort as
    // InvalidInput.
    if (std::any_of(package.issues.begin(), package.issues.end(),
                    [](const ScanIssue& i) { return i.code == 11; })) {
        return fail(WriterErrorKind::ResourceLimit, "new native source exceeds metadata limits");
    }
    // A read that failed is the source's failure, whatever the analysis made of it.
    if (const ScanIssue* issue = find_read_failure(package.issues))
        return fail(WriterErrorKind::Io, item.source + ": " + issue->message);
    if (has_error_issue(package))
        return std::unexpected(invalid("new native source contains invalid or incomplete content"));

    const ContentMeta* selected = nullptr;
    size_t matches = 0;
    for (const ContentMeta& meta : package.content_metas) {
        if (meta.title_id == item.title_id && meta.version == item.version) {
            selected = &meta;
            ++matches;
        }
    }
    // The count is tested first, so `selected` is not dereferenced while null. Two metas with the
    // same title and version are refused, since nothing tells which one the item means.
    if (matches != 1 || !selected->plannable)
        return std::unexpected(
            invalid("native title/version selector is missing, ambiguous or unsupported"));
    // A copy is needed: `selected` points into the vector that is replaced just below.
    const ContentMeta meta = *selected;
    // The item is planned from its own content meta alone: other content of the
    // same package (a second DLC, the update beside a DLC, the base of a
    // gamecard) is added, or was written, by its own item.
    package.content_metas = {meta};
    const ContentMetaKind kind = meta.meta_type.kind();
    if (kind != ContentMetaKind::Patch && kind != ContentMetaKind::AddOnContent)
        return std::unexpected(invalid("native addition must select a Patch or AddOnContent CNMT"));
    const bool is_update = kind == ContentMetaKind::Patch;
    const SnapshotType type = is_update ? SnapshotType::Update : SnapshotType::Dlc;
    const uint64_t application_id = meta.application_id;

    // The archived base.
    const std::vector<const SnapshotRow*> bases = OW_TRY(
        resolve_native_base_identity(index, Platform::Switch1, application_id, item.base_identity));
    auto primary_it = std::find_if(bases.begin(), bases.end(), [&](const SnapshotRow* r) {
        return has_primary_program(index, *r);
    });
    if (primary_it == bases.end())
        return std::unexpected(invalid("native primary base is absent"));
    const SnapshotRow& primary = **primary_it;
    ArchivedPackage base_view =
        OW_TRY(read_base_native_metadata(archive, primary, limits, options, figures, budget));
    SourcePackage& base_package = base_view.package;
    if (has_error_issue(base_package) || base_package.content_metas.size() != 1)
        return std::unexpected(
            integrity("base TQ does not contain one validated native application"));
    const ContentMeta& base_meta = base_package.content_metas.front();
    // Ties the archived package to its catalog row by title, version and content key. The unit
    // counts must also agree, so a package holding more units than its only content meta lists is
    // refused.
    if (base_meta.meta_type != ContentMetaType::Application ||
        base_meta.application_id != application_id || base_meta.title_id != application_id ||
        base_meta.version != primary.version || !base_meta.meta_content_id ||
        *base_meta.meta_content_id != primary.content_key ||
        base_meta.units.size() != base_package.units.size()) {
        return std::unexpected(integrity("base TQ catalog disagrees with complete native content"));
    }
    if (is_update && base_meta.patch_id != item.title_id)
        return std::unexpected(invalid("update title disagrees with native base Patch ID"));
    // Cleared once on the copy read from the archive, so each later plan that includes
    // `base_package` sees the flag unset: the base plan here, the update plan and the one in
    // prove_required_update.
    for (ContentMeta& m : base_package.content_metas) {
        for (NativeProgram& p : m.programs)
            p.sparse_detected = false;
    }
    {
        // The base is planned alone first, so that a defect in it is reported as such and not
        // blamed on the addition. The enclosing block releases this plan before the next one is
        // built.
        const NativePlan base_plan =
            plan_native_content_plain(compare_inventory_duplicates({base_package}));
        if (!base_plan.rejected.empty() || base_plan.families.size() != 1)
            return std::unexpected(
                invalid("native base Program associations are incomplete or ambiguous"));
        OW_TRY(resolve_native_program_family(index, bases, base_plan.families.front(),
                                             SnapshotType::Base, nullptr));
    }
    // Each program row of the application needs its own base row. With three program rows and two
    // bases, one program has no base to build on, and the item is refused.
    const size_t program_rows = static_cast<size_t>(
        std::count_if(index.programs.begin(), index.programs.end(), [&](const ProgramRow& p) {
            return p.platform == Platform::Switch1 && p.application_id == application_id;
        }));
    if (program_rows != bases.size())
        return std::unexpected(
            invalid("native application contains unrepresented Program associations"));
    // Base and required identities are overwritten by each item, so after a batch they describe
    // the last one, while byte and section counts add up over all items.
    figures.base_family.clear();
    for (const SnapshotRow* r : bases)
        figures.base_family.push_back(r->identity);
    figures.base_identity = primary.identity;

    const ContentKey new_content = content_key_of(meta.meta_content_id);
    // An update is a duplicate by version alone, since an application has one update line. DLC
    // must match in content key as well, because different DLC of one game may share a version:
    // two at version 0 with different keys both pass this loop.
    for (const SnapshotRow& row : index.snapshots) {
        const bool same_type =
            is_update ? is_update_type(row.snapshot_type) : row.snapshot_type == type;
        if (row.platform == Platform::Switch1 && row.application_id == application_id &&
            same_type && row.version == item.version &&
            (is_update || row.content_key == new_content)) {
            return std::unexpected(invalid("native snapshot version is already present"));
        }
    }
    if (!is_update) {
        for (const SnapshotRow& row : index.snapshots) {
            if (row.platform != Platform::Switch1 || row.application_id != application_id ||
                row.snapshot_type != SnapshotType::Dlc || row.version != item.version) {
                continue;
            }
            // The loop above compares content keys, so it misses the same DLC title packed with
            // different content. The title id is taken from the archived content meta, which is
            // why each DLC row of this version is read back and checked against its row before the
            // titles are compared.
            const ArchivedPackage dlc_view =
                OW_TRY(read_base_native_metadata(archive, row, limits, options, figures, budget));
            const SourcePackage& dlc = dlc_view.package;
            const ContentMeta* m =
                dlc.content_metas.size() == 1 ? &dlc.content_metas.front() : nullptr;
            if (has_error_issue(dlc) || !m || m->meta_type != ContentMetaType::AddOnContent ||
                !m->meta_content_id || *m->meta_content_id != row.content_key ||
                m->application_id != application_id || m->version != row.version ||
                m->units.size() != dlc.units.size()) {
                return std::unexpected(integrity("retained DLC catalog/native view disagrees"));
            }
            if (m->title_id == item.title_id)
                return std::unexpected(invalid("DLC title/version is already present"));
        }
    }
    // Without a stated requirement this is 0, which every archived version meets.
    const uint32_t required_version = meta.required_application_version.value_or(0);

    // Plan the addition.
    NativePlan plan;
    if (is_update) {
        // Answers whether a file present in both packages may be shared. The planner can pass the
        // pair in either order, so the side that does not come from the base is looked up among
        // the archived files, and a hit means equal. A lookup error is wrapped as an IoError
        // because the callback's type allows no other, which keeps its message but not its kind.
        SharedFileComparator compare = [&](const PlannedFile& a,
                                           const PlannedFile& b) -> IoResult<bool> {
            const PlannedFile& fresh = a.source_path == base_package.path ? b : a;
            auto retained = reconcile_retained_native_files(
                archive, Platform::Switch1, application_id, fresh, options, figures);
            if (!retained)
                return std::unexpected(IoError::other(retained.error().message));
            return retained->has_value();
        };
        // An update is planned together with its base, because its programs build on base content;
        // a DLC is planned alone.
        plan = plan_native_content(compare_inventory_duplicates({base_package, package}), compare);
    } else {
        plan = plan_native_content_plain(compare_inventory_duplicates({package}));
    }
    OW_TRY(check_write_cancelled(options));
    if (!plan.rejected.empty()) {
        // Rejections that concern the base are relabelled with the archive's path, since that is
        // the file the user knows it by.
        for (RejectedContent& r : plan.rejected) {
            if (r.source_path == base_package.path)
                r.source_path = archive.path;
        }
        return std::unexpected(
            invalid("native addition cannot form a complete supported snapshot: " +
                    join_with_separator(plan.rejected)));
    }
    if (plan.families.size() != 1)
        return std::unexpected(
            invalid("native addition cannot form a complete supported snapshot"));
    PlannedFamily family = std::move(plan.families.front());
    std::vector<PlannedNativeSnapshot> kept;
    // The plan of an update also covers the base it was planned with. Only snapshots of the wanted
    // type go on, so the base is not staged a second time.
    for (PlannedNativeSnapshot& s : family.snapshots) {
        if (s.snapshot_type == type)
            kept.push_back(std::move(s));
    }
    if (kept.empty())
        return std::unexpected(invalid("native addition selection is not unique"));

    // The required snapshot.
    const SnapshotRow* required = &primary;
    if (!is_update) {
        std::vector<const SnapshotRow*> candidates;
        for (const SnapshotRow& row : index.snapshots) {
            if (row.platform != Platform::Switch1 || row.application_id != application_id ||
                !has_primary_program(index, row) || row.version < required_version) {
                continue;
            }
            // Compares addresses, which works because `primary` refers to a row of this same
            // index. Updates count only when they depend on that base, which keeps out those built
            // on another base of the same application.
            const bool own_base = &row == &primary;
            const bool own_update =
                row.snapshot_type == SnapshotType::Update && depends_on(row, primary.identity);
            if (own_base || own_update)
                candidates.push_back(&row);
        }
        if (candidates.empty()) {
            return std::unexpected(invalid("DLC needs game version " +
                                           std::to_string(required_version) +
                                           " or later, which is not in the archive"));
        }
        // Picks the lowest version that suffices, with a base ahead of an update of equal version.
        // If the DLC needs 65536 and the archive has a base at 0 and updates at 65536 and 131072,
        // the base is filtered out and the update at 65536 wins.
        auto rank = [](const SnapshotRow* r) {
            return std::make_pair(r->version, r->snapshot_type == SnapshotType::Base ? 0 : 1);
        };
        const SnapshotRow* best = *std::min_element(
            candidates.begin(), candidates.end(),
            [&](const SnapshotRow* a, const SnapshotRow* b) { return rank(a) < rank(b); });
        // Two updates of the same version on one base rank equal, and the choice would then hang
        // on row order, so the item is refused.
        if (std::count_if(candidates.begin(), candidates.end(),
                          [&](const SnapshotRow* r) { return rank(r) == rank(best); }) != 1) {
            return std::unexpected(invalid("DLC required snapshot is ambiguous"));
        }
        required = best;
        // The base was already checked against its content above; an update has so far been judged
        // by its catalog row alone.
        if (required->snapshot_type == SnapshotType::Update)
            OW_TRY(prove_required_update(archive, *required, primary, base_package, limits, options,
                                         budget));
    }
    figures.required_identity = required->identity;

    // The files: retained ones are inherited, new ones staged.
    StagedNativeFamily staged;
    // An update's file set starts with all files of the base. prove_required_update depends on
    // this when it demands that an archived update contain every base file.
    if (is_update) {
        const FlatNcaSet base_set = OW_TRY(collect_flat_nca_set(index, primary));
        staged.retained.assign(base_set.begin(), base_set.end());
    }
    std::vector<PlannedFile> new_files;
    // The first kept snapshot's list stands for the whole family: the other lists are replaced
    // further down without being read. Files from the base package are skipped, because they were
    // already added through `base_set`.
    for (const PlannedFile& file : *kept.front().files) {
        if (file.source_path != package.path)
            continue;
        const std::optional<uint32_t> retained = OW_TRY(reconcile_retained_native_files(
            archive, Platform::Switch1, application_id, file, options, figures));
        if (retained)
            staged.retained.emplace_back(file.name, *retained);
        else
            new_files.push_back(file);
    }
    // New files hang on a single snapshot, so that each is handed over once; the others get an
    // empty list. The snapshot with program offset 0 is preferred, and the first one serves when
    // none has it.
    auto holder = std::find_if(kept.begin(), kept.end(), [](const PlannedNativeSnapshot& s) {
        return s.program_id_offset && *s.program_id_offset == 0;
    });
    if (holder == kept.end())
        holder = kept.begin();
    auto shared_new = std::make_shared<const std::vector<PlannedFile>>(std::move(new_files));
    auto none = std::make_shared<const std::vector<PlannedFile>>();
    for (auto it = kept.begin(); it != kept.end(); ++it)
        it->files = it == holder ? shared_new : none;
    family.snapshots = std::move(kept);
    // Accepts every kept snapshot and resolves a dependency to the archived base with the same
    // program id. A program without such a base gives no identity.
    auto built = build_native_application(
        family, [](const PlannedNativeSnapshot&) { return true; },
        [&](const DependencyKey& key) -> std::optional<Digest> {
            for (const SnapshotRow* r : bases) {
                if (r->program_id == key.program_id)
                    return r->identity;
            }
            return std::nullopt;
        });
    if (!built)
        return fail(WriterErrorKind::Io, built.error().text);
    ApplicationInput application = std::move(*built);
    if (!is_update) {
        // Replaces whatever dependencies the builder set, so each DLC snapshot ends up with
        // exactly one, on the chosen required snapshot.
        for (SnapshotInput& s : application.snapshots) {
            DependencyInput dependency;
            dependency.kind = DependencyKind::Requires;
            dependency.target_snapshot_identity = required->identity;
            s.dependencies = {dependency};
        }
    }
    std::vector<SourceResourceInput> resources;
    if (options.keep_firmware) {
        auto firmware = open_gamecard_firmware_partition(path, application_id, limits);
        if (!firmware)
            return fail(WriterErrorKind::InvalidInput, firmware.error().display());
        resources = std::move(*firmware);
    }
    staged.key =
        NativeFamilyKey{Platform::Switch1, application_id, type, item.version, new_content};
    return staged_.merge_item(addition, std::move(application), std::move(resources),
                              std::move(staged), memory, noted);
}

// Shows that an archived update is a complete view over `primary` before a DLC is tied to it. The
// update is read back and matched to its row, each base file must be in it unchanged, and base and
// update are then planned together and the result compared with the catalog. `base_package` must
// be the one add_item has checked, because its first content meta is taken without a test.
Status NativeAdditionBatch::prove_required_update(
    const ArchivedNative& archive, const SnapshotRow& update, const SnapshotRow& primary,
    const SourcePackage& base_package, const InventoryLimits& limits, const WriterOptions& options,
    std::shared_ptr<uint64_t> budget) {
    const ArchiveIndex& index = archive.index;
    const ArchivedPackage update_view =
        OW_TRY(read_base_native_metadata(archive, update, limits, options, figures, budget));
    const SourcePackage& update_package = update_view.package;
    if (has_error_issue(update_package))
        return std::unexpected(integrity("required update contains invalid native content"));
    const ContentMeta& base_meta = base_package.content_metas.front();
    std::vector<const ContentMeta*> metas;
    for (const ContentMeta& m : update_package.content_metas) {
        // The second test keeps a meta without an id from matching through the default key that
        // content_key_of returns for it.
        if (content_key_of(m.meta_content_id) == update.content_key && m.meta_content_id)
            metas.push_back(&m);
    }
    if (metas.size() != 1 || metas.front()->meta_type != ContentMetaType::Patch ||
        metas.front()->version != update.version ||
        metas.front()->title_id != base_meta.patch_id.value_or(0) ||
        !depends_on(update, primary.identity)) {
        return std::unexpected(integrity("required update identity/native dependency mismatch"));
    }
    const FlatNcaSet update_set = OW_TRY(collect_flat_nca_set(index, update));
    const FlatNcaSet base_set = OW_TRY(collect_flat_nca_set(index, primary));
    const auto& files = index.manifest.files;
    for (const auto& [name, file] : base_set) {
        const auto* other = find_nca_entry(update_set, name);
        if (!other)
            return std::unexpected(integrity("required update omits a base native file"));
        // The range tests come first in the chain, so a bad file index is reported as an integrity
        // error before it is used to read `files`.
        if (file >= files.size() || other->second >= files.size() ||
            files[file].digest != files[other->second].digest ||
            files[file].logical_size != files[other->second].logical_size) {
            return std::unexpected(integrity("required update changed its native base content"));
        }
    }
    // Indexes `files` without range tests, because the loop above has already checked both entries
    // for every base name. It must therefore stay after that loop.
    SharedFileComparator compare = [&](const PlannedFile& a, const PlannedFile&) -> IoResult<bool> {
        const auto* b = find_nca_entry(base_set, a.name);
        if (!b)
            return std::unexpected(IoError::other("shared base file absent"));
        const auto* u = find_nca_entry(update_set, a.name);
        if (!u)
            return std::unexpected(IoError::other("shared update file absent"));
        return same_native_file(index, files[b->second], files[u->second]);
    };
    const NativePlan plan =
        plan_native_content(compare_inventory_duplicates({base_package, update_package}), compare);
    // Stays null when the plan has no family, several families, or no update for the primary
    // program; all three count as an incomplete update.
    const PlannedNativeSnapshot* taken = nullptr;
    if (plan.families.size() == 1) {
        for (const PlannedNativeSnapshot& s : plan.families.front().snapshots) {
            if (s.snapshot_type == SnapshotType::Update && s.program_id == primary.program_id) {
                taken = &s;
                break;
            }
        }
    }
    if (!taken)
        return std::unexpected(integrity("required update is not a complete native view"));
    // Equal counts, together with each planned file being found in the archived set, show that
    // neither side has files the other lacks, as long as names are distinct.
    bool agrees = plan.rejected.empty() && taken->program_id == update.program_id &&
                  taken->build_id.value_or(Digest{}) == update.build_id &&
                  taken->files->size() == update_set.size();
    for (const PlannedFile& f : *taken->files) {
        const auto* entry = find_nca_entry(update_set, f.name);
        agrees = agrees && entry && entry->second < files.size() &&
                 files[entry->second].logical_size == f.size;
    }
    if (!agrees)
        return std::unexpected(
            integrity("required update catalog disagrees with complete native content"));
    const std::vector<const SnapshotRow*> targets = OW_TRY(resolve_native_base_identity(
        index, update.platform, update.application_id, primary.identity));
    // One update can span several program rows that share version and content key. They are
    // gathered so that the planned family is matched against all of them, not just the row the DLC
    // will require.
    std::vector<const SnapshotRow*> update_rows;
    for (const SnapshotRow& row : index.snapshots) {
        if (row.platform == update.platform && row.application_id == update.application_id &&
            row.snapshot_type == SnapshotType::Update && row.version == update.version &&
            row.content_key == update.content_key) {
            update_rows.push_back(&row);
        }
    }
    return resolve_native_program_family(index, update_rows, plan.families.front(),
                                         SnapshotType::Update, &targets);
}

}  // namespace

// `native` is lent to the engine by pointer, so it has to live through edit_archive, and its
// figures are complete only after that call returns.
Result<NativeAdditionResult> add_native_batch(const std::string& archive,
                                              const std::string& destination,
                                              NativeAdditionBatchInput batch,
                                              const WriterOptions& options, bool verify,
                                              std::shared_ptr<RecipeProvider> recipes) {
    if (batch.items.empty())
        return fail(WriterErrorKind::InvalidInput, "native addition batch is empty");
    NativeAdditionBatch native(archive, destination, std::move(batch));
    EditChanges changes;
    changes.recipe_provider = std::move(recipes);
    EditResult edited = OW_TRY(edit_archive(archive, destination, EditRequest{}, options, verify,
                                            &native, false, std::move(changes)));
    NativeAdditionResult result;
    result.outcome = std::move(edited.outcome);
    result.report = edited.native;
    // Set after the report is copied from the engine's result, because that copy would overwrite
    // it.
    result.report.staging_write_bytes = result.outcome.staged_block_bytes;
    result.figures = std::move(native.figures);
    return result;
}

// Edits in place: the archive is its own destination, and no recipe provider is given.
Result<NativeAdditionResult> add_native_batch_paths(const std::string& archive,
                                                    NativeAdditionBatchInput batch,
                                                    const WriterOptions& options, bool verify) {
    return add_native_batch(archive, archive, std::move(batch), options, verify, nullptr);
}

}  // namespace ordwick
