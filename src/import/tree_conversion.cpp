// Tree conversion: start checks, waves of inventory, composition, Catalog input
// and writing, then the read-back identities, comparison, namespace re-check,
// receipt and publication.
#include "import/tree_conversion.h"

#include <algorithm>
#include <cmath>

#include "base/bytes.h"
#include "base/temp_file.h"
#include "import/declared_inventory.h"
#include "import/pinned_root.h"
#include "import/tree_catalog_input.h"
#include "import/tree_composition.h"
#include "import/tree_operations.h"
#include "import/tree_verification.h"
#include "import/verified_source.h"
#include "platform/file_probe.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "reader/archive_queries.h"

namespace ordwick {

namespace {

WriterError limit(const char* message) {
    return resource_limit_error(message);
}

// The canonical path the destination will have.
Result<std::string> canonical_destination(const std::string& destination) {
    // A bare file name has an empty parent, which stands for the current directory.
    const std::string named_parent = parent_path(destination);
    const std::string parent = named_parent.empty() ? std::string(".") : named_parent;
    // Opens the path and asks the handle for its final path, so the containment check in start
    // compares real locations and not the spelling the caller used.
    auto canonical = [](IoResult<File> opened) -> Result<std::string> {
        if (!opened)
            return std::unexpected(io_error(std::move(opened).error()));
        auto path = opened->final_path();
        if (!path)
            return std::unexpected(io_error(std::move(path).error()));
        return std::move(*path);
    };
    if (path_exists(destination)) {
        auto info = path_info(destination);
        if (!info)
            return std::unexpected(io_error(std::move(info).error()));
        // Opened without waiting: a FIFO or a device named here is refused at
        // publication, and must not stall the conversion before it.
        return canonical(info->is_directory ? File::open_directory(destination)
                                            : open_for_reading_without_waiting(destination));
    }
    // Nothing exists at the destination yet, so the parent is resolved and the name appended. The
    // parent directory itself must exist, or opening it fails here.
    std::string name = file_name(destination);
    if (name.empty() || name == "." || name == "..")
        return std::unexpected(invalid_input_error("missing destination filename"));
    std::string directory = OW_TRY(canonical(File::open_directory(parent)));
    return join_path(directory, name);
}

// The keys a declaration needs converted before it: its dependencies' targets
// and its composition base.
std::vector<std::string> prerequisites(const SnapshotDeclaration& declaration) {
    // A base that is also a declared dependency appears twice, which does no harm as callers only
    // ask whether all keys are satisfied.
    std::vector<std::string> out;
    for (const auto& [kind, key] : declaration.dependencies)
        out.push_back(key);
    if (declaration.composition)
        out.push_back(declaration.composition->base);
    return out;
}

// A dry run over the keys, made before any tree is read or written: each pass takes the
// declarations whose needs are all taken already. If A needs B and B needs A, no pass takes either
// and it fails. A key that no declaration has can never be taken, so it ends in the same error.
Status check_order(const std::map<std::string, SnapshotDeclaration>& pending) {
    std::set<std::string> taken;
    std::vector<std::string> remaining;
    for (const auto& [key, declaration] : pending)
        remaining.push_back(key);
    while (!remaining.empty()) {
        std::vector<std::string> now;
        for (const std::string& key : remaining) {
            auto needs = prerequisites(pending.at(key));
            if (std::all_of(needs.begin(), needs.end(),
                            [&](const std::string& k) { return taken.contains(k); }))
                now.push_back(key);
        }
        if (now.empty())
            return std::unexpected(invalid_input_error("cyclic declared dependencies"));
        // Keys are marked only after the whole pass, and `remaining` is changed only here, outside
        // the loop that reads it.
        for (const std::string& key : now) {
            taken.insert(key);
            std::erase(remaining, key);
        }
    }
    return {};
}

// The keys of the next wave, in the order they are converted. A DLC that
// another declaration needs is written in an earlier wave: the writer tells a
// pending DLC target only by type and version, and writes the DLC of one
// version in an order of its own.
std::vector<std::string> build_wave(const std::map<std::string, SnapshotDeclaration>& pending,
                                    const std::map<std::string, DeclaredTree>& converted) {
    std::vector<std::string> wave;
    while (true) {
        // Fixed for the whole pass, so a key found in this pass can satisfy others only in the
        // next. Within the wave, prerequisites therefore come before the trees that need them.
        std::set<std::string> in_wave(wave.begin(), wave.end());
        std::vector<std::string> collected;
        for (const auto& [key, declaration] : pending) {
            if (in_wave.contains(key))
                continue;
            // A composed tree needs its base already written, because convert_tree looks up the
            // base's identity in `written_`. Base B and an update that merely depends on it share
            // a wave; an update composed over B waits for the next one.
            bool composed = declaration.composition.has_value();
            auto needs = prerequisites(declaration);
            bool ready = std::all_of(needs.begin(), needs.end(), [&](const std::string& k) {
                return converted.contains(k) || (!composed && in_wave.contains(k) &&
                                                 pending.at(k).snapshot_type != SnapshotType::Dlc);
            });
            if (ready)
                collected.push_back(key);
        }
        // A pass that adds nothing ends the wave. An empty wave means that no pending key can be
        // converted, which run treats as an error.
        if (collected.empty())
            return wave;
        wave.insert(wave.end(), collected.begin(), collected.end());
    }
}

// The source-resource groups owned by one of `applications`, taken out of `resources`.
std::vector<SourceResourceInput> take_resources(std::vector<SourceResourceInput>& resources,
                                                const std::vector<ApplicationInput>& applications) {
    // Groups of other applications stay behind in their order for a later wave. Whatever is still
    // there at the end makes finish fail.
    std::vector<SourceResourceInput> taken;
    std::vector<SourceResourceInput> kept;
    for (SourceResourceInput& group : resources) {
        bool owned = std::any_of(applications.begin(), applications.end(), [&](const auto& a) {
            return a.platform == group.platform && a.application_id == group.application_id;
        });
        (owned ? taken : kept).push_back(std::move(group));
    }
    resources = std::move(kept);
    return taken;
}

Result<uint64_t> file_size(const std::string& path) {
    auto info = path_info(path);
    if (!info)
        return std::unexpected(io_error(std::move(info).error()));
    return info->size;
}

// True when `row` of the application (`platform`, `application_id`) has the
// scope the snapshot of `tree` is written under.
bool in_written_scope(uint8_t platform, uint64_t application_id, const SnapshotSummary& row,
                      const DeclaredTree& tree) {
    // Compares the content ID and add-on title as well, since DLCs of one application and version
    // differ only in those.
    const SnapshotDeclaration& d = tree.declaration;
    return platform == static_cast<uint8_t>(d.platform) && application_id == d.application_id &&
           row.program_id == tree.scope.program_id.value && row.version == d.numeric_version &&
           row.snapshot_type == d.snapshot_type && row.content_id == d.content_id &&
           row.addon_title_id == d.addon_title_id;
}

// The identity under which the snapshot of `tree` was written.
Result<Digest> written_identity(const ArchiveSummary& summary, const DeclaredTree& tree) {
    std::optional<Digest> found;
    for (const ApplicationSummary& application : summary.applications) {
        for (const SnapshotSummary& row : application.snapshots) {
            if (!in_written_scope(application.platform, application.application_id, row, tree))
                continue;
            // Exactly one row has to match. Taking the first of several could tie later
            // dependencies and the receipt to the wrong snapshot.
            if (found)
                return std::unexpected(invalid_input_error("ambiguous written snapshot scope"));
            found = row.identity;
        }
    }
    if (!found)
        return std::unexpected(invalid_input_error("written snapshot scope absent"));
    return *found;
}

// The staged snapshot of `tree` in an edit's staged addition.
Result<const SnapshotRow*> staged_row(const ArchiveIndex& staged, const DeclaredTree& tree) {
    // The result points into `staged.snapshots`, so it is valid only as long as that index is
    // alive and unchanged.
    const SnapshotRow* found = nullptr;
    for (const SnapshotRow& row : staged.snapshots) {
        if (!in_written_scope(static_cast<uint8_t>(row.platform), row.application_id,
                              summarize_snapshot(row), tree))
            continue;
        if (found)
            return std::unexpected(invalid_input_error("ambiguous written snapshot scope"));
        found = &row;
    }
    if (!found)
        return std::unexpected(invalid_input_error("written snapshot scope absent"));
    return found;
}

// The applications and snapshot rows of an opened archive as a summary shows them.
ArchiveSummary rows_summary(const ArchiveIndex& index) {
    ArchiveSummary summary;
    // Fills only the platform, application ID and snapshot rows; the other fields of the summary
    // keep their defaults.
    for (const ApplicationRow& app : index.applications) {
        ApplicationSummary application;
        application.platform = static_cast<uint8_t>(app.platform);
        application.application_id = app.application_id;
        for (const SnapshotRow& row : index.snapshots)
            if (row.platform == app.platform && row.application_id == app.application_id)
                application.snapshots.push_back(summarize_snapshot(row));
        summary.applications.push_back(std::move(application));
    }
    return summary;
}

std::function<void()>& extension_wave_hook() {
    // One hook for the whole process, created on first use. It is empty until
    // set_extension_wave_hook is called, and write_wave tests for that before calling it.
    static std::function<void()> hook;
    return hook;
}

Duration elapsed_since(double start) {
    // Kept at zero or above because the result is cast to an unsigned count, where a negative
    // value would not fit. 1.5 seconds become 1500000000 nanoseconds.
    double seconds = std::max(0.0, monotonic_seconds() - start);
    return Duration::from_nanos(static_cast<uint64_t>(std::llround(seconds * 1e9)));
}

// The running state of one conversion.
class Conversion {
  public:
    // Keeps references to the limits, options and extras, which must outlive the object; `extras`
    // is used up as trees are converted. `extension` may be null, and commits are then not
    // recorded.
    Conversion(const ImportLimits& limits, const WriterOptions& options, ConversionExtras& extras,
               ConversionMode mode, ExtensionRecord* extension)
        : limits_(limits), options_(options), extras_(extras), mode_(mode), extension_(extension) {}

    Result<ConversionReport> run(const std::string& root, const ImportManifest& manifest,
                                 const std::string& destination);

  private:
    Status start(const std::string& root, const ImportManifest& given,
                 const std::string& destination);
    Status convert_tree(const std::string& key);
    Status write_wave(const std::vector<std::string>& wave);
    Result<std::set<Digest>> screen_held(const std::vector<std::string>& wave,
                                         const ArchiveIndex& source, const ArchiveIndex& staged);
    Status finish();

    const ImportLimits& limits_;
    const WriterOptions& options_;
    ConversionExtras& extras_;
    ConversionMode mode_;
    ExtensionRecord* extension_;

    double started_ = 0;
    ImportManifest manifest_;
    // Shared, as it is handed to the inventory of every tree.
    std::shared_ptr<const PinnedRoot> root_;
    std::string destination_;
    bool replaces_destination_ = false;  // a file was at the destination when the conversion began
    // Set only for a new archive; an Extend run has no stage, and finish uses this to decide
    // whether to publish.
    std::optional<TempFile> staged_;
    std::string archive_;  // the archive being written: the staged file or the destination
    // Declarations not yet converted. convert_tree takes each one out, and run goes on until none
    // is left.
    std::map<std::string, SnapshotDeclaration> pending_;
    // Trees of all waves so far, needed as dependency targets and composition bases. finish moves
    // them out and clears it.
    std::map<std::string, DeclaredTree> converted_;
    std::vector<std::string> order_;
    // Identities read back from the archive after each wave. A key of the wave in progress is not
    // here yet, which is how tree_dependencies recognises a pending target.
    std::map<std::string, Digest> written_;
    // Estimated memory held by the conversion as a whole. It only grows while waves run, is
    // checked against the inventory budget, and is taken off what the writer and the verification
    // may use.
    uint64_t global_charge_ = 0;
    uint64_t work_used_ = 0;
    // Counts the files of every converted tree, so a file taken over from a base is counted again
    // in each tree composed over it.
    uint64_t source_bytes_used_ = 0;
    TreeCatalog catalog_;
    ConversionReport report_;
};

Status Conversion::start(const std::string& root, const ImportManifest& given,
                         const std::string& destination) {
    started_ = monotonic_seconds();
    OW_TRY(check_import_cancelled(options_.cancel));
    if (!options_.verify)
        return std::unexpected(
            invalid_input_error("extracted conversion requires full output verification"));
    // Parsed again from the text instead of taking the given object, so the declarations used
    // here, and the manifest the receipt stores, come from that text under these limits.
    manifest_ = OW_TRY(parse_import_manifest_text(given.text, limits_));
    PinnedRoot pinned = OW_TRY(pin_source_root(root));
    if (!extras_.snapshots.empty())
        pinned = with_declared_files(std::move(pinned), extras_.declared_files);
    root_ = std::make_shared<const PinnedRoot>(std::move(pinned));

    std::string canonical = OW_TRY(canonical_destination(destination));
    // Writing below the source root would change the very package being read. The canonical path
    // serves only this check; the destination keeps the spelling it was given.
    if (path_lies_below(canonical, root_->root_path()))
        return std::unexpected(invalid_input_error("destination lies inside the source package"));
    destination_ = destination;
    // Recorded before anything is written, as finish chooses between replacing a file and creating
    // a new one by the state at the start.
    replaces_destination_ = path_exists(destination);

    for (const SnapshotDeclaration& declaration : manifest_.declarations)
        pending_.emplace(declaration.key, declaration);
    OW_TRY(check_order(pending_));

    // The first charge: the extras, 4096 bytes per declaration and 8 per byte of manifest text.
    // Three declarations and a text of 10000 bytes give 12288 + 80000 = 92288 on top of the
    // extras.
    global_charge_ = saturating_add(
        extras_.memory_estimate, saturating_add(saturating_mul(4096, manifest_.declarations.size()),
                                                saturating_mul(8, manifest_.text.size())));

    if (mode_ == ConversionMode::NewArchive) {
        std::string parent = parent_path(destination);
        auto staged = create_unique_temp_file(parent, ".tq-tree");
        if (!staged)
            return std::unexpected(
                with_phase(std::move(staged).error(), "allocate conversion stage"));
        // Drops the open handle; from here on the stage is used by its path, which has to be read
        // before `staged` is moved into the member.
        staged->file() = File();
        archive_ = staged->path();
        staged_.emplace(std::move(*staged));
    } else {
        // Extend works on the destination itself, so each wave is committed there as it is
        // written.
        archive_ = destination;
    }
    return {};
}

Status Conversion::convert_tree(const std::string& key) {
    // Taken out at once, so the key has to be pending. A failure later on does not put it back, as
    // it ends the whole run.
    auto node = pending_.extract(key);
    SnapshotDeclaration declaration = std::move(node.mapped());

    // Has to come before the subtractions below, which would wrap around if the charge were above
    // the budget.
    if (global_charge_ > limits_.inventory_bytes)
        return std::unexpected(limit("global import inventory budget"));
    // A tree's inventory needs at least 1 MiB of what is left.
    if (limits_.inventory_bytes - global_charge_ < kMiB)
        return std::unexpected(
            limit("global import inventory budget leaves less than 1 MiB for a tree inventory"));
    ImportLimits tree_limits = limits_;
    // Each tree gets only what earlier trees left over: inventory memory, validation work and
    // source bytes. The saturating subtraction gives 0, not a huge number, once a budget is used
    // up.
    tree_limits.inventory_bytes = limits_.inventory_bytes - global_charge_;
    tree_limits.max_work_bytes = saturating_sub(limits_.max_work_bytes, work_used_);
    tree_limits.max_total_bytes = saturating_sub(limits_.max_total_bytes, source_bytes_used_);

    static const std::vector<QelSourceRef> no_streamed;
    auto streamed = extras_.source_refs.find(key);
    DeclaredTree tree = OW_TRY(
        inventory_tree(root_, declaration, manifest_.text_sha256, tree_limits, options_.cancel,
                       streamed == extras_.source_refs.end() ? no_streamed : streamed->second));

    // Saved before the composition replaces `tree`, so the work done on the partial tree is not
    // lost from the total.
    uint64_t work = tree.executable_work;
    if (declaration.composition) {
        if (tree.executable_work > tree_limits.max_work_bytes)
            return std::unexpected(limit("composition validation work budget"));
        const std::string& base = declaration.composition->base;
        // Both lookups by `.at` rely on build_wave, which admits a composed tree only after its
        // base was converted and written in an earlier wave.
        tree = OW_TRY(
            compose_tree(std::move(tree), converted_.at(base), written_.at(base), tree_limits));
        work = OW_TRY(checked_add(work, tree.executable_work, "composition work overflow"));
    }

    // The charge stays for the rest of the run because `converted_` keeps the tree. For a composed
    // tree the estimate covers all its entries, the base's included.
    global_charge_ =
        OW_TRY(checked_add(global_charge_, tree.memory_estimate, "inventory memory overflow"));
    if (global_charge_ > limits_.inventory_bytes)
        return std::unexpected(limit("global import inventory budget"));
    work_used_ = OW_TRY(checked_add(work_used_, work, "executable work overflow"));
    report_.executable_work =
        OW_TRY(checked_add(report_.executable_work, work, "executable work overflow"));
    for (const auto& [path, file] : tree.files)
        source_bytes_used_ =
            OW_TRY(checked_add(source_bytes_used_, file.size, "source size overflow"));
    // Checks the totals over all trees, since composing can bring in more files and work than the
    // limits given to the partial tree's inventory allowed for.
    if (work_used_ > limits_.max_work_bytes || source_bytes_used_ > limits_.max_total_bytes)
        return std::unexpected(limit("global source/validation work budget"));

    // The display metadata gets what is left of the inventory budget now.
    ImportLimits catalog_limits = tree_limits;
    catalog_limits.inventory_bytes = limits_.inventory_bytes - global_charge_;
    // By now the dependencies from this wave are in `converted_`, as build_wave puts them first.
    // The tree itself is added only after this call, which still reads it.
    uint64_t metadata =
        OW_TRY(catalog_.add_tree(tree, converted_, written_, extras_, catalog_limits));
    global_charge_ = saturating_add(global_charge_, metadata);
    if (global_charge_ > limits_.inventory_bytes)
        return std::unexpected(limit("global import inventory budget"));

    converted_.insert_or_assign(key, std::move(tree));
    // Remembers the conversion order, in which the prerequisites come first; finish compares and
    // re-checks the trees in it.
    order_.push_back(key);
    return {};
}

Status Conversion::write_wave(const std::vector<std::string>& wave) {
    // The trees stay in memory while the writer runs, so both share one memory limit. The check
    // also keeps the subtraction below from wrapping.
    if (global_charge_ > options_.memory_limit)
        return std::unexpected(limit("combined import/writer memory budget"));
    WriterOptions wave_options = options_;
    wave_options.memory_limit = options_.memory_limit - global_charge_;

    WriterInput input;
    // Empties the catalog's records for this wave, then picks the source resources of just those
    // applications, so that each group is written together with its owner.
    input.applications = catalog_.take_wave(extras_);
    input.source_resources = take_resources(extras_.resources, input.applications);

    // The absence of a write report marks the first wave of a new archive. Later waves find an
    // archive in the stage and add to it by an edit, as Extend does from its first wave on.
    if (mode_ == ConversionMode::NewArchive && !report_.write_report) {
        auto written = write_archive(std::move(input), archive_, wave_options);
        if (!written)
            return std::unexpected(with_phase(std::move(written).error(), "write initial tree"));
        report_.peak_temporary_bytes = written->peak_temporary_bytes;
        report_.write_report = std::move(*written);
    } else {
        uint64_t size_before = OW_TRY(file_size(archive_));
        if (mode_ == ConversionMode::NewArchive) {
            // The staged archive takes up temporary disk space itself and counts against that
            // budget: with 10 GiB allowed and 4 GiB staged, the edit gets 6 GiB. In Extend mode
            // the archive is the destination and is not counted.
            if (size_before > options_.temp_disk_budget)
                return std::unexpected(limit("combined staged/repack disk budget"));
            wave_options.temp_disk_budget = options_.temp_disk_budget - size_before;
        }
        EditRequest request;
        request.addition = std::move(input);
        if (mode_ == ConversionMode::Extend) {
            // Holds `wave` by reference, which is sound because the edit that calls it finishes
            // before this method returns.
            request.screen_addition = [&](const ArchiveIndex& source, const ArchiveIndex& staged) {
                return screen_held(wave, source, staged);
            };
        }
        auto edited =
            apply_archive_edit(archive_, archive_, std::move(request), wave_options, false);
        // Recorded before the outcome is unwrapped and before the read-back below, so the caller
        // still learns of this commit if a later step or wave fails.
        if (edited && edited->commit && extension_)
            extension_->committed.push_back(*edited->commit);
        // Runs after every edit in Extend mode, including one that failed, as the error is only
        // returned by the next statement.
        if (mode_ == ConversionMode::Extend && extension_wave_hook())
            extension_wave_hook()();
        EditOutcome outcome = OW_TRY(std::move(edited));
        // The archive as it was before the edit and the edit's own temporary data exist side by
        // side, so they are added. The report keeps the highest sum of all waves.
        report_.peak_temporary_bytes =
            std::max(report_.peak_temporary_bytes,
                     saturating_add(size_before, outcome.peak_temporary_bytes));
        report_.edit_outcomes.push_back(std::move(outcome));
    }

    // The identities are read back from the archive and not computed here. Dependencies in later
    // waves then refer to what was really written, in place of the pending identities.
    ArchiveSummary summary = OW_TRY(load_archive_summary(archive_, wave_options, false));
    for (const std::string& key : wave)
        written_[key] = OW_TRY(written_identity(summary, converted_.at(key)));
    return {};
}

// Judged under the edit's lock against the archive as it is committed: a tree
// of the wave whose scope the archive holds already must have come out as a
// snapshot it holds (same identity), which is then not added again.
Result<std::set<Digest>> Conversion::screen_held(const std::vector<std::string>& wave,
                                                 const ArchiveIndex& source,
                                                 const ArchiveIndex& staged) {
    // Built from the edit's own source index, so the answer fits the archive as it is under the
    // lock and not an earlier reading of it.
    const ArchiveSummary committed = rows_summary(source);
    std::set<Digest> held;
    for (const std::string& key : wave) {
        const DeclaredTree& tree = converted_.at(key);
        // The usual case: the version is new to the archive and there is nothing to screen.
        if (!archive_holds_version(committed, tree.declaration))
            continue;
        const SnapshotRow* row = OW_TRY(staged_row(staged, tree));
        // Matching on version alone is not enough. Only an equal identity shows that the same
        // snapshot is there already; the same version with another identity is a conflict and
        // stops the edit.
        const bool identical =
            std::any_of(source.snapshots.begin(), source.snapshots.end(),
                        [&](const SnapshotRow& s) { return s.identity == row->identity; });
        if (!identical)
            return std::unexpected(
                invalid_input_error(key + ": the archive already holds this version"));
        held.insert(row->identity);
    }
    return held;
}

Status Conversion::finish() {
    // The trees are still held in memory, so verification may use only what remains after their
    // charge.
    if (global_charge_ > options_.memory_limit)
        return std::unexpected(limit("combined verification memory budget"));
    WriterOptions verify_options = options_;
    verify_options.memory_limit = options_.memory_limit - global_charge_;

    // add_tree removes each retained snapshot it uses and take_resources each group it assigns.
    // Anything left belongs to no written snapshot and would be lost silently.
    if (!extras_.snapshots.empty() || !extras_.resources.empty())
        return std::unexpected(
            invalid_input_error("restoration metadata or resources have no written owner"));

    // The trees are shared from here on, as the byte comparison reads them.
    std::map<std::string, std::shared_ptr<const DeclaredTree>> trees;
    // Moving leaves empty trees behind in the map, so it is cleared right after and `trees` is the
    // only place to look them up from here on.
    for (auto& [key, tree] : converted_)
        trees.emplace(key, std::make_shared<const DeclaredTree>(std::move(tree)));
    converted_.clear();
    // The comparison with the source bytes runs only at this setting. The namespace re-check below
    // runs in every case.
    if (limits_.paranoid == 1) {
        std::vector<TreeVerificationItem> items;
        for (const std::string& key : order_)
            items.push_back(TreeVerificationItem{written_.at(key), trees.at(key)});
        auto compared = verify_tree_against_sources(archive_, items, verify_options);
        if (!compared)
            return std::unexpected(with_phase(std::move(compared).error(), "byte comparison"));
        report_.compared_bytes = *compared;
    }

    // Done after all reading of the sources, so a package that changed during the conversion is
    // found before the receipt is written and a new archive published.
    for (const std::string& key : order_)
        OW_TRY(rehash_source_namespace(*trees.at(key), limits_, options_.cancel));

    ProvenanceReceipt& receipt = report_.receipt;
    receipt.manifest = manifest_;
    for (const auto& [key, tree] : trees)
        receipt.snapshots.emplace(key, snapshot_provenance(*tree, written_.at(key)));
    // Loaded afresh, so the receipt is checked against the finished archive with the snapshots of
    // all waves.
    ArchiveSummary summary = OW_TRY(load_archive_summary(archive_, verify_options, false));
    OW_TRY(check_receipt_against_archive(receipt, summary));
    ImportLimits receipt_limits = limits_;
    // The receipt must keep within both the import's inventory budget and the memory that is left.
    receipt_limits.inventory_bytes = std::min(limits_.inventory_bytes, verify_options.memory_limit);
    OW_TRY(write_provenance_receipt(receipt, receipt_limits));

    // The last point at which a cancellation takes effect; once publication has begun it is no
    // longer looked at.
    OW_TRY(check_import_cancelled(options_.cancel));
    // Only a new archive is published here. An Extend run has already committed its waves to the
    // destination.
    if (staged_) {
        // A destination that was free at the start is never replaced: a file
        // that appeared there since is kept and the conversion fails.
        auto published = replaces_destination_ ? publish_file_durably(archive_, destination_)
                                               : publish_new_file(archive_, destination_, true);
        if (!published)
            return std::unexpected(with_phase(std::move(published).error(), "final publication"));
        // Only after a successful publication is the temporary file released; on any earlier
        // return it is still under the TempFile's control.
        staged_->disarm();
    }
    return {};
}

// Checks everything that can be checked up front, then alternates between converting all trees of
// a wave and writing them together, and finally verifies and publishes. The report is moved out at
// the end and the state is used up, so an object serves for one run.
Result<ConversionReport> Conversion::run(const std::string& root, const ImportManifest& manifest,
                                         const std::string& destination) {
    OW_TRY(start(root, manifest, destination));
    while (!pending_.empty()) {
        OW_TRY(check_import_cancelled(options_.cancel));
        std::vector<std::string> wave = build_wave(pending_, converted_);
        // check_order has already ruled cycles out; this keeps the loop from spinning forever
        // should no pending key become ready.
        if (wave.empty())
            return std::unexpected(invalid_input_error("cyclic declared dependencies"));
        // The order of the wave matters: a tree may depend on one converted just before it.
        for (const std::string& key : wave)
            OW_TRY(convert_tree(key));
        OW_TRY(write_wave(wave));
    }
    OW_TRY(finish());
    report_.elapsed = elapsed_since(started_);
    return std::move(report_);
}

}  // namespace

WriterError with_phase(WriterError error, std::string_view phase) {
    // Puts the phase in front, as in "byte comparison: ...", and leaves the rest of the error as
    // it was, so callers can still tell its kind.
    error.message = std::string(phase) + ": " + error.message;
    return error;
}

Result<ConversionReport> convert_trees(const std::string& root, const ImportManifest& manifest,
                                       const std::string& destination, ConversionMode mode,
                                       const ImportLimits& limits, const WriterOptions& options,
                                       ConversionExtras& extras, ExtensionRecord* extension) {
    // A fresh object for each call, so no budgets, scopes or identities carry over from one
    // conversion to the next. What does change for the caller is `extras`, which is consumed, and
    // `extension`, which collects the commits.
    Conversion conversion(limits, options, extras, mode, extension);
    return conversion.run(root, manifest, destination);
}

void set_extension_wave_hook(std::function<void()> hook) {
    // Replaces the earlier hook; passing an empty function turns it off.
    extension_wave_hook() = std::move(hook);
}

}  // namespace ordwick
