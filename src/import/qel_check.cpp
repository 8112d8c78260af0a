// check-qel: each QEL package matched with its archive snapshot, every package
// file reconciled with the snapshot's listing, then both files read back.
#include "import/qel_check.h"

#include <zstd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "base/checksum.h"
#include "import/qel_classify.h"
#include "import/qel_entry_reader.h"
#include "import/qel_meta.h"
#include "import/qel_overlay.h"
#include "platform/file.h"
#include "reader/archive_queries.h"
#include "reader/archive_views.h"

namespace ordwick {

namespace {

// Checks a QEL against an archive in two phases and stops at the first mismatch. The first phase
// works on metadata: it handles packages in order, finds a snapshot for each, and compares paths,
// sizes and digests. Bases are remembered so that later updates can be laid over them and their
// dependencies tested. Along the way CheckState collects the matched identities, the QEL files
// used and a list of archive contents to read. The second phase starts only after the sweep for
// unmatched archive snapshots has passed, and it reads the data behind those two collections.
constexpr uint64_t kTreeEntryCeiling = 1'000'000;
// Archive blocks are at most 1 MiB; their frames never need a larger window.
constexpr int kArchiveBlockWindowLog = 20;

const char* snapshot_type_name(SnapshotType type) {
    switch (type) {
        case SnapshotType::Base:
            return "Base";
        case SnapshotType::Update:
            return "Update";
        case SnapshotType::Dlc:
            return "Dlc";
        case SnapshotType::StandaloneUpdate:
            return "StandaloneUpdate";
        default:
            return "Unknown";
    }
}

// Names a package in error messages. It also shows the kind codes used throughout: 0 is a base, 1
// an update, and anything else is labelled an add-on. An update with version 65536 becomes "update
// v65536".
std::string package_label(const QelPackage& p) {
    if (p.kind == 0)
        return "base";
    if (p.kind == 1)
        return "update v" + std::to_string(p.version);
    return "add-on " + hex_u64(p.title_id) + " v" + std::to_string(p.version);
}

// One distinct archive content to read back. The description names the first package file that
// queued it, so an error in shared content is reported under that path only.
struct ArchiveReadJob {
    std::string description;
    std::vector<ListedBlock> blocks;
    uint64_t size = 0;
    Digest content_sha256{};
};

// The working state of one check.
struct CheckState {
    // The index and options pointers are borrowed from check_qel and must be set before any helper
    // runs, because the helpers dereference them without a test.
    const QelIndex* index = nullptr;
    std::string archive;
    const WriterOptions* options = nullptr;
    QelCheckCounts counts;
    // Identities of the archive snapshots that some package or child Program has claimed. The
    // final sweep rejects any snapshot not in this set.
    std::set<Digest> matched;
    // Positions in index->files, not paths. A file used by several trees appears once and is
    // therefore read once.
    std::set<uint64_t> qel_files;
    // Archive contents already queued, keyed by their size and whole block
    // list: two Files are read once only when they store the same blocks.
    std::set<std::pair<uint64_t, std::vector<uint32_t>>> queued;
    std::vector<ArchiveReadJob> jobs;
};

// Compares one expected tree with one snapshot in both directions and queues the contents for the
// later read. Only recorded sizes and digests are compared here, and no file data is decoded.
Status reconcile_qel_entries(CheckState& state, const Digest& snapshot,
                             const std::map<std::string, QelTreeFile>& files,
                             const std::string& label) {
    const std::vector<ListedFile> listing =
        OW_TRY(snapshot_file_listing(state.archive, snapshot, *state.options, false));
    // The map points into `listing`, which must stay alive and unchanged while the map is in use.
    // Matched paths are erased from it, so what remains at the end is what the QEL lacks.
    std::map<std::string, const ListedFile*> by_path;
    for (const ListedFile& f : listing)
        by_path.emplace(f.path, &f);
    for (const auto& [path, entry] : files) {
        auto found = by_path.find(path);
        if (found == by_path.end())
            return std::unexpected(qel_error(label + ": " + path + " is missing from the archive"));
        const QelFile& qel = state.index->files[entry.file];
        const ListedFile& archived = *found->second;
        if (archived.size != qel.decoded_size || archived.digest != qel.content_sha256)
            return std::unexpected(qel_error(label + ": " + path + " differs from the QEL"));
        state.counts.files += 1;
        state.qel_files.insert(entry.file);
        std::vector<uint32_t> block_ids;
        block_ids.reserve(archived.blocks.size());
        for (const ListedBlock& block : archived.blocks)
            block_ids.push_back(block.block_id);
        // The insert succeeds only for a new size and block list. If two paths share blocks {4,
        // 5}, counts.files grows by two but only one job is queued.
        if (state.queued.emplace(archived.size, std::move(block_ids)).second)
            state.jobs.push_back(
                {label + ": " + path, archived.blocks, archived.size, qel.content_sha256});
        by_path.erase(found);
    }
    // Walks the listing rather than the leftover map, so the first extra file is reported in
    // listing order.
    for (const ListedFile& f : listing) {
        if (by_path.contains(f.path))
            return std::unexpected(qel_error(label + ": " + f.path + " is not in the QEL"));
    }
    return {};
}

// The one snapshot of `application` that `accept` takes.
Result<const SnapshotSummary*> one_snapshot(
    const ApplicationSummary& application,
    const std::function<bool(const SnapshotSummary&)>& accept, const std::string& missing,
    const std::string& several) {
    // The scan goes on after a hit so that a second match is reported as ambiguous instead of
    // being settled by order. The returned pointer refers into the application's snapshot list and
    // is valid only as long as the summary is.
    const SnapshotSummary* found = nullptr;
    for (const SnapshotSummary& s : application.snapshots) {
        if (!accept(s))
            continue;
        if (found)
            return std::unexpected(qel_error(several));
        found = &s;
    }
    if (!found)
        return std::unexpected(qel_error(missing));
    return found;
}

// An empty `kind` accepts a dependency of any kind on the target. Otherwise target and kind must
// agree in the same dependency entry.
bool depends_on(const SnapshotSummary& s, const Digest& target,
                std::optional<DependencyKind> kind) {
    return std::any_of(s.dependencies.begin(), s.dependencies.end(), [&](const DependencyInput& d) {
        return d.target_snapshot_identity == target && (!kind || d.kind == *kind);
    });
}

// Reads every QEL file used by a reconciled tree to its end. The data is dropped here, so the pass
// fails only on errors reported while opening or reading an entry, or on cancellation passed to
// the reader.
Status read_back_qel_files(CheckState& state, const std::shared_ptr<const std::string>& qel_path) {
    std::vector<uint64_t> order(state.qel_files.begin(), state.qel_files.end());
    // The set yields file numbers in index order. Sorting by data offset makes the pass move
    // forward through the QEL instead of jumping about.
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
        return state.index->files[a].data_offset < state.index->files[b].data_offset;
    });
    Bytes buffer(kQelMaxReadBytes);
    for (uint64_t file : order) {
        auto reader = OW_TRY(open_qel_entry(qel_source_file(state.index->files[file], qel_path),
                                            state.options->cancel));
        // A read of zero bytes marks the end of the entry. Progress counts the bytes returned,
        // which check_qel budgets as the decoded size.
        for (;;) {
            const size_t got = OW_TRY(qel_io(reader->read(buffer)));
            if (got == 0)
                break;
            add_progress_done(*state.options->progress, got);
        }
        state.counts.qel_files_read += 1;
    }
    return {};
}

struct DCtxFree {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// Rebuilds each queued content from its blocks and hashes it against the digest from the QEL, so
// the archive's stored bytes are tested and not just its listing.
Status read_back_archive(CheckState& state) {
    File archive = OW_TRY(qel_io(open_archive_handle(state.archive, *state.options)));
    std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
    // The null test comes first, so the parameter is never set on a missing context. One context
    // then serves all blocks.
    if (!context || ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax,
                                                        kArchiveBlockWindowLog)))
        return std::unexpected(io_error(IoError::other("unable to create a Zstandard decoder")));
    // Orders jobs by their first block's offset to keep reads mostly forward. Jobs without blocks
    // go first, and two of them compare as equal. Without that branch, front() would be called on
    // an empty vector.
    std::stable_sort(state.jobs.begin(), state.jobs.end(),
                     [](const ArchiveReadJob& a, const ArchiveReadJob& b) {
                         if (a.blocks.empty() || b.blocks.empty())
                             return a.blocks.empty() && !b.blocks.empty();
                         return a.blocks.front().offset < b.blocks.front().offset;
                     });
    // Both buffers live outside the loops so that their capacity is reused from block to block.
    // `bytes` only views one of them and is invalid after the next resize.
    Bytes stored;
    Bytes raw;
    for (const ArchiveReadJob& job : state.jobs) {
        Sha256 hash;
        uint64_t count = 0;
        for (const ListedBlock& block : job.blocks) {
            OW_TRY(check_import_cancelled(state.options->cancel));
            stored.resize(block.stored_size);
            OW_TRY(qel_io(archive.read_exact_at(stored, block.offset)));
            ByteSpan bytes = stored;
            // Codec 1 is a Zstandard frame and codec 0 is data stored as is. Other values are
            // refused instead of being hashed as raw bytes.
            if (block.codec == 1) {
                raw.resize(block.logical_size);
                const size_t n = ZSTD_decompressDCtx(context.get(), raw.data(), raw.size(),
                                                     stored.data(), stored.size());
                if (ZSTD_isError(n))
                    return std::unexpected(qel_error(job.description + ": block " +
                                                     std::to_string(block.block_id) + ": " +
                                                     ZSTD_getErrorName(n)));
                // The view covers the n bytes actually produced, not the whole buffer. A frame
                // that decodes to 900 bytes in a block declared as 1000 then fails the size test
                // below, rather than passing with 100 stale bytes.
                bytes = ByteSpan(raw.data(), n);
            } else if (block.codec != 0) {
                return std::unexpected(qel_error(job.description + ": unknown block codec"));
            }
            if (bytes.size() != block.logical_size)
                return std::unexpected(qel_error(job.description + ": block " +
                                                 std::to_string(block.block_id) +
                                                 " has a wrong size"));
            hash.update(bytes);
            count += bytes.size();
            add_progress_done(*state.options->progress, bytes.size());
        }
        // A job without blocks passes only if its size is 0 and its digest is that of empty input.
        if (count != job.size || hash.finish() != job.content_sha256)
            return std::unexpected(
                qel_error(job.description + ": the archive bytes differ from the QEL"));
        state.counts.files_read += 1;
        state.counts.bytes_verified += count;
    }
    return {};
}

}  // namespace

// Adds one package's files and directories to a running total shared by all packages, which bounds
// the sum and not just each tree. `total` is changed only on success.
Status charge_tree_entries(uint64_t& total, const QelPackageTree& tree) {
    // Saturating sums keep an overflow from wrapping to a small, acceptable number. With 999,990
    // entries so far, 8 files and 2 directories reach 1,000,000 and pass; one more entry fails.
    const uint64_t next =
        saturating_add(total, saturating_add(tree.files.size(), tree.directories.size()));
    if (next > kTreeEntryCeiling)
        return std::unexpected(resource_limit_error(
            "QEL packages resolve to more tree entries than the import ceiling"));
    total = next;
    return {};
}

// Runs the whole check and returns its counts. options.progress must not be null, since it is
// dereferenced. With skip_addons, add-on packages claim no snapshot, so an archive that does hold
// add-on snapshots fails the final sweep.
Result<QelCheckCounts> check_qel(const std::string& qel_path, const std::string& archive_path,
                                 bool skip_addons, const ImportLimits& limits,
                                 const WriterOptions& options) {
    SourceReader file = OW_TRY(qel_io(open_source_or_file(qel_path)));
    const QelIndex index = OW_TRY(read_qel_index(file, limits));
    // Tested before any package tree is walked, so an oversized index is refused early.
    if (index.packages.size() > limits.max_snapshots)
        return std::unexpected(
            resource_limit_error("QEL has more packages than the snapshot budget"));
    const auto shared_path = std::make_shared<const std::string>(qel_path);
    const QelReadContext context{shared_path, &index, limits, options.cancel};
    const std::optional<Switch2Association> association = OW_TRY(associate_switch2_update(context));
    const std::optional<QelProgramFamily> family = OW_TRY(resolve_qel_program_family(context));
    OW_TRY(check_indexed_updates(context, family, association));
    const ArchiveSummary summary = OW_TRY(load_archive_summary(archive_path, options, false));

    // Program ID from the NPDM of the first base package in the index, if it has one. It is a
    // fallback for updates that carry no NPDM, and it identifies the parent of an associated
    // update.
    std::optional<uint64_t> base_npdm_program;
    for (const QelPackage& p : index.packages) {
        if (p.kind != 0)
            continue;
        if (auto npdm = OW_TRY(read_qel_package_npdm(context, p)))
            base_npdm_program = npdm->program_id;
        break;
    }

    CheckState state;
    state.index = &index;
    state.archive = archive_path;
    state.options = &options;
    uint64_t tree_entries = 0;
    bool checked_any = false;
    // Without a family: the base tree and identity; with one: per base Program.
    std::optional<std::pair<QelPackageTree, Digest>> kept_base;
    // Keyed by the base's Program ID, so with a family each update finds its own base. Entries
    // exist only for bases already handled.
    std::map<uint64_t, std::pair<QelPackageTree, Digest>> staged_bases;
    std::map<uint64_t, Digest> base_children;  // child Program ID -> identity

    // The order matters: a base has to come before its updates. With a family, an update that
    // comes first is an error; without one, it would be compared without a base tree and its
    // dependency would go untested.
    for (const QelPackage& package : qel_handling_order(index)) {
        OW_TRY(check_import_cancelled(options.cancel));
        if (skip_addons && package.kind == 2)
            continue;
        checked_any = true;
        const std::string label = package_label(package);
        const QelPackageTree own = OW_TRY(walk_qel_package_tree(index, package, limits));
        OW_TRY(charge_tree_entries(tree_entries, own));
        const bool associated =
            association && association->update_positions.contains(package.index);

        // Reconciliation needs the full file list of a snapshot. Bases and add-ons use their own
        // tree, while an update is replaced below by the result of laying it over its base. An
        // update without a family and without a base keeps its own tree.
        QelPackageTree expected = own;
        std::optional<Digest> family_base;
        if (package.kind == 1 && !family) {
            if (kept_base)
                expected = OW_TRY(overlay_associated_update(index, package, kept_base->first, own,
                                                            association, limits));
        } else if (package.kind == 1) {
            // With a family, the update has to name a Program whose base has already been staged.
            // That base supplies both the tree to overlay and the identity the dependency must
            // point to.
            const ProgramMatch match = program_for_package(*family, package);
            if (!match.matched)
                return std::unexpected(qel_error("Switch 2 update has no matching base Program"));
            auto staged = staged_bases.find(match.program_id);
            if (staged == staged_bases.end())
                return std::unexpected(
                    qel_error("Switch 2 update base Program has not been staged"));
            expected = OW_TRY(check_update_overlay(staged->second.first, own));
            family_base = staged->second.second;
        }

        // A family puts all its packages under one application. Otherwise a base uses its own
        // title ID, and an add-on subtracts 0x1000 from its application part, so a part of
        // 0x0100000000011000 gives 0x0100000000010000. An associated update moves to the
        // application of its base.
        uint64_t application_id = 0;
        if (family)
            application_id = family->dlc_application_id;
        else if (package.kind == 0)
            application_id = package.title_id;
        else if (package.kind == 2)
            application_id = title_application_part(package.title_id) - 0x1000;
        else
            application_id = associated ? association->base_application_id
                                        : title_application_part(package.title_id);
        auto app = std::find_if(
            summary.applications.begin(), summary.applications.end(),
            [&](const ApplicationSummary& a) { return a.application_id == application_id; });
        if (app == summary.applications.end())
            return std::unexpected(
                qel_error(label + ": the archive has no application " + hex_u64(application_id)));

        // Picks the Program ID from the first source that has one: the association, the package's
        // NPDM, the family match, the base's NPDM for an update, and last the application ID. It
        // stays empty for add-ons, which are matched by title ID instead.
        std::optional<uint64_t> program;
        if (package.kind != 2) {
            if (associated) {
                program = association->program_id;
            } else if (auto npdm = OW_TRY(read_qel_package_npdm(context, package))) {
                program = npdm->program_id;
            } else if (family && program_for_package(*family, package).matched) {
                program = program_for_package(*family, package).program_id;
            } else if (package.kind == 1 && base_npdm_program) {
                program = base_npdm_program;
            } else {
                program = application_id;
            }
        }
        const SnapshotSummary* matched = OW_TRY(one_snapshot(
            *app,
            [&](const SnapshotSummary& s) {
                if (package.kind == 0)
                    return s.snapshot_type == SnapshotType::Base && s.program_id == program;
                // The type is part of the match: an associated update must be stored as
                // StandaloneUpdate, while any other update may have any type that is_update_type
                // accepts.
                if (package.kind == 1)
                    return s.version == package.version && s.program_id == program &&
                           (associated ? s.snapshot_type == SnapshotType::StandaloneUpdate
                                       : is_update_type(s.snapshot_type));
                return s.snapshot_type == SnapshotType::Dlc &&
                       s.addon_title_id == package.title_id && s.version == package.version;
            },
            label + ": missing from the archive", label + ": several matching snapshots"));
        state.matched.insert(matched->identity);
        state.counts.snapshots += 1;

        // Works out which snapshot this update must depend on. If none is known, as for an update
        // without its base in the QEL, the dependency is not tested.
        if (package.kind == 1) {
            std::optional<Digest> base_identity;
            if (family) {
                base_identity = family_base;
            } else if (kept_base && associated) {
                base_identity = kept_base->second;
                // An associated update builds on the newest earlier update when there is one, not
                // directly on the base. If that update has version 131072, the Update snapshot of
                // version 131072 under the base's Program becomes the required target.
                if (auto earlier = newest_earlier_update(index, package, *association)) {
                    const SnapshotSummary* parent = nullptr;
                    for (const SnapshotSummary& s : app->snapshots) {
                        if (s.snapshot_type == SnapshotType::Update &&
                            s.version == earlier->version && s.program_id == base_npdm_program) {
                            parent = &s;
                            break;
                        }
                    }
                    if (!parent)
                        return std::unexpected(
                            qel_error("legacy parent update is missing from the archive"));
                    base_identity = parent->identity;
                }
            } else if (kept_base) {
                base_identity = kept_base->second;
            }
            const DependencyKind kind =
                associated ? DependencyKind::Requires : DependencyKind::RequiredBase;
            if (base_identity && !depends_on(*matched, *base_identity, kind))
                return std::unexpected(qel_error(label + ": wrong or absent base association"));
        }

        WriterMemory memory = WriterMemory::for_options(options);
        const QelMeta meta = OW_TRY(read_qel_meta_block(
            shared_path, file, index, package, index.file_length, options.cancel, &memory));
        // The NACP is compared only when the QEL package has one. An archive snapshot without any
        // then counts as a difference, because an empty optional is unequal to a filled one.
        if (package.kind != 2 && meta.nacp) {
            const std::optional<Bytes> archived =
                OW_TRY(read_snapshot_nacp(archive_path, matched->identity, options));
            if (archived != meta.nacp)
                return std::unexpected(qel_error(label + ": NACP differs from the QEL"));
            state.counts.nacp += 1;
        }

        // Files of child Programs are stored under snapshots of their own. They are grouped by
        // child name with the rest of the path as key, and must be kept out of the main tree or
        // they would be reported as missing there.
        std::map<std::string, QelTreeFile> main_files;
        std::map<std::string, std::map<std::string, QelTreeFile>> children;
        for (const auto& [path, entry] : expected.files) {
            if (auto split = split_child_program_path(path))
                children[split->first][split->second] = entry;
            else
                main_files.emplace(path, entry);
        }
        OW_TRY(reconcile_qel_entries(state, matched->identity, main_files, label));

        const uint64_t parent_program = matched->program_id.value_or(application_id);
        for (const auto& [name, files] : children) {
            uint64_t n = 0;
            // The index is the decimal text after the first seven characters of the name. substr
            // throws on a shorter name, so split_child_program_path has to return names of at
            // least that length.
            for (char c : name.substr(7)) {
                if (c < '0' || c > '9')
                    return std::unexpected(qel_error("invalid child Program index"));
                n = n * 10 + static_cast<uint64_t>(c - '0');
            }
            // Replaces the low four bits of the parent's Program ID with the index. Parent
            // 0x0100000000010000 with index 2 gives 0x0100000000010002.
            const uint64_t child_program = (parent_program & ~uint64_t{0xF}) | (n & 0xF);
            const SnapshotSummary* child = OW_TRY(one_snapshot(
                *app,
                [&](const SnapshotSummary& s) {
                    return s.program_id == child_program && s.version == package.version &&
                           (package.kind == 0 ? s.snapshot_type == SnapshotType::Base
                                              : is_update_type(s.snapshot_type));
                },
                label + ": missing auxiliary " + name + " (" + hex_u64(child_program) + ")",
                label + ": ambiguous auxiliary " + name));
            // A child in an update must depend on the same child of the base, by any kind of
            // dependency. A child that no handled base contained has nothing to depend on and is
            // let through.
            if (package.kind == 1) {
                auto base_child = base_children.find(child_program);
                if (base_child != base_children.end() &&
                    !depends_on(*child, base_child->second, std::nullopt))
                    return std::unexpected(
                        qel_error(label + ": " + name + " does not require its base"));
            }
            state.matched.insert(child->identity);
            state.counts.snapshots += 1;
            OW_TRY(reconcile_qel_entries(state, child->identity, files, label + "/" + name));
            if (package.kind == 0)
                base_children[child_program] = child->identity;
        }

        // Stored only after the base has been fully reconciled, so later updates are laid over a
        // tree that agreed with the archive listing. Without a family, a later base replaces the
        // earlier one.
        if (package.kind == 0) {
            if (family)
                staged_bases[program.value_or(application_id)] = {expected, matched->identity};
            else
                kept_base = std::pair{expected, matched->identity};
        }
    }
    // Skipping every package would otherwise end in success with all counts at zero.
    if (!checked_any)
        return std::unexpected(qel_error("no package to check"));
    // The loop above proves that each handled package is in the archive; this one proves the
    // reverse, over all applications and not just those a package named.
    for (const ApplicationSummary& app : summary.applications) {
        for (const SnapshotSummary& s : app.snapshots) {
            if (!state.matched.contains(s.identity))
                return std::unexpected(qel_error(
                    std::string("the archive holds a snapshot that is not in the QEL (") +
                    snapshot_type_name(s.snapshot_type) + " v" + std::to_string(s.version) + ")"));
        }
    }
    // Both read passes report progress, so both sizes are added: a 4 MiB file that is read once on
    // each side contributes 8 MiB. Sizes are the decoded ones, matching what the passes count.
    uint64_t total = 0;
    for (const ArchiveReadJob& job : state.jobs)
        total = saturating_add(total, job.size);
    for (uint64_t f : state.qel_files)
        total = saturating_add(total, index.files[f].decoded_size);
    add_progress_total(*options.progress, total);
    OW_TRY(read_back_qel_files(state, shared_path));
    OW_TRY(read_back_archive(state));
    return state.counts;
}

}  // namespace ordwick
