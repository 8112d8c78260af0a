// Archives whose snapshots hold console content sets as a native packer keeps
// them: the NCA files flat in the snapshot root, the Meta NCA's Content ID as
// the CNMT key, the Program ID, and the dependency of an update on its base.
#pragma once

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../archive/scratch_dir.h"
#include "../archive/write_fixture.h"
#include "archive/snapshot_identity.h"
#include "archive/write_archive.h"
#include "fixture/console_builder.h"
#include "platform/file.h"
#include "reader/archive_index.h"
#include "reader/archive_source.h"

namespace ordwick::restore_testing {

// Serves as both the application ID and the default Program ID, so snapshots built without further
// settings belong together.
inline constexpr uint64_t kNativeApp = 0x0100000000010000;

// Describes one snapshot before it is written. application_input turns it into the writer's input,
// and tests may change a field in between, such as build_id for an incomplete base.
struct NativeSnapshotSpec {
    std::vector<fixture::NamedFile> files;  // the snapshot root
    std::optional<fixture::ContentId> cnmt_key;
    // Without a value the snapshot adds no Program row to its application, as for a DLC.
    std::optional<uint64_t> program_id = kNativeApp;
    SnapshotType type = SnapshotType::Base;
    uint32_t version = 0;
    bool build_id = true;  // a zero build ID marks an incomplete base
    bool depends_on_base = false;
};

// The snapshot of a built content set: its files and its Meta NCA's ID.
inline NativeSnapshotSpec native_snapshot(const fixture::ContentSet& set,
                                          SnapshotType type = SnapshotType::Base,
                                          uint32_t version = 0) {
    NativeSnapshotSpec spec;
    spec.files = set.files();
    // Relies on the content set keeping its Meta NCA as the last unit. The set must not be empty.
    spec.cnmt_key = set.units.back().content_id;
    spec.type = type;
    spec.version = version;
    // Only an update gets a dependency. A DLC stands alone here and loses its Program ID below.
    spec.depends_on_base = type == SnapshotType::Update;
    if (type == SnapshotType::Dlc)
        spec.program_id = std::nullopt;
    return spec;
}

// Adds a file at a "/"-separated path, making its directories as needed.
inline void add_tree_file(InputTree& tree, std::string_view path, const Bytes& bytes) {
    // Takes one path part per call: "data/sub/tiny.bin" enters "data" and goes on with
    // "sub/tiny.bin", until no slash is left and the file itself is added.
    const size_t slash = path.find('/');
    if (slash == std::string_view::npos) {
        tree.push_back(write_testing::file_of(std::string(path), bytes));
        return;
    }
    const std::string_view head = path.substr(0, slash);
    // An existing directory is reused, so files under the same folder share one entry instead of
    // creating it twice.
    for (InputEntry& entry : tree) {
        if (entry.is_directory() && entry.name == head) {
            add_tree_file(entry.children(), path.substr(slash + 1), bytes);
            return;
        }
    }
    // The new directory is the last entry only right after the push, so the recursion has to
    // follow at once.
    tree.push_back(directory_entry(head, {}));
    add_tree_file(tree.back().children(), path.substr(slash + 1), bytes);
}

struct NativeApplicationSpec {
    uint64_t application_id = kNativeApp;
    std::vector<NativeSnapshotSpec> snapshots;
};

// Runs over the snapshots twice: first to collect the Program rows, then to build each snapshot
// with its tree, IDs and dependency.
inline ApplicationInput application_input(const NativeApplicationSpec& spec) {
    ApplicationInput app;
    app.application_id = spec.application_id;
    app.platform = Platform::Switch1;
    // One Program row per Program ID, the first one primary.
    for (const NativeSnapshotSpec& s : spec.snapshots) {
        // Snapshots without a Program ID, or with one already listed, add no row. A base, its
        // update and a DLC therefore give a single row.
        if (!s.program_id ||
            std::any_of(app.programs.begin(), app.programs.end(),
                        [&](const ProgramInput& p) { return p.program_id == *s.program_id; }))
            continue;
        // The list is still empty when the first row is made, which is what marks it as primary.
        app.programs.push_back(
            ProgramInput{MediaSource{}, *s.program_id, std::nullopt,
                         app.programs.empty() ? ProgramKind::Primary : ProgramKind::Auxiliary});
    }
    for (const NativeSnapshotSpec& s : spec.snapshots) {
        SnapshotInput snapshot;
        for (const fixture::NamedFile& f : s.files)
            add_tree_file(snapshot.tree, f.name, f.data);
        snapshot.content_id = s.cnmt_key;
        snapshot.program_id = s.program_id;
        snapshot.snapshot_type = s.type;
        snapshot.numeric_version = s.version;
        if (s.build_id)
            snapshot.build_id = fixture::NsoSpec::nonzero_build_id();
        // The base's final identity is not known while the input is being built, so the dependency
        // carries a pending one that describes its target. It uses the update's own Program ID, so
        // the base must have the same one.
        if (s.depends_on_base)
            snapshot.dependencies.push_back(DependencyInput{
                DependencyKind::RequiredBase, std::nullopt,
                make_pending_identity(PendingTarget{SnapshotType::Base, 0, s.program_id})});
        app.snapshots.push_back(std::move(snapshot));
    }
    return app;
}

// Builds the input, writes it with the real writer and opens the result again, all in the
// constructor. A failed write or open throws, so a test never runs on a half-made archive.
class NativeSnapshotArchive {
  public:
    // Wraps the snapshots in one application with the default ID, and leaves the work to the
    // constructor below.
    explicit NativeSnapshotArchive(const std::vector<NativeSnapshotSpec>& snapshots,
                                   bool compress = true, int32_t zstd_level = 3)
        : NativeSnapshotArchive(std::vector<NativeApplicationSpec>{{kNativeApp, snapshots}},
                                compress, zstd_level) {}

    explicit NativeSnapshotArchive(const std::vector<NativeApplicationSpec>& applications,
                                   bool compress = true, int32_t zstd_level = 3) {
        WriterInput input;
        for (const NativeApplicationSpec& a : applications)
            input.applications.push_back(application_input(a));
        WriterOptions options = writer_options();
        options.compress = compress ? 1 : 0;
        options.zstd_level = zstd_level;
        auto report = write_archive(std::move(input), path(), options);
        if (!report)
            throw std::runtime_error("fixture write failed: " + report.error().message);
        // The file is opened only after write_archive has succeeded. The index then comes from the
        // stored bytes, not from the input.
        file_ = File::open(path(), OpenMode::ReadOnly).value();
        auto source = FileArchiveSource::open(file_).value();
        WriterMemory memory = WriterMemory::for_options(writer_options());
        auto opened = open_archive(source, 0, writer_options(), memory);
        if (!opened)
            throw std::runtime_error("fixture open failed: " + opened.error().message);
        index_ = std::move(*opened);
    }

    // Static, so that tests can start from the same settings without an archive. The chunk size of
    // 65536 is 64 KiB.
    static WriterOptions writer_options() {
        WriterOptions options;
        options.durable = 0;
        options.chunk_size = 65536;
        return options;
    }
    // The options of an extraction or restoration of the fixture's archive.
    static WriterOptions restoration_options() {
        // Differs from writer_options only in its memory limit of 1 GiB.
        WriterOptions options = writer_options();
        options.memory_limit = 1 * kGiB;
        return options;
    }
    std::string path() const { return dir_.file("native.tq"); }
    // Gives a path beside the archive without creating anything, so a test can check that a failed
    // export left nothing there.
    std::string scratch(const std::string& name) const { return dir_.file(name); }
    const ArchiveIndex& index() const { return index_; }
    // Lets a test alter rows in memory. The archive file does not change, and code that opens it
    // by path does not see the edit.
    ArchiveIndex& mutable_index() { return index_; }
    const File& file() const { return file_; }
    const SnapshotRow& row(size_t i) const { return index_.snapshots.at(i); }

  private:
    // Declared first so that it is destroyed last, after file_, which is open on a file in this
    // folder.
    testing::ScratchDir dir_;
    File file_;
    ArchiveIndex index_;
};

// An archive of a base whose Program has a RomFS, its update and a DLC.
struct BaseUpdateDlcArchive {
    // Members are initialised in the order they are declared, so the three sets must stay above
    // `archive`, which reads them.
    fixture::ContentSet base = [] {
        fixture::TitleSpec spec = fixture::base_title();
        spec.program->romfs =
            std::vector<fixture::RomfsFile>{{"data/level1.bin", fixture::pattern_bytes(90'000, 4)},
                                            {"readme.txt", fixture::pattern_bytes(700, 5)}};
        return fixture::build_content_set(spec);
    }();
    fixture::ContentSet update = fixture::build_content_set(fixture::update_title());
    fixture::ContentSet dlc = fixture::build_content_set(fixture::dlc_title());
    // The order fixes the row numbers: 0 is the base, 1 the update and 2 the DLC.
    NativeSnapshotArchive archive{{native_snapshot(base),
                                   native_snapshot(update, SnapshotType::Update, 65536),
                                   native_snapshot(dlc, SnapshotType::Dlc, 0)}};
};

// The import manifest that an extraction of the fixture's one native base
// writes into its restoration recipe.
inline const std::string kBaseImportManifest =
    "TQIMPORT\t1\nsnapshot\tbase\tbase\tswitch1\t0100000000010000\t0100000000010000\tprimary\tbase"
    "\t0\t"
    "complete\tmaterialized-v1\tmeta-acid2048-v1\n";

}  // namespace ordwick::restore_testing
