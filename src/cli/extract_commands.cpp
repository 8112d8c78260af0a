// "extract", "extract-ncas" and "extract-exefs": the dump layout, the export
// of each snapshot, "extracted.tqimport" and the restoration recipe.
#include "cli/extract_commands.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/compression_pool.h"
#include "base/folder_tree.h"
#include "base/utf8.h"
#include "cli/archive_command.h"
#include "cli/contents_command.h"
#include "cli/progress_reporter.h"
#include "cli/review_trail.h"
#include "cli/run_context.h"
#include "import/import_manifest.h"
#include "import/npdm_validate.h"
#include "import/pinned_root.h"
#include "native/nacp.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "reader/archive_queries.h"
#include "restore/native_export.h"
#include "restore/restoration_writer.h"

namespace ordwick {
namespace {

// Size cap for the main.npdm that npdm_profile_word reads. It is compared before the buffer is
// allocated, so a larger file costs no memory and gives "none".
constexpr uint64_t kMaxManifestNpdm = 1'048'576;

// Which command run_extraction serves: Tree for "extract", Ncas for "extract-ncas". Only Tree
// leads to an import manifest and a restoration recipe; Ncas leaves out the snapshots that have no
// content ID.
enum class ExtractKind { Tree, Ncas };

// One snapshot to export. The two pointers lead into the ArchiveSummary held by run_extraction, so
// that summary must outlive the plan and stay unchanged. Several entries may want the same folder;
// name stays empty until name_folders has seen the whole plan.
struct PlanEntry {
    std::optional<uint64_t> program_id;
    std::string folder;
    Digest identity{};
    const ApplicationSummary* application = nullptr;
    const SnapshotSummary* snapshot = nullptr;
    std::string name;           // the folder made unique
    bool kept_as_ncas = false;  // an incomplete base written as its stored NCA files
};

// The type field of a manifest snapshot line. The default branch would also take an unknown type,
// but run_extraction puts only the four known types into the plan, so here it stands for
// StandaloneUpdate.
std::string type_word(SnapshotType type) {
    switch (type) {
        case SnapshotType::Base:
            return "base";
        case SnapshotType::Update:
            return "update";
        case SnapshotType::Dlc:
            return "dlc";
        default:
            return "standalone-update";
    }
}

// The role field of a manifest snapshot line. A snapshot without a Program ID gives "none"; a
// Program ID that the application does not list gives "unknown", as does a listed one that is
// neither primary nor auxiliary.
std::string role_word(const ApplicationSummary& application, std::optional<uint64_t> program) {
    if (!program)
        return "none";
    for (const ProgramSummary& p : application.programs) {
        if (p.program_id != *program)
            continue;
        if (p.kind == ProgramKind::Primary)
            return "primary";
        if (p.kind == ProgramKind::Auxiliary)
            return "auxiliary";
        return "unknown";
    }
    return "unknown";
}

// Words for the progress notes only; the label does not choose how a snapshot is exported. The
// order of the tests matters: the NCA export comes first because it applies whatever the snapshot
// holds, and the base test counts only for snapshots with a content ID.
std::string export_label(ExtractKind kind, const SnapshotSummary& snapshot) {
    if (kind == ExtractKind::Ncas)
        return "native NCA files (byte-for-byte export)";
    if (!snapshot.content_id)
        return "extracted tree (complete stored files)";
    if (snapshot.snapshot_type == SnapshotType::Base && !snapshot.complete_native_base)
        return "incomplete native base (NCA preservation; executable supplied by update)";
    return "native ExeFS/RomFS (IVFC verified; BKTR requires exact base; unsupported layouts "
           "fail without partial output)";
}

// Tells whether a text holds a C0 control, DEL or a C1 control. It tests decoded characters, not
// bytes: U+0100 is stored as C4 80, and a byte test would take the 80 for a C1 control. Stepping
// by n keeps the index at the start of a character.
bool has_control_character(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const auto [c, n] = decode_utf8_at(text, i);
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
            return true;
        i += n;
    }
    return false;
}

// The profile word of the exported "exefs/main.npdm", "none" when it is
// missing, too large or valid under neither profile.
std::string npdm_profile_word(const std::string& folder) {
    // Each failure from here on gives "none" instead of an error, so a snapshot without a usable
    // main.npdm is still declared in the manifest.
    auto root = pin_source_root(folder);
    if (!root)
        return "none";
    auto file = open_pinned_relative(*root, "exefs/main.npdm");
    if (!file)
        return "none";
    auto info = file->info();
    if (!info || info->size > kMaxManifestNpdm)
        return "none";
    Bytes bytes(static_cast<size_t>(info->size));
    if (!file->read_exact_at(bytes, 0))
        return "none";
    // The first profile that accepts the bytes gives the word, so the 2048 form takes precedence
    // over the 3072 form.
    if (validate_npdm(bytes, NpdmProfile::MetaAcid2048V1))
        return "meta-acid2048-v1";
    if (validate_npdm(bytes, NpdmProfile::MetaAcid3072V1))
        return "meta-acid3072-v1";
    return "none";
}

// The manifest text of the exported snapshots, in summary order. A base kept
// as its NCA files holds no extracted tree that an import could read: it is
// not declared, and no declaration depends on it.
RunResult<std::string> manifest_text(const std::string& archive, const std::string& new_folder,
                                     const std::vector<PlanEntry>& plan,
                                     const WriterOptions& options) {
    // Filled before any line is written, so that a dependency on a snapshot that comes later in
    // the plan is found as well.
    std::map<Digest, const PlanEntry*> exported;
    for (const PlanEntry& entry : plan) {
        if (!entry.kept_as_ncas)
            exported[entry.identity] = &entry;
    }
    // Each record is one line with tab-separated fields. A snapshot's own line comes first, then
    // its addon, dependency and text lines, which repeat its identity to refer back to it.
    std::string text = "TQIMPORT\t1\n";
    for (const PlanEntry& entry : plan) {
        if (entry.kept_as_ncas)
            continue;
        const ApplicationSummary& application = *entry.application;
        const SnapshotSummary& snapshot = *entry.snapshot;
        const std::optional<std::string> platform =
            platform_word(static_cast<Platform>(application.platform));
        // With a single application run_extraction never looks at the platform word, so this can
        // be the first place where an unknown platform shows. The files are already exported by
        // then, and the caller keeps them.
        if (!platform)
            return fail_text("unknown restoration platform");
        const std::string id = to_hex(snapshot.identity);
        // Two fields depend on earlier steps: the folder name must be the final one from
        // name_folders, and the profile word is read from the exported files on disk. This
        // function therefore has to run after the export loop.
        text += "snapshot\t" + id + "\t" + entry.name + "\t" + *platform + "\t" +
                hex_u64(application.application_id) + "\t" +
                (snapshot.program_id ? hex_u64(*snapshot.program_id) : "-") + "\t" +
                role_word(application, snapshot.program_id) + "\t" +
                type_word(snapshot.snapshot_type) + "\t" + std::to_string(snapshot.version) +
                "\tcomplete\tmaterialized-v1\t" +
                npdm_profile_word(join_path(new_folder, entry.name)) + "\n";
        if (snapshot.snapshot_type == SnapshotType::Dlc) {
            // The same lookup names the "dlc/" folder in run_extraction, so the addon line and the
            // folder carry the same ID.
            const uint64_t title = OW_TRY(find_meta_nca(archive, snapshot, options));
            text += "addon\t" + id + "\t" + hex_u64(title) + "\n";
        }
        for (const DependencyInput& dependency : snapshot.dependencies) {
            // A dependency is written only if its target is declared in this manifest; one that
            // points to a skipped snapshot or to a base kept as NCA files is dropped.
            // Recommendations are dropped even when their target is present.
            if (!exported.contains(dependency.target_snapshot_identity) ||
                dependency.kind == DependencyKind::Recommends)
                continue;
            text +=
                "dependency\t" + id + "\t" +
                (dependency.kind == DependencyKind::RequiredBase ? "required-base" : "requires") +
                "\t" + to_hex(dependency.target_snapshot_identity) + "\n";
        }
        const SnapshotPresentation presentation =
            OW_TRY(read_snapshot_presentation(archive, options, snapshot.identity, false));
        // The title and publisher stored in the archive win; the NACP below only fills what is
        // absent. The display version comes from the NACP alone.
        std::optional<std::string> title = presentation.title;
        std::optional<std::string> publisher = presentation.publisher;
        std::string display_version;
        // A NACP shorter than 16384 bytes is passed over whole, which leaves the display version
        // empty and its line unwritten.
        if (presentation.nacp && presentation.nacp->size() >= 16384) {
            const NacpInfo info = read_nacp(*presentation.nacp);
            // The first entry with a name gives the title and the first with a publisher gives the
            // publisher, so the two may come from different entries.
            for (const NacpTitle& t : info.titles) {
                if (!title && t.name)
                    title = t.name;
                if (!publisher && t.publisher)
                    publisher = t.publisher;
            }
            display_version = nacp_title_and_version(*presentation.nacp).second;
        }
        const std::pair<const char*, std::optional<std::string>> values[] = {
            {"title", title},
            {"publisher", publisher},
            {"display-version",
             display_version.empty() ? std::nullopt : std::optional(display_version)}};
        // A tab or line break inside a value would split the record into false fields or lines, so
        // a value with a control character is left out. Absent and empty values get no line
        // either.
        for (const auto& [word, value] : values) {
            if (value && !value->empty() && !has_control_character(*value))
                text += std::string(word) + "\t" + id + "\t" + *value + "\n";
        }
    }
    return text;
}

// The limits under which write_manifest parses its own text. Most are fixed; the snapshot count
// also follows max_entries, and the inventory gets a quarter of the memory limit up to 1 GiB: a
// limit of 2 GiB gives 512 MiB, one of 8 GiB gives 1 GiB.
ImportLimits manifest_limits(const WriterOptions& options) {
    ImportLimits limits = default_import_limits();
    limits.max_manifest_bytes = 16'777'216;
    limits.max_snapshots = std::min<uint64_t>(options.max_entries, 4096);
    limits.max_nodes = 100'000;
    limits.max_path_bytes = 4096;
    limits.max_path_depth = 64;
    limits.max_file_bytes = uint64_t{1} << 40;
    limits.max_total_bytes = uint64_t{1} << 42;
    limits.max_segment_bytes = 268'435'456;
    limits.max_image_bytes = 536'870'912;
    limits.max_work_bytes = uint64_t{1} << 32;
    limits.inventory_bytes = std::min<uint64_t>(options.memory_limit / 4, uint64_t{1} << 30);
    limits.paranoid = false;
    return limits;
}

// Parses the text back and writes it as a new "extracted.tqimport"; a failed
// write removes the file again.
RunStatus write_manifest(const std::string& path, const std::string& text,
                         const WriterOptions& options) {
    // The parsed result is dropped; the call only proves that the text can be read as a manifest.
    // It comes before the write so that a rejected text leaves no file behind.
    OW_TRY(parse_import_manifest_text(text, manifest_limits(options)));
    OW_TRY(write_review_file(path, text));
    return {};
}

// The unique folder names of step "folder name": a hyphen and the Program ID
// where another entry shares the folder, and the identity's first 16 digits
// where one also shares the Program ID.
void name_folders(std::vector<PlanEntry>& plan) {
    // Entries are compared by folder, which this function never changes, and not by name. The
    // result therefore does not depend on the order of the plan.
    for (PlanEntry& entry : plan) {
        entry.name = entry.folder;
        if (!entry.program_id)
            continue;
        // The inner loop also meets the entry itself, so both counts are at least 1 and a clash
        // starts at 2. Two updates of version 65536 for different programs share "updates/65536"
        // and each gets its Program ID added; if the programs are equal too, part of the identity
        // follows.
        size_t same_folder = 0, same_program = 0;
        for (const PlanEntry& other : plan) {
            if (other.folder != entry.folder)
                continue;
            ++same_folder;
            same_program += other.program_id == entry.program_id;
        }
        if (same_folder < 2)
            continue;
        entry.name = entry.folder + "-" + hex_u64(*entry.program_id);
        if (same_program >= 2)
            entry.name += "-" + to_hex(entry.identity).substr(0, 16);
    }
}

// Creates every missing parent folder of `path` below `root` (which exists).
RunStatus create_parents(const std::string& root, const std::string& relative) {
    std::string at = root;
    size_t start = 0;
    // Only the parts before a slash are created, not the last one: "dlc/ID/0" makes "dlc" and
    // "dlc/ID" and leaves "0" to the exporter. A name without a slash, such as "base", makes
    // nothing.
    for (size_t slash = relative.find('/'); slash != std::string::npos;
         slash = relative.find('/', start)) {
        at = join_path(at, relative.substr(start, slash - start));
        start = slash + 1;
        // Snapshots share parents: the second update finds "updates" already made by the first.
        if (path_exists(at))
            continue;
        OW_TRY(create_directory(at));
    }
    return {};
}

// The folder to create for NEW_FOLDER: trailing "." components name the
// folder before them ("p1/." is "p1"), which is the one created.
std::string folder_to_create(const std::string& path) {
    std::string folder = path;
    // Slashes and dots can alternate, so both are stripped in turn: "p1/./" becomes "p1/.", then
    // "p1/", then "p1". The size checks keep a lone "/" or "." as it is, so the result is not
    // emptied.
    for (;;) {
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        if (folder.size() < 2 || !folder.ends_with("/."))
            return folder;
        folder.pop_back();
    }
}

// The real path of the folder just created, or the name as given when it
// cannot be read.
std::string real_folder_path(const std::string& folder) {
    auto handle = File::open_directory(folder);
    if (!handle)
        return folder;
    auto path = handle->final_path();
    return path ? *path : folder;
}

// Plans all snapshots first, then creates the folder, exports in plan order, and for a tree writes
// the manifest and then the recipe. An error while planning leaves nothing on disk, and a failed
// export removes the new folder. After the export the files are kept: a failed manifest is a
// warning, and so is a failed recipe unless the run was cancelled or the recipe is required.
RunStatus run_extraction(CommandCall& call, ExtractKind kind) {
    const std::string& archive = call.positional.at(1);
    const std::string& new_folder = call.positional.at(2);
    WriterOptions options = call.writer;
    // Raises a smaller budget to 256 in this copy alone. The recipe is given call.writer further
    // down and so works with the caller's own budget.
    options.temp_disk_budget = std::max<uint64_t>(options.temp_disk_budget, 256);
    ProgressReporter reporter = start_counter_progress(call.options.frontend, options.progress);

    const ArchiveSummary summary = OW_TRY(load_archive_summary(archive, options, false));
    // These two only choose the notices below; neither changes what is exported.
    uint64_t recipes = 0;
    bool any_native = false;
    for (const ApplicationSummary& application : summary.applications) {
        recipes += application.rebuild_recipes.size();
        for (const SnapshotSummary& snapshot : application.snapshots)
            any_native = any_native || snapshot.content_id.has_value();
    }
    if (recipes > 0)
        emit_line(OutputStream::Stderr, "Original package reconstruction available (" +
                                            std::to_string(recipes) +
                                            " recipes): tessel rebuild ARCHIVE.tq EXISTING_FOLDER");
    else
        emit_line(OutputStream::Stderr,
                  "Original package reconstruction unavailable: this archive has no rebuild "
                  "recipes.");
    if (kind == ExtractKind::Tree && any_native)
        emit_line(OutputStream::Stderr,
                  "Native extraction verifies ExeFS/RomFS and applies BKTR using the exact base. "
                  "Incomplete bases are preserved as NCA files; their updates are extracted "
                  "normally. Other unsupported layouts require extract-ncas.");
    if (kind == ExtractKind::Tree && !call.options.no_restore)
        emit_line(OutputStream::Stderr,
                  "Compact restoration recipe: reconstructs original data from extracted files "
                  "where possible. Retained metadata and unreproducible blocks determine its "
                  "size. Exact replay of recompressed blocks needs a compatible Zstd encoder. Use "
                  "--no-restore to skip the recipe.");

    std::vector<std::string> warnings;
    std::vector<PlanEntry> plan;
    for (const ApplicationSummary& application : summary.applications) {
        std::string prefix;
        // Platform and application ID go in front only when there are two or more applications to
        // keep apart. With one application the folders start directly at "base", "dlc" or
        // "updates".
        if (summary.applications.size() >= 2) {
            const std::optional<std::string> platform =
                platform_word(static_cast<Platform>(application.platform));
            if (!platform)
                return fail_text("unknown extraction platform");
            prefix = *platform + "/" + hex_u64(application.application_id) + "/";
        }
        for (const SnapshotSummary& snapshot : application.snapshots) {
            std::string sub;
            switch (snapshot.snapshot_type) {
                case SnapshotType::Base:
                    sub = "base";
                    break;
                case SnapshotType::Dlc:
                    // The ID comes from the snapshot's meta NCA, so this step reads the archive
                    // and can fail. It does so while nothing has been created yet.
                    sub = "dlc/" + hex_u64(OW_TRY(find_meta_nca(archive, snapshot, options))) +
                          "/" + std::to_string(snapshot.version);
                    break;
                // Both kinds of update share one folder scheme, so equal versions can meet in the
                // same folder. name_folders separates them by Program ID and identity.
                case SnapshotType::Update:
                case SnapshotType::StandaloneUpdate:
                    sub = "updates/" + std::to_string(snapshot.version);
                    break;
                // The snapshot gets no plan entry, so it is neither exported nor counted in the
                // closing line. Its warning is held back until the end of the run.
                default:
                    warnings.push_back("Snapshot " + to_hex(snapshot.identity) +
                                       " has an unsupported type and was not exported; only "
                                       "unchanged exact restoration can preserve it.");
                    continue;
            }
            const std::string folder = prefix + sub;
            if (kind == ExtractKind::Ncas && !snapshot.content_id) {
                warnings.push_back(folder + " skipped: extracted tree has no raw NCAs");
                continue;
            }
            emit_line(OutputStream::Stderr, folder + ": " + export_label(kind, snapshot));
            plan.push_back(
                {snapshot.program_id, folder, snapshot.identity, &application, &snapshot, {}});
        }
    }
    // Tested before the folder is created, so a run with nothing to export leaves no empty folder.
    if (plan.empty())
        return fail_text("the archive has no snapshot that can be extracted");
    OW_TRY(create_directory(folder_to_create(new_folder)));
    // The manifest's profile checks and the recipe pin the folder by its real
    // path: the command made it, so a name that reaches it through a symbolic
    // link or ".." names the same folder.
    const std::string pinned_folder = real_folder_path(new_folder);

    // Needs the complete plan, because a name depends on all entries that share its folder, and
    // must come before the export, which uses the names as targets.
    name_folders(plan);
    std::vector<ExtractedSnapshot> exported;
    WrittenFiles extracted;
    // The recipe's digest of the archive is worked out beside the extraction.
    std::optional<ArchiveDigestAhead> digest_ahead;
    // So are the proofs of its stored blocks, on half the workers (the copy
    // leaves them idle), where a quarter of the budget holds their buffers.
    std::optional<BlockProofsAhead> proofs_ahead;
    // The work ahead serves only the recipe, so it is not started for an NCA export or with
    // --no-restore. With a single worker it is not started either, and the recipe then gets no
    // digest or proofs from here.
    if (kind != ExtractKind::Ncas && !call.options.no_restore &&
        standalone_worker_count(options) >= 2) {
        digest_ahead.emplace(archive, options);
        // With 8 workers this gives 4 proof threads, which need 4 times kAheadProofBytes. If that
        // exceeds a quarter of the memory limit, no proofs run ahead, while the digest started
        // above still does.
        const uint32_t threads = std::max<uint32_t>(1, standalone_worker_count(options) / 2);
        if (uint64_t{threads} * kAheadProofBytes <= options.memory_limit / 4)
            proofs_ahead.emplace(archive, options, threads);
    }
    // The extraction's readers hand the blocks they decode and check to the
    // proofs, which then need not decode them again.
    WriterOptions extraction = options;
    if (proofs_ahead)
        extraction.decoded_blocks = proofs_ahead->hand_over();
    for (PlanEntry& entry : plan) {
        const std::string target = join_path(new_folder, entry.name);
        // Lists bases kept as NCA files as well: the recipe is told of every exported folder,
        // while the manifest leaves those bases out.
        exported.push_back({entry.identity, entry.name});
        RunStatus done = create_parents(new_folder, entry.name);
        if (done) {
            // The files written, with their digests, are for the recipe alone.
            WrittenFiles files;
            WrittenFiles* recorded = call.options.no_restore ? nullptr : &files;
            bool kept_as_ncas = false;
            Status written =
                kind == ExtractKind::Ncas
                    ? export_snapshot_ncas(archive, entry.identity, target, options)
                    : export_snapshot_tree(archive, entry.identity, target, extraction, recorded,
                                           [&](std::string_view note) {
                                               // The exporter reports an incomplete base only
                                               // through its note, so the note's text is what sets
                                               // the flag. Once set it stays set, whatever notes
                                               // follow.
                                               kept_as_ncas =
                                                   kept_as_ncas || note == kIncompleteBaseNote;
                                               emit_line(OutputStream::Stderr, note);
                                           });
            entry.kept_as_ncas = kept_as_ncas;
            if (!written)
                done = std::unexpected(RunError(written.error()));
            // Paths are recorded relative to the snapshot's folder; the prefix makes them relative
            // to the new folder, so "exefs/main" of "base" becomes "base/exefs/main". For an NCA
            // export or with --no-restore nothing was recorded and the loop is empty.
            for (const auto& [path, file] : files.files())
                extracted.add(entry.name + "/" + path, file);
        }
        // One failed snapshot undoes the whole run: the folder goes with the snapshots already
        // exported. The result of the removal is ignored so that the caller gets the error that
        // caused it.
        if (!done) {
            (void)remove_folder_tree(new_folder);
            return done;
        }
    }

    if (kind == ExtractKind::Ncas) {
        emit_line(OutputStream::Stdout, "@RESTORE_STATUS\tnot-applicable");
    } else {
        // Can only be done after the export loop, which is where kept_as_ncas gets its value.
        for (const PlanEntry& entry : plan) {
            if (entry.kept_as_ncas)
                warnings.push_back(entry.name +
                                   " is not declared in the import manifest: an incomplete base "
                                   "is kept as NCA files, which a tree import cannot read.");
        }
        // The text is kept apart from the written file because the recipe takes the text itself.
        // If only the write fails, the recipe can still be made; if the text fails, both are given
        // up.
        RunResult<std::string> text = manifest_text(archive, pinned_folder, plan, options);
        const std::string manifest_path = join_path(new_folder, "extracted.tqimport");
        RunStatus manifest = text ? write_manifest(manifest_path, *text, options)
                                  : RunStatus(std::unexpected(text.error()));
        if (manifest)
            emit_line(OutputStream::Stdout, "@IMPORT_MANIFEST\t" + manifest_path);
        else
            warnings.push_back("Independent import manifest not created: " +
                               manifest.error().display() + ". Extracted files were kept.");

        if (call.options.no_restore) {
            emit_line(OutputStream::Stdout, "@RESTORE_STATUS\tdisabled");
        } else {
            std::optional<RunError> failure;
            if (!text) {
                failure = text.error();
            } else {
                // The digest and the proofs are passed on only if they were started above;
                // otherwise the call gets std::nullopt and a null pointer in their place.
                auto created = create_restoration_recipe(
                    archive, pinned_folder, exported, *text, call.writer, extracted,
                    digest_ahead ? digest_ahead->take() : std::nullopt,
                    proofs_ahead ? &*proofs_ahead : nullptr);
                if (created) {
                    emit_line(OutputStream::Stdout,
                              "@RESTORATION\t" + join_path(new_folder, ".tqrestore.zst") + "\t" +
                                  std::to_string(created->recipe_bytes) + "\t" +
                                  std::to_string(created->file_bytes));
                    emit_line(OutputStream::Stdout, "@RESTORE_STATUS\tcreated");
                } else {
                    failure = RunError(std::move(created).error());
                }
            }
            if (failure) {
                const std::string reason = failure->display();
                // Written before the cases below part ways, so the status line appears whether the
                // run ends as cancelled, as failed or with a warning.
                emit_line(OutputStream::Stdout, "@RESTORE_STATUS\tfailed");
                // An interruption is the run's result, not a missing recipe:
                // the extracted files stay, and the run says that they have none.
                if (is_cancelled(call.writer.cancel)) {
                    reporter.stop();
                    return fail(WriterErrorKind::Cancelled,
                                "extraction cancelled while its restoration recipe was made; " +
                                    new_folder + " stays and has no restoration recipe");
                }
                // Tested after cancellation, so an interrupted run is reported as cancelled even
                // when the recipe was required. Unlike a failed export, this error leaves the
                // extracted files in place.
                if (call.options.require_restore) {
                    reporter.stop();
                    return fail_text("required restoration recipe was not created: " + reason +
                                     ". Extracted files were kept.");
                }
                warnings.push_back("Restoration recipe not created: " + reason +
                                   ". Extracted files were kept; exact TQ/package restoration is "
                                   "unavailable.");
            }
        }
    }
    // Stopped before the warnings and the closing line are printed; the early returns above stop
    // it before they build their error.
    reporter.stop();
    for (const std::string& warning : warnings)
        emit_line(OutputStream::Stderr, "Warning: " + warning);
    // Counts the planned snapshots: bases kept as NCA files are included, skipped snapshots are
    // not.
    emit_line(OutputStream::Stdout,
              "Extracted " + std::to_string(plan.size()) + " snapshots to " + new_folder);
    return {};
}

// Operands are the archive, the snapshot identity and the target folder. The identity is parsed
// before extract_exefs is called, so a malformed one ends the command before any extraction
// starts.
RunStatus extract_exefs_folder(CommandCall& call) {
    ProgressReporter reporter = start_counter_progress(call.options.frontend, call.writer.progress);
    const Digest identity = OW_TRY(parse_snapshot_identity(call.positional.at(2)));
    OW_TRY(extract_exefs(call.positional.at(1), identity, call.positional.at(3), call.writer));
    reporter.stop();
    emit_line(OutputStream::Stdout, "Extracted ExeFS to " + call.positional.at(3));
    return {};
}

}  // namespace

// The extraction has finished by the time name_cancelled_work is called, since its result is an
// argument. The wrapper gets that result, the cancel state and the word for the work.
RunStatus run_extract_command(CommandCall& call) {
    return name_cancelled_work(run_extraction(call, ExtractKind::Tree), call.writer.cancel,
                               "extraction");
}

RunStatus run_extract_ncas_command(CommandCall& call) {
    return name_cancelled_work(run_extraction(call, ExtractKind::Ncas), call.writer.cancel,
                               "extraction");
}

RunStatus run_extract_exefs_command(CommandCall& call) {
    return name_cancelled_work(extract_exefs_folder(call), call.writer.cancel, "extraction");
}

}  // namespace ordwick
