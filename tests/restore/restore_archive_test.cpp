// Restoring an extracted folder from its recipe: an unchanged folder gives the
// extracted archive byte for byte; the refusals and a cancelled replay leave
// the output path as it was and no temporary behind.
#include "restore/restore_archive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "native_snapshot_fixture.h"
#include "reader/archive_queries.h"
#include "restore/native_export.h"
#include "writer_error_print.h"

namespace ordwick {
namespace {

using restore_testing::native_snapshot;
using restore_testing::NativeSnapshotArchive;
namespace fs = std::filesystem;

const std::string& kManifest = restore_testing::kBaseImportManifest;

WriterOptions options() {
    return NativeSnapshotArchive::restoration_options();
}

// An archive with one native base, extracted to "extracted/base" with its
// recipe beside the files.
struct Extracted {
    NativeSnapshotArchive archive;
    std::string folder;

    explicit Extracted(bool compress, size_t level_bytes = 150'000)
        : archive({native_snapshot([&] {
                      fixture::TitleSpec spec = fixture::base_title();
                      spec.program->romfs = std::vector<fixture::RomfsFile>{
                          {"data/level1.bin", fixture::pattern_bytes(level_bytes, 4)},
                          {"readme.txt", fixture::pattern_bytes(700, 5)}};
                      return fixture::build_content_set(spec);
                  }())},
                  compress),
          folder(archive.scratch("extracted")) {
        fs::create_directory(folder);
        auto exported = export_snapshot_tree(archive.path(), archive.row(0).identity,
                                             folder + "/base", options());
        EXPECT_TRUE(exported) << exported.error().message;
        const std::vector<ExtractedSnapshot> list = {{archive.row(0).identity, "base"}};
        auto recipe = create_restoration_recipe(archive.path(), folder, list, kManifest, options());
        EXPECT_TRUE(recipe) << recipe.error().message;
    }
    std::string output(const std::string& name) const { return archive.scratch(name); }
    Bytes original() const { return testing::read_file_bytes(archive.path()); }
};

// Names in the output's directory that a restoration's temporaries would use.
std::vector<std::string> leftovers(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".tqrestore-"))
            names.push_back(name);
    }
    return names;
}

TEST(RestoreArchive, UnchangedFolderGivesTheExtractedArchive) {
    for (const bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "raw");
        Extracted x(compress);
        const auto first = restore_archive(x.folder, x.output("first.tq"), options());
        ASSERT_TRUE(first) << first.error().message;
        EXPECT_TRUE(first->unchanged);
        EXPECT_EQ(first->metadata_staged_bytes, 0u);
        EXPECT_EQ(first->bytes, x.original().size());
        EXPECT_GT(first->file_bytes, 100'000u);  // the RomFS came from the files
        EXPECT_EQ(first->recipe_bytes, fs::file_size(x.folder + "/.tqrestore.zst"));
        EXPECT_GT(first->files, 2u);
        EXPECT_EQ(testing::read_file_bytes(x.output("first.tq")), x.original());

        // Again into a second output: the same bytes and figures.
        const auto second = restore_archive(x.folder, x.output("second.tq"), options());
        ASSERT_TRUE(second) << second.error().message;
        EXPECT_EQ(testing::read_file_bytes(x.output("second.tq")), x.original());
        EXPECT_EQ(second->files, first->files);
        EXPECT_EQ(second->file_bytes, first->file_bytes);
        EXPECT_TRUE(leftovers(fs::path(x.output("first.tq")).parent_path()).empty());
    }
}

// Blocks are made side by side and written in order: every worker count and
// budget (down to the smallest the options allow) gives the same bytes.
TEST(RestoreArchive, EveryWorkerCountAndBudgetGivesTheSameBytes) {
    Extracted x(true, 3'000'000);
    const Bytes original = x.original();
    int n = 0;
    for (const uint8_t workers : {1, 2, 4, 7}) {
        for (const uint64_t memory_mib : {48, 64, 1024}) {
            SCOPED_TRACE("workers " + std::to_string(workers) + ", " + std::to_string(memory_mib) +
                         " MiB");
            WriterOptions o = options();
            o.workers = workers;
            o.memory_limit = memory_mib << 20;
            const std::string output = x.output("r" + std::to_string(n++) + ".tq");
            const auto restored = restore_archive(x.folder, output, o);
            ASSERT_TRUE(restored) << restored.error().message;
            EXPECT_TRUE(restored->unchanged);
            EXPECT_EQ(testing::read_file_bytes(output), original);
        }
    }
}

TEST(RestoreArchive, ManifestIsReadFromTheRecipeHead) {
    Extracted x(false);
    const auto manifest = load_restoration_manifest(x.folder, options());
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_EQ(manifest->text, kManifest);
    EXPECT_EQ(manifest->declarations.size(), 1u);

    testing::write_file_bytes(x.folder + "/.tqrestore.zst", Bytes(64, 7));
    EXPECT_FALSE(load_restoration_manifest(x.folder, options()));
}

// Each case prepares the folder (or the options) and names the error; the
// output path, when the case creates it first, must keep its bytes.
struct Refusal {
    const char* name;
    void (*prepare)(Extracted& x, WriterOptions& o, const std::string& output);
    WriterErrorKind kind;
    const char* message;  // "" when only the kind is fixed (system texts)
};

const Refusal kRefusals[] = {
    {"output exists",
     [](Extracted& x, WriterOptions&, const std::string& output) {
         testing::write_file_bytes(output, Bytes{9, 9});
         fs::remove(x.folder + "/.tqrestore.zst");  // refused before the recipe is opened
     },
     WriterErrorKind::InvalidInput, "restoration output already exists"},
    {"missing recipe",
     [](Extracted& x, WriterOptions&, const std::string&) {
         fs::remove(x.folder + "/.tqrestore.zst");
     },
     WriterErrorKind::Io, ""},
    {"foreign recipe",
     [](Extracted& x, WriterOptions&, const std::string&) {
         // A valid Zstandard frame of bytes that are no recipe.
         const Bytes content(100, 'x');
         const Bytes frame = compress_restoration_block(content, 3, 20).value();
         testing::write_file_bytes(x.folder + "/.tqrestore.zst", frame);
     },
     WriterErrorKind::Integrity, "unsupported restoration recipe"},
    {"damaged recipe",
     [](Extracted& x, WriterOptions&, const std::string&) {
         Bytes recipe = testing::read_file_bytes(x.folder + "/.tqrestore.zst");
         recipe.resize(recipe.size() / 2);
         testing::write_file_bytes(x.folder + "/.tqrestore.zst", recipe);
     },
     WriterErrorKind::Io, ""},
    {"disk budget below the archive",
     [](Extracted& x, WriterOptions& o, const std::string&) {
         o.temp_disk_budget = fs::file_size(x.archive.path()) - 1;
     },
     WriterErrorKind::ResourceLimit, "restored TQ exceeds disk budget"},
    {"archive size limit",
     [](Extracted& x, WriterOptions& o, const std::string&) {
         o.max_archive_size = fs::file_size(x.archive.path()) - 1;
     },
     WriterErrorKind::ResourceLimit, "restored TQ exceeds disk budget"},
    {"cancelled", [](Extracted&, WriterOptions& o, const std::string&) { set_cancelled(o.cancel); },
     WriterErrorKind::Cancelled, "archive write cancelled"},
};

TEST(RestoreArchive, RefusalsTouchNothing) {
    for (const Refusal& refusal : kRefusals) {
        SCOPED_TRACE(refusal.name);
        Extracted x(false);
        WriterOptions o = options();
        o.cancel = new_cancel_token();
        const std::string output = x.output("restored.tq");
        refusal.prepare(x, o, output);
        const bool existed = fs::exists(output);
        const Bytes before = existed ? testing::read_file_bytes(output) : Bytes{};
        const auto restored = restore_archive(x.folder, output, o);
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error().kind, refusal.kind) << restored.error().message;
        if (*refusal.message != '\0') {
            EXPECT_EQ(restored.error().message, refusal.message);
        }
        EXPECT_EQ(fs::exists(output), existed);
        if (existed) {
            EXPECT_EQ(testing::read_file_bytes(output), before);
        }
        EXPECT_TRUE(leftovers(fs::path(output).parent_path()).empty());
    }
}

TEST(RestoreArchive, CancellingDuringTheReplayLeavesNoOutput) {
    Extracted x(true, 3'000'000);
    const std::string output = x.output("restored.tq");
    // The replay announces its work just before its first operation. On a busy
    // machine the watcher may run only after the replay has finished, so the
    // scene is repeated until the token lands in time; a replay that ignores
    // it restores every round and fails the test.
    bool cancelled = false;
    for (int round = 0; round < 10 && !cancelled; ++round) {
        WriterOptions o = options();
        o.cancel = new_cancel_token();
        o.progress = new_progress_counters();
        std::thread watcher([&] {
            while (o.progress->total.load() == 0)
                std::this_thread::yield();
            set_cancelled(o.cancel);
        });
        const auto restored = restore_archive(x.folder, output, o);
        watcher.join();
        if (restored) {
            fs::remove(output);
            continue;
        }
        cancelled = true;
        EXPECT_EQ(restored.error(), cancelled_error("archive write cancelled"));
        EXPECT_LT(o.progress->done.load(), o.progress->total.load());
        EXPECT_FALSE(fs::exists(output));
        EXPECT_TRUE(leftovers(fs::path(output).parent_path()).empty());
    }
    EXPECT_TRUE(cancelled) << "the replay restored every round although the token was set";
}

}  // namespace
}  // namespace ordwick

namespace ordwick {
namespace {

// An edited folder goes the edited way: a new file outside every declared
// root is refused there, after the recipe was replayed for its metadata.
TEST(RestoreArchive, EditedFolderWithAStrayFileIsRefused) {
    Extracted x(false);
    testing::write_file_bytes(x.folder + "/stray.txt", Bytes{1});
    const std::string output = x.output("edited.tq");
    const auto restored = restore_archive(x.folder, output, options());
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), invalid_input_error("edited extraction has files outside its "
                                                    "declared snapshot roots"));
    EXPECT_FALSE(fs::exists(output));
    EXPECT_TRUE(leftovers(fs::path(output).parent_path()).empty());
}

// The temporary-disk budget bounds the exact replay by the archive's size; an
// edited folder only stages its metadata, so the same budget lets it through.
TEST(RestoreArchive, DiskBudgetBelowTheArchiveStillAllowsAnEditedFolder) {
    Extracted x(false);
    WriterOptions o = options();
    o.temp_disk_budget = fs::file_size(x.archive.path()) - 1;
    const std::string file = x.folder + "/base/romfs/readme.txt";
    Bytes edited = testing::read_file_bytes(file);
    edited[0] ^= 1;
    testing::write_file_bytes(file, edited);
    const auto restored = restore_archive(x.folder, x.output("edited.tq"), o);
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_FALSE(restored->unchanged);
    EXPECT_LT(restored->metadata_staged_bytes, fs::file_size(x.archive.path()));
}

// A base and its update, with only the base extracted and declared: the
// edited restoration cannot keep the update, and a declaration whose key is
// the update's identity names a snapshot of another scope.
TEST(RestoreArchive, EditedRestorationMatchesEverySnapshotToADeclaration) {
    const fixture::ContentSet base = [] {
        fixture::TitleSpec spec = fixture::base_title();
        spec.program->romfs =
            std::vector<fixture::RomfsFile>{{"readme.txt", fixture::pattern_bytes(700, 5)}};
        return fixture::build_content_set(spec);
    }();
    const fixture::ContentSet update = fixture::build_content_set(fixture::update_title());
    NativeSnapshotArchive archive(
        {native_snapshot(base), native_snapshot(update, SnapshotType::Update, 65536)}, false);
    const std::string update_key = to_hex(archive.row(1).identity);
    struct Case {
        std::string key;
        const char* message;
        WriterErrorKind kind;
    };
    const Case cases[] = {
        {"base",
         "edited restoration cannot preserve snapshots absent from the extracted declarations "
         "(including Unknown snapshots); unchanged exact restoration remains available",
         WriterErrorKind::InvalidInput},
        {update_key, "retained metadata scope disagrees with declarations",
         WriterErrorKind::Integrity},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string folder = archive.scratch("extracted" + std::to_string(n++));
        fs::create_directory(folder);
        ASSERT_TRUE(export_snapshot_tree(archive.path(), archive.row(0).identity, folder + "/base",
                                         options()));
        std::string manifest = kManifest;
        manifest.replace(manifest.find("\tbase\tbase\t"), 5, "\t" + c.key);
        const std::vector<ExtractedSnapshot> list = {{archive.row(0).identity, "base"}};
        auto recipe = create_restoration_recipe(archive.path(), folder, list, manifest, options());
        ASSERT_TRUE(recipe) << recipe.error().message;
        testing::write_file_bytes(folder + "/base/romfs/readme.txt", Bytes(700, 1));
        const std::string output = archive.scratch("edited" + std::to_string(n) + ".tq");
        const auto restored = restore_archive(folder, output, options());
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error(), (WriterError{c.kind, c.message}));
        EXPECT_FALSE(fs::exists(output));
        EXPECT_TRUE(leftovers(fs::path(output).parent_path()).empty());
    }
}

// A Finder store file that the recipe does not list is macOS metadata to the
// folder scan: adding one leaves the folder unchanged.
TEST(RestoreArchive, UnlistedFinderStoreFilesAreFilteredOut) {
    Extracted x(false);
    Bytes store = {0x00, 0x00, 0x00, 0x01, 0x42, 0x75, 0x64, 0x31};
    store.resize(3000, 0x5A);
    testing::write_file_bytes(x.folder + "/base/romfs/.DS_Store", store);
    const auto restored = restore_archive(x.folder, x.output("restored.tq"), options());
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_TRUE(restored->unchanged);
    EXPECT_EQ(testing::read_file_bytes(x.output("restored.tq")), x.original());
}

}  // namespace
}  // namespace ordwick
