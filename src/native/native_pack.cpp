// The native packing driver: analysis, planning, the first write of the
// independent snapshots, the addition passes and publication of the staging file.
#include "native/native_pack.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "base/temp_file.h"
#include "edit/edit_paths.h"
#include "edit/header_commit.h"
#include "native/duplicate_content.h"
#include "native/native_addition.h"
#include "native/native_plan.h"
#include "native/native_snapshot_builder.h"
#include "native/package_tree.h"
#include "platform/fs.h"
#include "reader/archive_queries.h"

namespace ordwick {

namespace {

// Turns source packages into one archive at the destination. The packages are analysed afresh and
// planned, snapshots without a dependency are written to a staging file, and up to two passes then
// add the dependent ones to it in place. That order matters, because an update needs its base in
// the staging file and a snapshot that depends on an update needs the first pass finished. The
// destination is written only when the staging file is published at the end, so an earlier failure
// or cancel leaves it as it was.
WriterError conversion_cancelled() {
    return make_error(WriterErrorKind::Cancelled, "conversion cancelled");
}

// 0 for snapshots of the first write, 1 for the first addition pass (they
// depend on a base), 2 for the second (they depend on an update).
int pass_of(const PlannedNativeSnapshot& s) {
    if (!s.dependency)
        return 0;
    // An update that names a base gets 1, and a snapshot that names an update gets 2. Any
    // dependency that is not an update counts as a base here.
    return s.dependency->snapshot_type == SnapshotType::Update ? 2 : 1;
}

// The owner of a gamecard's firmware partition: the package's first
// Application meta with a planned Switch 1 family, else its first meta of any
// type with one.
std::optional<uint64_t> firmware_owner(const SourcePackage& package, const NativePlan& plan) {
    // Both platform and application must match, so a family planned for another platform cannot
    // make an application the owner.
    auto planned = [&](uint64_t application_id) {
        return std::any_of(plan.families.begin(), plan.families.end(), [&](const PlannedFamily& f) {
            return f.platform == Platform::Switch1 && f.application_id == application_id;
        });
    };
    for (const ContentMeta& meta : package.content_metas) {
        if (meta.meta_type == ContentMetaType::Application && planned(meta.application_id))
            return meta.application_id;
    }
    // Reached when no Application meta qualifies, for example when a package's only planned
    // content is an update.
    for (const ContentMeta& meta : package.content_metas) {
        if (planned(meta.application_id))
            return meta.application_id;
    }
    return std::nullopt;
}

// The identity of the archived base that a dependency names, from the summary.
std::optional<Digest> base_identity_for(const ArchiveSummary& summary, const DependencyKey& key) {
    for (const ApplicationSummary& app : summary.applications) {
        // The summary holds the platform as a plain number, so the key's enum is cast for the
        // comparison.
        if (app.platform != static_cast<uint8_t>(key.platform) ||
            app.application_id != key.application_id) {
            continue;
        }
        for (const SnapshotSummary& s : app.snapshots) {
            // The program is compared as well as the version, since one application can hold bases
            // of several programs.
            if (s.snapshot_type == SnapshotType::Base && s.program_id == key.program_id &&
                s.version == key.version) {
                return s.identity;
            }
        }
    }
    return std::nullopt;
}

// Collects the snapshots of one pass from all families into a single batch and adds it to the
// staging file. The pass must have at least one snapshot, as an empty batch is an error.
Status run_addition_pass(int pass, const NativePlan& plan, const std::string& staging,
                         const InventoryLimits& limits, bool verify, const WriterOptions& options,
                         NativePackReport& report) {
    // Loaded again for each pass, because the write or pass before it changed what the staging
    // file holds.
    const ArchiveSummary summary = OW_TRY(load_archive_summary(staging, options, verify));
    NativeAdditionBatchInput batch;
    batch.limits = limits;
    std::set<std::tuple<std::string, uint64_t, uint32_t>> taken;
    for (const PlannedFamily& family : plan.families) {
        for (const PlannedNativeSnapshot& s : family.snapshots) {
            // The pass is tested first, so only this pass's snapshots enter the set. An item
            // stands for a whole content meta, so two planned snapshots with the same source,
            // title and version queue it once.
            if (pass_of(s) != pass || !taken.emplace(s.source_path, s.title_id, s.version).second)
                continue;
            NativeAdditionItem item{s.source_path, s.title_id, s.version, std::nullopt};
            // The dependency is present here, since pass_of gives 0 without one and passes start
            // at 1. A snapshot that depends on an update keeps an empty base identity.
            if (s.dependency->snapshot_type == SnapshotType::Base)
                item.base_identity = base_identity_for(summary, *s.dependency);
            batch.items.push_back(std::move(item));
        }
    }
    auto info = path_info(staging);
    if (!info)
        return std::unexpected(io_error(info.error()));
    // The staging file itself counts against the disk budget, and this test also keeps the
    // subtraction below from wrapping.
    if (options.temp_disk_budget < info->size)
        return fail(WriterErrorKind::ResourceLimit, "conversion staging exceeds disk budget");
    WriterOptions pass_options = options;
    // With a budget of 100 GiB and a staging file of 30 GiB, the pass may use 70 GiB more.
    pass_options.temp_disk_budget = options.temp_disk_budget - info->size;
    // The staging file is this run's own until its publication, which flushes
    // it to the disk first; the passes' commits only start its write-back.
    pass_options.durable = 0;
    NativeAdditionResult added =
        OW_TRY(add_native_batch_paths(staging, std::move(batch), pass_options, verify));
    // The staging file exists alongside the pass's own temporary data, so the two are added: 30
    // GiB and a pass peak of 5 GiB give 35 GiB. The largest figure of the run is kept.
    report.peak_temporary_bytes =
        std::max(report.peak_temporary_bytes,
                 saturating_add(info->size, added.outcome.peak_temporary_bytes));
    report.additions.push_back(std::move(added.outcome));
    return {};
}

}  // namespace

// Severity 2 is what counts as an error. Issues between packages are counted along with those
// inside each package.
uint64_t count_error_issues(const Inventory& inventory) {
    uint64_t count = 0;
    for (const SourcePackage& package : inventory.packages) {
        count += static_cast<uint64_t>(
            std::count_if(package.issues.begin(), package.issues.end(),
                          [](const ScanIssue& issue) { return issue.severity == 2; }));
    }
    count += static_cast<uint64_t>(
        std::count_if(inventory.relation_issues.begin(), inventory.relation_issues.end(),
                      [](const ScanIssue& issue) { return issue.severity == 2; }));
    return count;
}

// Takes only the package paths from the inventory passed in; content, relations and issues come
// from a new analysis, so the plan rests on the sources as they are now.
Result<NativePackReport> pack_native_sources(const Inventory& inventory,
                                             const std::string& destination,
                                             const InventoryLimits& limits, bool verify,
                                             const WriterOptions& options) {
    const Stopwatch clock;
    if (is_cancelled(options.cancel))
        return std::unexpected(conversion_cancelled());
    if (inventory.packages.empty())
        return fail(WriterErrorKind::InvalidInput, "empty native inventory");
    // Publication writes to the destination path, so a source at that same path is refused before
    // any work starts.
    for (const SourcePackage& package : inventory.packages) {
        if (same_file_path(package.path, destination))
            return fail(WriterErrorKind::InvalidInput, "destination is a native source");
    }

    std::vector<SourcePackage> packages;
    packages.reserve(inventory.packages.size());
    for (const SourcePackage& package : inventory.packages)
        packages.push_back(analyse_source_package(package.path, limits));
    const Inventory fresh = compare_duplicate_units(std::move(packages), &options.cancel);
    // The steps around these tests return plain values rather than errors, so a cancel has to be
    // looked for after each one before its result is used.
    if (is_cancelled(options.cancel))
        return std::unexpected(conversion_cancelled());
    // A read that failed while the sources were analysed again is the source's
    // failure, whatever the analysis made of the bytes it lacks: it would leave
    // the archive without what they hold (a control's presentation, say).
    for (const SourcePackage& package : fresh.packages) {
        if (const ScanIssue* issue = find_read_failure(package.issues))
            return fail(WriterErrorKind::Io, package.path + ": " + issue->message);
    }
    const NativePlan plan = plan_native_content(fresh, compare_shared_ranges_cancellable(options));
    if (is_cancelled(options.cancel))
        return std::unexpected(conversion_cancelled());
    // Comes before the general refusal below so that the caller gets the planner's own reasons.
    if (!plan.rejected.empty()) {
        return fail(WriterErrorKind::InvalidInput,
                    "native content cannot be converted: " + join_with_separator(plan.rejected));
    }
    // A package without content metas adds nothing to the plan, so one such package stops the run
    // instead of being left out unnoticed.
    const bool empty_package =
        std::any_of(fresh.packages.begin(), fresh.packages.end(),
                    [](const SourcePackage& p) { return p.content_metas.empty(); });
    if (count_error_issues(fresh) != 0 || empty_package || plan.families.empty()) {
        return fail(WriterErrorKind::InvalidInput,
                    "inventory contains rejected, incomplete or ambiguous native content");
    }

    // Placed in the destination's own directory, so publication does not have to move the data
    // from another volume.
    TempFile staging =
        OW_TRY(create_unique_temp_file(destination_directory(destination), ".tq-convert"));
    // Later steps open the staging file by its path, so the handle from its creation is not kept.
    staging.file().close();

    WriterInput input;
    for (const PlannedFamily& family : plan.families) {
        // Takes only snapshots without a dependency. The second callback can therefore answer that
        // no identity is known; the others wait for the addition passes.
        auto built = build_native_application(
            family, [](const PlannedNativeSnapshot& s) { return !s.dependency; },
            [](const DependencyKey&) { return std::optional<Digest>(); });
        if (!built)
            return fail(WriterErrorKind::Io, built.error().text);
        input.applications.push_back(std::move(*built));
    }
    if (options.keep_firmware) {
        for (const SourcePackage& package : fresh.packages) {
            auto resources = open_gamecard_firmware_partition(package.path, 0, limits);
            if (!resources)
                return fail(WriterErrorKind::InvalidInput, resources.error().display());
            // Packages without firmware are skipped before an owner is looked up, so a missing
            // owner is an error only where there is firmware to assign.
            if (resources->empty())
                continue;
            const std::optional<uint64_t> owner = firmware_owner(package, plan);
            if (!owner) {
                return fail(WriterErrorKind::InvalidInput,
                            package.path +
                                ": the cart firmware belongs to no game in this archive; use "
                                "--omit-firmware --no-recipe");
            }
            for (SourceResourceInput& resource : *resources) {
                resource.application_id = *owner;
                input.source_resources.push_back(std::move(resource));
            }
        }
    }

    NativePackReport report;
    report.write = OW_TRY(write_archive(std::move(input), staging.path(), options));
    report.peak_temporary_bytes = report.write.peak_temporary_bytes;

    bool any_pass = false;
    for (int pass = 1; pass <= 2; ++pass) {
        // A pass with nothing to add is skipped, since add_native_batch fails on an empty batch.
        const bool needed =
            std::any_of(plan.families.begin(), plan.families.end(), [&](const auto& f) {
                return std::any_of(
                    f.snapshots.begin(), f.snapshots.end(),
                    [&](const PlannedNativeSnapshot& s) { return pass_of(s) == pass; });
            });
        if (!needed)
            continue;
        OW_TRY(run_addition_pass(pass, plan, staging.path(), limits, verify, options, report));
        any_pass = true;
    }
    // Last point at which a cancel can stop the run before the destination is touched.
    if (is_cancelled(options.cancel))
        return fail(WriterErrorKind::Cancelled, "conversion cancelled before publication");
    // Needed only after an addition pass has committed to the staging file in place, and done
    // before publication so that the published file includes it.
    if (any_pass)
        OW_TRY(mirror_committed_header(staging.path(), options));
    OW_TRY(publish_file_durably(staging.path(), destination));
    // Disarmed only after publication has succeeded; if it fails, the function returns with the
    // staging file still under TempFile's care.
    staging.disarm();
    report.elapsed = clock.elapsed();
    return report;
}

}  // namespace ordwick
