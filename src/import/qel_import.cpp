// import_qel_package: the checks across the QEL set, the budget pre-pass, then
// package by package the snapshot rules, the staged tree, its manifest records,
// the streamed-file references, presentation values, NACP and icons.
#include "import/qel_import.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "base/checksum.h"
#include "base/folder_tree.h"
#include "base/virtual_source.h"
#include "import/qel_check.h"
#include "import/qel_classify.h"
#include "import/qel_entry_reader.h"
#include "import/qel_format.h"
#include "import/qel_meta.h"
#include "import/qel_overlay.h"
#include "import/qel_snapshot_plan.h"
#include "import/qel_tree.h"
#include "import/tree_catalog_input.h"
#include "native/nacp.h"
#include "platform/fs.h"
#include "platform/hard_link.h"
#include "platform/process.h"

namespace ordwick {

namespace {

// The next `remaining` bytes of the import's one QEL handle, which stays owned
// by the importer.
class HeldWindow final : public ByteSource {
  public:
    // Keeps only a reference and depends on the handle's position: the caller seeks first, and
    // nobody else may move the handle until the window has been read.
    HeldWindow(SourceReader& file, uint64_t length) : file_(file), remaining_(length) {}
    IoResult<size_t> read(MutableByteSpan buffer) override {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), remaining_));
        if (n == 0)
            return 0;
        const size_t got = OW_TRY(file_.read(buffer.first(n)));
        remaining_ -= got;
        return got;
    }

  private:
    SourceReader& file_;
    uint64_t remaining_;
};

Status io_status(IoResult<void> result) {
    if (!result)
        return std::unexpected(io_error(result.error()));
    return {};
}

// Creates every missing component of `relative` below the existing `root`.
Status make_directories(const std::string& root, const std::string& relative) {
    std::string path = root;
    size_t begin = 0;
    // Goes up to and including the size, so the last component, which has no slash after it, is
    // handled too. For "a/b" the starts are 0 and 2, and 4 ends the loop.
    while (begin <= relative.size()) {
        size_t end = relative.find('/', begin);
        if (end == std::string::npos)
            end = relative.size();
        path = join_path(path, relative.substr(begin, end - begin));
        auto made = create_directory(path);
        if (!made) {
            auto info = path_info(path);
            // An existing component is fine only when it is a directory; a file in its place fails
            // with the error of the creation attempt.
            if (!made.error().is_already_exists() || !info || !info->is_directory)
                return std::unexpected(io_error(made.error()));
        }
        begin = end + 1;
    }
    return {};
}

// The bytes a presentation holds: its tags, texts and icons.
uint64_t presentation_bytes(const QelPresentation& p) {
    // Saturates, so an overflowing sum becomes a huge charge rather than a small one.
    uint64_t total = 0;
    auto add_text = [&total](const std::optional<std::string>& text) {
        if (text)
            total = saturating_add(total, text->size());
    };
    for (const auto& [tag, entry] : p.localized) {
        total = saturating_add(total, tag.size());
        add_text(entry.first);
        if (entry.second)
            total = saturating_add(total, entry.second->size());
    }
    add_text(p.type4_text);
    add_text(p.type5_text);
    add_text(p.type6_text);
    if (p.default_icon)
        total = saturating_add(total, p.default_icon->size());
    return total;
}

bool is_top_level_child(const std::string& directory) {
    return directory.find('/') == std::string::npos && is_child_program_name(directory);
}

// One import run and its shared state. Several members refer to the caller's arguments, so the
// object must not outlive the call that made it. run() drives the other methods: prepass() before
// anything is written, then stage_tree(), append_records() and stage_meta() for each package,
// which add to `result` and `manifest`.
struct Importer {
    Importer(const std::string& path, const QelImportOptions& run_options,
             const ImportLimits& run_limits, const CancelToken& run_cancel, uint64_t staging_budget)
        : qel_path(path),
          shared_path(std::make_shared<const std::string>(path)),
          options(run_options),
          limits(run_limits),
          cancel(run_cancel),
          budget(staging_budget),
          memory{0, 0, run_options.memory_limit} {}

    const std::string& qel_path;
    std::shared_ptr<const std::string> shared_path;
    const QelImportOptions& options;
    const ImportLimits& limits;
    const CancelToken& cancel;
    // Upper bound for result.staged_bytes, and also for the expansion that prepass() adds up.
    uint64_t budget = 0;
    WriterMemory memory;
    std::string platform;

    std::optional<SourceReader> qel;  // held open until the import ends
    QelIndex index;
    std::string pkg;
    QelStagedImport result;
    // Grows record by record as tab-separated text and is parsed once at the end of run().
    std::string manifest;
    // Scratch space shared by the two copy routines. run() must size it before staging starts: an
    // empty buffer would make link_or_copy loop without progress.
    Bytes buffer;
    // Keyed by file index, so all references to one QEL file share a single description.
    std::map<uint64_t, std::shared_ptr<const QelSourceFile>> sources;
    // Keyed by file index like `sources`, across snapshots: a file inherited by an update gets the
    // same slot as in its base.
    std::map<uint64_t, std::shared_ptr<SharedFileSlot>> slots;

    // Only add-ons without flags are left out; one with a flag set is still imported.
    bool skipped(const QelPackage& p) const {
        return options.skip_addons && p.kind == 2 && p.flags == 0;
    }

    std::shared_ptr<const QelSourceFile> qel_source_for_file(uint64_t file_index) {
        auto& entry = sources[file_index];
        if (!entry)
            entry = std::make_shared<const QelSourceFile>(
                qel_source_file(index.files[file_index], shared_path));
        return entry;
    }

    // Refuses a set that breaks the budgets while nothing has been written yet, going by the sizes
    // the index declares. Skipped add-ons don't count.
    Status prepass() {
        uint64_t snapshots = 0;
        uint64_t expansion = 0;
        for (const QelPackage& package : index.packages) {
            if (skipped(package))
                continue;
            OW_TRY(check_import_cancelled(cancel));
            const QelPackageTree tree = OW_TRY(walk_qel_package_tree(index, package, limits));
            std::vector<std::string> npdms = {"exefs/main.npdm"};
            uint64_t children = 0;
            for (const std::string& d : tree.directories) {
                if (is_top_level_child(d)) {
                    children += 1;
                    npdms.push_back(d + "/exefs/main.npdm");
                }
            }
            // A package counts as one snapshot plus one for each top-level child program, so a
            // package with two children uses 3 of the budget.
            snapshots = saturating_add(snapshots, saturating_add(1, children));
            if (snapshots > limits.max_snapshots)
                return std::unexpected(resource_limit_error("QEL snapshot budget"));
            for (const std::string& path : npdms) {
                // read_staged treats a file above this same ceiling as absent, so an oversized
                // NPDM has to be reported here.
                auto found = tree.files.find(path);
                if (found != tree.files.end() &&
                    index.files[found->second.file].decoded_size > kQelNpdmCeiling)
                    return std::unexpected(resource_limit_error("QEL NPDM exceeds 1 MiB"));
            }
            for (const auto& [path, entry] : tree.files) {
                // Other files stay in the QEL and are only referenced, so they cost no staging
                // space.
                if (!is_exefs_path(path))
                    continue;
                auto next = checked_add(expansion, index.files[entry.file].decoded_size, "");
                if (!next || *next > budget)
                    return std::unexpected(
                        resource_limit_error("QEL declared expansion exceeds staging budget"));
                expansion = *next;
            }
        }
        return {};
    }

    // Copies entry `file_index` of the QEL file, decoded and verified, to `destination`.
    Status copy_qel_entry(uint64_t file_index, const std::string& destination) {
        const QelFile& entry = index.files[file_index];
        // Exclusive creation makes an already existing destination an error instead of overwriting
        // it.
        File out = OW_TRY(qel_io(File::open(destination, OpenMode::CreateExclusive)));
        // All entries share one handle, so each copy must position it before its window starts
        // reading.
        OW_TRY(qel_io(qel->seek_set(entry.data_offset)));
        std::unique_ptr<ByteSource> source =
            OW_TRY(decode_qel_stored(std::make_unique<HeldWindow>(*qel, entry.stored_size),
                                     entry.codec, entry.decoded_size));
        Sha256 hasher;
        uint64_t total = 0;
        for (;;) {
            OW_TRY(check_import_cancelled(cancel));
            auto got = source->read(buffer);
            if (!got && got.error().is_interrupted())
                continue;
            if (!got)
                return std::unexpected(
                    qel_error(entry.name + ": decode failed: " + io_error(got.error()).message));
            if (*got == 0)
                break;
            total = OW_TRY(checked_add(total, *got, "QEL decoded size overflow"));
            // Checked before the write, so surplus bytes never reach the disk.
            if (total > entry.decoded_size)
                return std::unexpected(qel_error(entry.name + ": decodes past its size"));
            const ByteSpan bytes(buffer.data(), *got);
            hasher.update(bytes);
            // Charged chunk by chunk ahead of the write, which keeps staged_bytes within the
            // budget even when the copy fails halfway.
            OW_TRY(charge_staged_bytes(result.staged_bytes, budget, *got));
            OW_TRY(qel_io(out.write_all(bytes)));
        }
        // Surplus output was caught in the loop, so a differing total here means that the entry
        // decoded short.
        if (total != entry.decoded_size || hasher.finish() != entry.content_sha256)
            return std::unexpected(qel_error(entry.name + ": size or SHA-256 mismatch"));
        return {};
    }

    // An inherited ExeFS file: a hard link to the base's staged copy, or a copy of it.
    Status link_or_copy(const std::string& from, const std::string& destination, uint64_t size) {
        // A link takes no further space for content and isn't charged; only the fallback copy
        // below is. Linked names share one content, so a staged file must not be modified in
        // place.
        if (create_hard_link(from, destination))
            return {};
        File in = OW_TRY(qel_io(File::open(from, OpenMode::ReadOnly)));
        File out = OW_TRY(qel_io(File::open(destination, OpenMode::CreateExclusive)));
        uint64_t done = 0;
        // An empty file skips the loop, since creating the destination was all it needed.
        while (done < size) {
            OW_TRY(check_import_cancelled(cancel));
            const size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, buffer.size()));
            const MutableByteSpan chunk(buffer.data(), n);
            OW_TRY(qel_io(in.read_exact_at(chunk, done)));
            OW_TRY(charge_staged_bytes(result.staged_bytes, budget, n));
            OW_TRY(qel_io(out.write_all(chunk)));
            done += n;
        }
        return {};
    }

    // Splits the package's files in two: ExeFS files go to disk under trees/<key>, others become
    // references into the QEL, listed in result.extras. `base_key` names the tree from which
    // inherited ExeFS files are taken, so that tree must have been staged earlier.
    Status stage_tree(const QelSnapshotStart& start, const std::string& base_key) {
        const std::string tree_dir = "trees/" + start.key;
        OW_TRY(make_directories(pkg, tree_dir));
        const std::string root = join_path(pkg, tree_dir);
        // Directories come first so that the files below find their parents.
        for (const std::string& d : start.tree.directories)
            OW_TRY(make_directories(root, d));
        for (const auto& [path, tree_file] : start.tree.files) {
            const QelFile& entry = index.files[tree_file.file];
            if (!is_exefs_path(path)) {
                std::string key = start.key;
                std::string below = path;
                // A file inside a child program is listed under that program's own key, with the
                // path relative to it: for key K, a path that splits into C and R is recorded as R
                // under K-C.
                if (auto split = split_child_program_path(path)) {
                    key = start.key + "-" + split->first;
                    below = split->second;
                }
                QelSourceRef ref;
                ref.path = below;
                ref.size = entry.decoded_size;
                ref.sha256 = entry.content_sha256;
                ref.entry = qel_source_for_file(tree_file.file);
                // The base is marked as shared even though it inherits nothing, because later
                // snapshots may refer to the same files.
                if (start.type_word == "base")
                    ref.sharing = FileSharing::BaseSnapshot;
                else if (tree_file.inherited)
                    ref.sharing = FileSharing::Inherited;
                if (ref.sharing != FileSharing::Own) {
                    // The first shared reference to a QEL file creates the slot and later ones
                    // reuse it, so they all point to one object.
                    auto& slot = slots[tree_file.file];
                    if (!slot)
                        slot = new_shared_file_slot();
                    ref.content_slot = slot;
                }
                result.extras.source_refs[key].push_back(std::move(ref));
                continue;
            }
            // Applies to inherited files as well: their link may fail, and the copy that replaces
            // it needs the full size. The total itself is raised only when bytes are really
            // written.
            auto after = checked_add(result.staged_bytes, entry.decoded_size, "");
            if (!after || *after > budget)
                return std::unexpected(
                    resource_limit_error("QEL files to stage exceed the staging byte budget"));
            const std::string destination = join_path(root, path);
            // An inherited file has the same relative path in the base's tree, where it was
            // decoded and verified when the base was staged.
            if (tree_file.inherited)
                OW_TRY(link_or_copy(join_path(join_path(pkg, "trees/" + base_key), path),
                                    destination, entry.decoded_size));
            else
                OW_TRY(copy_qel_entry(tree_file.file, destination));
        }
        return {};
    }

    // Yields nothing for a missing file, a failed read, something other than a regular file, or
    // one above the ceiling, so a caller can't tell these apart. The ceiling is tested before the
    // allocation that depends on it.
    std::optional<Bytes> read_staged(const std::string& key, const std::string& path) const {
        auto opened = File::open(join_path(pkg, "trees/" + key + "/" + path), OpenMode::ReadOnly);
        if (!opened)
            return std::nullopt;
        auto info = opened->info();
        if (!info || !info->is_regular || info->size > kQelNpdmCeiling)
            return std::nullopt;
        Bytes bytes(static_cast<size_t>(info->size));
        if (!opened->read_exact_at(bytes, 0))
            return std::nullopt;
        return bytes;
    }

    // Writes the package's own snapshot record, then its add-on, dependency and nested records.
    // Field order and tabs must agree with parse_import_manifest_text, which reads the text back.
    void append_records(const QelPlannedSnapshot& s) {
        const std::string version = std::to_string(s.version);
        const std::string app = hex_u64(s.application_id);
        manifest += "snapshot\t" + s.key + "\ttrees/" + s.key + "\t" + platform + "\t" + app +
                    "\t" + (s.program_id ? hex_u64(*s.program_id) : "-") + "\t" + s.role + "\t" +
                    s.type_word + "\t" + version + "\tcomplete\tmaterialized-v1\t" + s.profile +
                    "\n";
        if (s.addon_title_id)
            manifest += "addon\t" + s.key + "\t" + hex_u64(*s.addon_title_id) + "\n";
        for (const auto& [relation, target] : s.dependencies)
            manifest += "dependency\t" + s.key + "\t" + relation + "\t" + target + "\n";
        // A nested program is a snapshot of its own, but its tree is a subfolder of the parent's,
        // and it takes over the parent's application and version. The program-view record ties its
        // folder name to the parent.
        for (const QelNestedProgram& n : s.nested) {
            manifest += "snapshot\t" + n.key + "\ttrees/" + s.key + "/" + n.name + "\t" + platform +
                        "\t" + app + "\t" + hex_u64(n.program_id) + "\tauxiliary\t" + n.type_word +
                        "\t" + version + "\tcomplete\tmaterialized-v1\t" + n.profile + "\n";
            manifest += "program-view\t" + s.key + "\t" + n.name + "\n";
            if (n.required_base)
                manifest += "dependency\t" + n.key + "\trequired-base\t" + *n.required_base + "\n";
        }
    }

    // Takes presentation values, NACP and icons from the package's meta block. For a DLC the block
    // is still read, so an unreadable one fails the import, but nothing of it is kept.
    Status stage_meta(const QelPackage& package, const std::string& key, bool dlc) {
        const QelMeta meta = OW_TRY(read_qel_meta_block(shared_path, *qel, index, package,
                                                        index.file_length, cancel, &memory));
        if (dlc)
            return {};
        QelPresentation presentation;
        // Titles and icons are matched through the normalised tag, so both land in one entry. Tags
        // that can't be normalised are dropped, and when two become equal the later one wins.
        for (const auto& [tag, title] : meta.titles) {
            if (auto normalized = normalize_language_tag(tag))
                presentation.localized[*normalized].first = title;
        }
        for (const auto& [tag, icon] : meta.icons) {
            if (auto normalized = normalize_language_tag(tag))
                presentation.localized[*normalized].second = icon;
        }
        presentation.type4_text = meta.type4_text;
        presentation.type5_text = meta.type5_text;
        presentation.type6_text = meta.type6_text;
        presentation.default_icon = meta.default_icon;
        if (!presentation.localized.empty() || meta.type5_text || meta.type4_text ||
            meta.default_icon) {
            // Kept until the conversion ends: one block may serve many packages.
            OW_TRY(charge_writer_memory(memory, presentation_bytes(presentation),
                                        "QEL snapshot presentations"));
            result.extras.presentations.insert_or_assign(key, std::move(presentation));
        }

        // The icon files below accompany a control.nacp; without one the icons live only in the
        // presentation.
        if (!meta.nacp)
            return {};
        const std::string folder = "meta/" + key;
        OW_TRY(make_directories(pkg, folder));
        OW_TRY(charge_qel_staging(result.staged_bytes, budget,
                                  join_path(pkg, folder + "/control.nacp"), *meta.nacp));
        manifest += "nacp\t" + key + "\t" + folder + "/control.nacp\n";

        // The pointers refer to icons inside `meta`, which lives until the end of this method. The
        // map also sorts by language name, so files and records come out in a fixed order.
        std::map<std::string, const Bytes*> icons;  // language name to icon
        for (const auto& [tag, icon] : meta.icons) {
            for (const NacpLanguage& language : nacp_languages) {
                // Compares the tag as written in the block, not the normalised form used for the
                // presentation.
                if (language.tag == tag)
                    icons.insert_or_assign(std::string(language.name), &icon);
            }
        }
        // The default icon is used only if no icon matched a NACP language; it is then filed under
        // the language of the first title. A NACP without titles gets no icon.
        if (icons.empty() && meta.default_icon) {
            const NacpInfo info = read_nacp(*meta.nacp);
            if (!info.titles.empty())
                icons.emplace(info.titles.front().language, &*meta.default_icon);
        }
        for (const auto& [language, icon] : icons) {
            // The writer stores PNG and JPEG icons only; another one is left
            // out, as a presentation icon would be.
            if (!picture_type(*icon)) {
                result.review_notes += "LEFT OUT: icon " + language + " of " + key +
                                       " from the QEL meta block: neither PNG nor JPEG.\n";
                continue;
            }
            const std::string path = folder + "/icon_" + language + ".img";
            OW_TRY(charge_qel_staging(result.staged_bytes, budget, join_path(pkg, path), *icon));
            // Recorded only after the file has been written, so the manifest doesn't name an icon
            // that failed to stage.
            manifest += "icon\t" + key + "\t" + language + "\t" + path + "\n";
        }
        return {};
    }

    // All checks on the set, and the budget pre-pass, come before the staging folder exists, so an
    // input refused there leaves nothing on disk. Packages are then staged one at a time, and the
    // manifest is parsed last.
    Result<QelStagedImport> run(const std::string& output_folder) {
        if (options.platform == Platform::Switch1)
            platform = "switch1";
        else if (options.platform == Platform::Switch2)
            platform = "switch2";
        else
            return std::unexpected(invalid_input_error(
                "QEL import requires an explicit Switch 1 or Switch 2 platform"));
        OW_TRY(validate_import_limits(limits));
        OW_TRY(check_import_cancelled(cancel));

        qel.emplace(OW_TRY(qel_io(open_source_or_file(qel_path))));
        index = OW_TRY(read_qel_index(*qel, limits));
        // A cheap early test on the raw count, add-ons included; prepass() later counts child
        // programs too.
        if (index.packages.size() > limits.max_snapshots)
            return std::unexpected(
                resource_limit_error("QEL package count exceeds the snapshot budget"));

        const QelReadContext context{shared_path, &index, limits, cancel};
        // Association and family are worked out first because the update, consistency and platform
        // checks depend on them, as does the planner.
        std::optional<Switch2Association> association = OW_TRY(associate_switch2_update(context));
        std::optional<QelProgramFamily> family = OW_TRY(resolve_qel_program_family(context));
        OW_TRY(check_indexed_updates(context, family, association));
        OW_TRY(
            check_qel_application_consistency(context, family, association, options.skip_addons));
        OW_TRY(check_qel_platform(family, association, options.platform));
        OW_TRY(prepass());

        // Time and process ID keep the folders of parallel imports into one output folder apart.
        const std::string staging = join_path(
            output_folder, qel_staging_folder_name(unix_time_nanos(), current_process_id()));
        OW_TRY(qel_io(create_directory(staging)));
        // Ownership begins only once the folder has been created, so a failed creation can't lead
        // to the removal of a folder that belongs to someone else.
        result.staging = StagingDir(staging);
        pkg = join_path(staging, "pkg");
        OW_TRY(qel_io(create_directory(pkg)));

        manifest = "TQIMPORT\t1\n";
        buffer.assign(kQelStagingChunkBytes, 0);
        const bool has_family = family.has_value();
        QelSnapshotPlanner planner(index, family, association, limits);
        uint64_t tree_entries = 0;
        bool any_key = false;
        // Bases come first in this order, which is what lets later packages link to ExeFS files
        // already staged.
        for (const QelPackage& package : qel_handling_order(index)) {
            OW_TRY(check_import_cancelled(cancel));
            if (skipped(package)) {
                result.skipped_addons.push_back({package.title_id, package.version});
                continue;
            }
            // start(), stage_tree() and finish() must run in this order: finish() gets a reader
            // for the staged tree, so the files have to be on disk by then.
            QelSnapshotStart start = OW_TRY(planner.start(package));
            any_key = true;
            OW_TRY(charge_tree_entries(tree_entries, start.tree));
            // In a multi-Program game each Program has its own base tree, so a matched package
            // inherits from base-program-<ID>; the others use "base".
            const std::string base_key =
                has_family && start.family_match.matched
                    ? "base-program-" + hex_u64(start.family_match.program_id)
                    : "base";
            OW_TRY(stage_tree(start, base_key));
            // Copied because `start` is moved into finish() while the reader still needs the key.
            const std::string key = start.key;
            const StagedFileReader reader = [this, key](const std::string& path) {
                return read_staged(key, path);
            };
            const QelPlannedSnapshot planned = OW_TRY(planner.finish(std::move(start), reader));
            append_records(planned);
            OW_TRY(stage_meta(package, planned.key, planned.type_word == "dlc"));
        }
        // The index holds at least one package, so this happens when all of them were skipped
        // add-ons.
        if (!any_key)
            return std::unexpected(qel_error("no base or update package to convert"));
        OW_TRY(check_import_cancelled(cancel));
        result.manifest = OW_TRY(parse_import_manifest_text(manifest, limits));
        // `result` is a member, which a plain return would copy. The move also passes on the
        // staging folder, so destroying the importer doesn't remove it.
        return std::move(result);
    }
};

}  // namespace

// The source's path is cleared explicitly, since a moved-from string may keep its text and two
// owners would then remove the same folder.
StagingDir::StagingDir(StagingDir&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

StagingDir& StagingDir::operator=(StagingDir&& other) noexcept {
    // Without this test a self-assignment would delete the folder it is meant to keep. Otherwise
    // the folder held so far is removed before the new one is taken over.
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

// A failed removal is ignored, as there is no one to report it to. Clearing the path makes a
// second call do nothing.
void StagingDir::release() {
    if (path_.empty())
        return;
    (void)remove_folder_tree(path_);
    path_.clear();
}

std::string QelStagedImport::package_root() const {
    return join_path(staging.path(), "pkg");
}

std::string qel_staging_folder_name(unsigned __int128 nanos, uint32_t pid) {
    std::string digits;
    // The digits are made by hand because std::to_string has no 128-bit overload. Testing at the
    // end gives "0" for a zero time; 42 with process 7 yields ".tq-qel-42-7".
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(nanos % 10)));
        nanos /= 10;
    } while (nanos != 0);
    return ".tq-qel-" + digits + "-" + std::to_string(pid);
}

// Leaves the counter unchanged on failure. With a budget of 100 and 90 staged, 10 more is accepted
// and 11 is refused, with the count still at 90.
Status charge_staged_bytes(uint64_t& staged, uint64_t budget, uint64_t n) {
    auto next = checked_add(staged, n, "");
    if (!next || *next > budget)
        return std::unexpected(resource_limit_error("QEL staging exceeds temporary disk budget"));
    staged = *next;
    return {};
}

Status charge_qel_staging(uint64_t& staged, uint64_t budget, const std::string& path,
                          ByteSpan bytes) {
    // Charged before the file is opened, so going over the budget leaves no empty file behind.
    OW_TRY(charge_staged_bytes(staged, budget, bytes.size()));
    File out = OW_TRY(qel_io(File::open(path, OpenMode::CreateOrTruncate)));
    return io_status(out.write_all(bytes));
}

Result<QelStagedImport> import_qel_package(const std::string& qel_path,
                                           const std::string& output_folder,
                                           const QelImportOptions& options,
                                           const ImportLimits& limits, const CancelToken& cancel,
                                           uint64_t temp_disk_budget) {
    // The stricter of the caller's disk budget and the import's work limit applies to the whole
    // run.
    Importer importer(qel_path, options, limits, cancel,
                      std::min(temp_disk_budget, limits.max_work_bytes));
    // A failure drops the importer and with it the staging folder.
    return importer.run(output_folder);
}

Result<QelStagedImport> pack_qel(const std::string& qel_path, const std::string& output_folder,
                                 const QelImportOptions& options, const ImportLimits& limits,
                                 const WriterOptions& writer) {
    // Works on a copy so that the writer's memory limit replaces the one in the caller's options
    // without altering them.
    QelImportOptions run_options = options;
    run_options.memory_limit = writer.memory_limit;
    return import_qel_package(qel_path, output_folder, run_options, limits, writer.cancel,
                              writer.temp_disk_budget);
}

}  // namespace ordwick
