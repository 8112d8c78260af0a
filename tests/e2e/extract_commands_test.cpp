// "extract", "extract-ncas" and "extract-exefs" through ordwick_run over
// archives holding native snapshots: the dump layout, the lines, the import
// manifest, the restoration recipe and the refusals.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/line_capture.h"
#include "export_run.h"
#include "fixture/console_builder.h"
#include "import/import_limits.h"
#include "import/import_manifest.h"
#include "ordwick.h"
#include "restore/native_snapshot_fixture.h"

namespace ordwick {
namespace {

using restore_testing::native_snapshot;
using restore_testing::NativeSnapshotArchive;
namespace fs = std::filesystem;

using ExtractRun = test::ExportRun;

ExtractRun run(const std::vector<std::string>& arguments) {
    return test::run_export(arguments);
}

// A base with a RomFS, its update and a DLC.
struct Scene : restore_testing::BaseUpdateDlcArchive {
    // Just a path: the folder is not created here, because the command refuses one that exists.
    // `archive` belongs to the base class and is therefore ready when this initialiser runs.
    std::string out = archive.scratch("dump");
};

// Checks the printed lines first, then the files, then the manifest's text. Rows 0, 1 and 2 of the
// archive are the base, the update and the DLC.
TEST(ExtractCommand, WritesTheDumpManifestAndRecipe) {
    Scene scene;
    const ExtractRun r = run({"extract", scene.archive.path(), scene.out});
    ASSERT_EQ(r.result, 0) << r.message;
    EXPECT_TRUE(
        r.has("Original package reconstruction unavailable: this archive has no rebuild "
              "recipes."));
    EXPECT_TRUE(r.has_prefix("Native extraction verifies ExeFS/RomFS"));
    EXPECT_TRUE(r.has_prefix("Compact restoration recipe:"));
    EXPECT_TRUE(
        r.has("base: native ExeFS/RomFS (IVFC verified; BKTR requires exact base; "
              "unsupported layouts fail without partial output)"));
    // The update's folder is named by its version, 65536.
    EXPECT_TRUE(r.has_prefix("updates/65536: native ExeFS/RomFS"));
    EXPECT_TRUE(r.has("@IMPORT_MANIFEST\t" + scene.out + "/extracted.tqimport"));
    // Matched as a prefix up to the tab, because the line goes on after the path.
    EXPECT_TRUE(r.has_prefix("@RESTORATION\t" + scene.out + "/.tqrestore.zst\t"));
    EXPECT_TRUE(r.has("@RESTORE_STATUS\tcreated"));
    EXPECT_TRUE(r.has("Extracted 3 snapshots to " + scene.out));
    EXPECT_TRUE(r.has_prefix("elapsed_s="));

    EXPECT_EQ(testing::read_file_bytes(scene.out + "/base/romfs/readme.txt"),
              fixture::pattern_bytes(700, 5));
    EXPECT_TRUE(fs::is_regular_file(scene.out + "/base/exefs/main"));
    EXPECT_TRUE(fs::is_regular_file(scene.out + "/updates/65536/exefs/main"));
    bool dlc_folder = false;
    // The name of the DLC's own folder is not fixed by this test, so it is found by listing. The
    // flag is overwritten for each entry, which suits a scene with a single DLC; it stays false
    // when the folder is empty.
    for (const auto& entry : fs::directory_iterator(scene.out + "/dlc"))
        dlc_folder = fs::is_directory(entry.path() / "0" / "romfs");
    EXPECT_TRUE(dlc_folder);
    EXPECT_TRUE(fs::is_regular_file(scene.out + "/.tqrestore.zst"));

    const Bytes text = testing::read_file_bytes(scene.out + "/extracted.tqimport");
    const std::string manifest(text.begin(), text.end());
    EXPECT_TRUE(manifest.starts_with("TQIMPORT\t1\n"));
    // The import parser has to accept the text as well: the searches below prove single lines, not
    // that the whole manifest is well formed.
    auto parsed = parse_import_manifest_text(manifest, default_import_limits());
    ASSERT_TRUE(parsed) << parsed.error().message;
    const std::string base_id = to_hex(scene.archive.row(0).identity);
    EXPECT_NE(manifest.find("snapshot\t" + base_id +
                            "\tbase\tswitch1\t0100000000010000\t0100000000010000\tprimary\tbase\t0"
                            "\tcomplete\tmaterialized-v1\tmeta-acid2048-v1\n"),
              std::string::npos)
        << manifest;
    // The update must name the base by the same identity that the base's own snapshot line
    // carries, or an import could not join the two.
    EXPECT_NE(manifest.find("dependency\t" + to_hex(scene.archive.row(1).identity) +
                            "\trequired-base\t" + base_id + "\n"),
              std::string::npos)
        << manifest;
    EXPECT_NE(manifest.find("addon\t" + to_hex(scene.archive.row(2).identity) + "\t"),
              std::string::npos);
}

TEST(ExtractCommand, RestoreRebuildsTheIdenticalArchive) {
    Scene scene;
    ASSERT_EQ(run({"extract", scene.archive.path(), scene.out}).result, 0);
    const std::string rebuilt = scene.archive.scratch("rebuilt.tq");
    const ExtractRun r = run({"restore", scene.out, rebuilt});
    ASSERT_EQ(r.result, 0) << r.message;
    // "unchanged=true" reports that the folder still matches its recipe; the byte comparison below
    // proves the result without relying on that line.
    EXPECT_TRUE(r.has_prefix("Restored TQ: unchanged=true "));
    EXPECT_EQ(testing::read_file_bytes(rebuilt), testing::read_file_bytes(scene.archive.path()));
}

// The recipe's blocks are proved on workers; the recipe is the same whatever
// their number.
TEST(ExtractCommand, RecipeIsTheSameOnOneWorkerOrMany) {
    // One scene serves both runs, so the recipes describe the same archive and may differ by the
    // worker count alone.
    Scene scene;
    std::vector<Bytes> recipes;
    for (const char* workers : {"1", "4"}) {
        // Each run needs a folder of its own because an existing one is refused. The comparison
        // thus also requires that the folder's name leaves no trace in the recipe.
        const std::string out = scene.archive.scratch(std::string("dump-") + workers);
        const ExtractRun r = run({"extract", scene.archive.path(), out, "--workers", workers});
        ASSERT_EQ(r.result, 0) << r.message;
        recipes.push_back(testing::read_file_bytes(out + "/.tqrestore.zst"));
    }
    // Guards the comparison below, which two empty recipes would pass.
    EXPECT_FALSE(recipes[0].empty());
    EXPECT_EQ(recipes[0], recipes[1]);
}

// Under the smallest budget that leaves room for the recipe, the recipe's
// window and restore's runs shrink to what it leaves: the recipe and the
// restored archive are those of one worker under the default budget.
TEST(ExtractCommand, TheSmallestRecipeBudgetStillRestoresWithManyWorkers) {
    Scene scene;
    std::vector<Bytes> recipes;
    std::vector<Bytes> restored;
    // The first entry of each list is "--workers", so `limits[1]` is the count: the runs write to
    // "dump-1" and "dump-8" and restore to "dump-1.tq" and "dump-8.tq".
    for (const std::vector<std::string>& limits : std::vector<std::vector<std::string>>{
             {"--workers", "1"}, {"--workers", "8", "--memory-mib", "129"}}) {
        const std::string name = "dump-" + limits[1];
        const std::string out = scene.archive.scratch(name);
        // With "--require-restore" a recipe that does not fit the budget ends the run with result
        // 1. Without it the run would pass with a warning, and the failure would surface only when
        // the recipe is read.
        std::vector<std::string> extract{"extract", scene.archive.path(), out, "--require-restore"};
        extract.insert(extract.end(), limits.begin(), limits.end());
        const ExtractRun r = run(extract);
        ASSERT_EQ(r.result, 0) << r.message;
        recipes.push_back(testing::read_file_bytes(out + "/.tqrestore.zst"));
        const std::string rebuilt = scene.archive.scratch(name + ".tq");
        std::vector<std::string> restore{"restore", out, rebuilt};
        // Restore gets the same limits as the extraction, so the small budget is tested on both
        // sides.
        restore.insert(restore.end(), limits.begin(), limits.end());
        const ExtractRun again = run(restore);
        ASSERT_EQ(again.result, 0) << again.message;
        restored.push_back(testing::read_file_bytes(rebuilt));
    }
    EXPECT_EQ(recipes[0], recipes[1]);
    EXPECT_EQ(restored[0], restored[1]);
    // Equal results could still be equally wrong; comparing one of them with the source archive
    // settles both.
    EXPECT_EQ(restored[1], testing::read_file_bytes(scene.archive.path()));
}

TEST(ExtractCommand, NoRestoreWritesTheManifestOnly) {
    Scene scene;
    // "disabled" is a status of its own, distinct from "failed": leaving the recipe out on request
    // gives no warning and keeps result 0.
    const ExtractRun r = run({"extract", scene.archive.path(), scene.out, "--no-restore"});
    ASSERT_EQ(r.result, 0) << r.message;
    EXPECT_TRUE(r.has_prefix("@IMPORT_MANIFEST\t"));
    EXPECT_TRUE(r.has("@RESTORE_STATUS\tdisabled"));
    EXPECT_FALSE(r.has_prefix("@RESTORATION\t"));
    EXPECT_FALSE(r.has_prefix("Compact restoration recipe:"));
    EXPECT_FALSE(fs::exists(scene.out + "/.tqrestore.zst"));
}

TEST(ExtractCommand, RecipeFailureIsAWarningUnlessRequired) {
    Scene scene;
    // The same reason appears in the warning and in the error, each with its own wording around
    // it.
    const std::string reason = "Zstd level 13 restoration workspace exceeds memory budget";
    // 64 MiB is enough to export the files but not for the recipe's workspace, so the run fails in
    // its last stage, when the dump is already complete.
    const ExtractRun r = run({"extract", scene.archive.path(), scene.out, "--memory-mib", "64"});
    ASSERT_EQ(r.result, 0) << r.message;
    EXPECT_TRUE(r.has("@RESTORE_STATUS\tfailed"));
    EXPECT_TRUE(r.has("Warning: Restoration recipe not created: " + reason +
                      ". Extracted files were kept; exact TQ/package restoration is unavailable."));
    EXPECT_TRUE(r.has("Extracted 3 snapshots to " + scene.out));

    // A second folder, because the first run kept its files and an existing folder would be
    // refused before the recipe is tried.
    const std::string second = scene.archive.scratch("dump2");
    const ExtractRun required =
        run({"extract", scene.archive.path(), second, "--memory-mib", "64", "--require-restore"});
    EXPECT_EQ(required.result, 1);
    EXPECT_EQ(required.message, "required restoration recipe was not created: " + reason +
                                    ". Extracted files were kept.");
    EXPECT_FALSE(required.has_prefix("Extracted "));
    // The stricter option changes the result code and the message, not what is kept: the exported
    // files stay here too.
    EXPECT_TRUE(fs::is_directory(second + "/base/exefs"));
}

// The sorted names in the folder that holds `path`.
std::vector<std::string> names_beside(const std::string& path) {
    // Directory iteration has no defined order, so the names are sorted before they are compared
    // with a literal list. Pass the path without a trailing slash: the parent of "x/dump/" is
    // "x/dump", which would list the folder's own contents.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ExtractCommand, FolderNamedWithTrailingSlashesGetsItsRecipe) {
    for (const std::string slashes : {"/", "//"}) {
        SCOPED_TRACE(slashes);
        // A new scene per spelling, since the folder left by the first pass would make the second
        // one fail.
        Scene scene;
        // The command gets the name with its slashes, while the checks use the plain `scene.out`.
        // A temporary name formed by appending to the raw argument would land inside the folder
        // instead of beside it.
        const std::string named = scene.out + slashes;
        const ExtractRun r = run({"extract", scene.archive.path(), named});
        ASSERT_EQ(r.result, 0) << r.message;
        EXPECT_TRUE(r.has("@RESTORE_STATUS\tcreated")) << r.texts().back();
        EXPECT_TRUE(fs::is_regular_file(scene.out + "/.tqrestore.zst"));
        // The recipe's temporary lived beside the folder and is gone.
        EXPECT_EQ(names_beside(scene.out), (std::vector<std::string>{"dump", "native.tq"}));
    }
}

// A folder named through a symbolic link, through ".." or with a trailing
// "." is the folder the command creates: it gets its files, its manifest (with
// the base's NPDM profile read below it) and its recipe, which restores the
// archive.
TEST(ExtractCommand, FolderReachedThroughALinkOrDotsGetsItsRecipe) {
    // `named` is what the command is given and `created` is where the files must appear. Neither
    // folder exists before the run; only the directories on the way to it do.
    const struct {
        const char* named;
        const char* created;
    } cases[] = {
        {"link/out", "real/out"},
        {"a/../p3/", "p3"},
        {"p1/.", "p1"},
        {"p2/./", "p2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        Scene scene;
        fs::create_directory(scene.archive.scratch("real"));
        // Needed by "a/../p3/": the system resolves ".." through a real directory, so "a" must
        // exist although nothing is written to it.
        fs::create_directory(scene.archive.scratch("a"));
        // The target is relative and is resolved from the folder that holds the link, so
        // "link/out" and "real/out" are the same place.
        fs::create_directory_symlink("real", scene.archive.scratch("link"));
        const std::string named = scene.archive.scratch(c.named);
        const std::string created = scene.archive.scratch(c.created);
        const ExtractRun r = run({"extract", scene.archive.path(), named});
        ASSERT_EQ(r.result, 0) << r.message;
        EXPECT_TRUE(r.has("@RESTORE_STATUS	created")) << r.texts().back();
        // The closing line repeats the name as it was typed, not the resolved one.
        EXPECT_TRUE(r.has("Extracted 3 snapshots to " + named));
        EXPECT_TRUE(fs::is_regular_file(created + "/.tqrestore.zst"));
        EXPECT_TRUE(fs::is_regular_file(created + "/base/exefs/main"));
        const Bytes text = testing::read_file_bytes(created + "/extracted.tqimport");
        // This field ends the base's snapshot line. It depends on a file read below the new
        // folder, so it shows that reading back through the given name worked too.
        EXPECT_NE(std::string(text.begin(), text.end()).find("\tmeta-acid2048-v1\n"),
                  std::string::npos);
        const std::string rebuilt = scene.archive.scratch("rebuilt.tq");
        // Restores through the resolved name, although the folder was written under another
        // spelling: the recipe must not be tied to the argument used to create it.
        const ExtractRun again = run({"restore", created, rebuilt});
        ASSERT_EQ(again.result, 0) << again.message;
        EXPECT_EQ(testing::read_file_bytes(rebuilt),
                  testing::read_file_bytes(scene.archive.path()));
    }
}

// A base that needs its update is kept as its NCA files, which no tree import
// reads: the manifest leaves it out (and the update's dependency on it) and
// says so, so that what it declares imports by "pack-tree --ignore-restore",
// and the unchanged folder still restores the archive.
TEST(ExtractCommand, IncompleteBaseIsLeftOutOfTheManifest) {
    fixture::TitleSpec sparse = fixture::base_title();
    // This fault is what makes the base incomplete; the update in the same archive is built
    // without it.
    sparse.faults.sparse_dspf = true;
    restore_testing::NativeSnapshotSpec base = native_snapshot(fixture::build_content_set(sparse));
    base.build_id = false;
    NativeSnapshotArchive archive(
        {base, native_snapshot(fixture::build_content_set(fixture::update_title()),
                               SnapshotType::Update, 65536)});
    const std::string out = archive.scratch("dump");
    const ExtractRun r = run({"extract", archive.path(), out});
    ASSERT_EQ(r.result, 0) << r.message;
    EXPECT_TRUE(
        r.has("base: incomplete native base (NCA preservation; executable supplied by "
              "update)"));
    EXPECT_TRUE(r.has("@IMPORT_MANIFEST\t" + out + "/extracted.tqimport"));
    EXPECT_TRUE(r.has("@RESTORE_STATUS\tcreated"));
    EXPECT_TRUE(
        r.has("Warning: base is not declared in the import manifest: an incomplete base "
              "is kept as NCA files, which a tree import cannot read."));
    const Bytes text = testing::read_file_bytes(out + "/extracted.tqimport");
    const std::string manifest(text.begin(), text.end());
    // Searching for the bare identity covers both places where it could appear: the base's own
    // snapshot line and the dependency line of the update.
    EXPECT_EQ(manifest.find(to_hex(archive.row(0).identity)), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("snapshot\t" + to_hex(archive.row(1).identity) + "\tupdates/65536\t"),
              std::string::npos)
        << manifest;

    // "--ignore-restore" makes the import work from the manifest, so this run shows that the
    // manifest is usable without the base it leaves out.
    const ExtractRun packed =
        run({"pack-tree", out, archive.scratch("tree.tq"), "--ignore-restore"});
    EXPECT_EQ(packed.result, 0) << packed.message;

    const std::string rebuilt = archive.scratch("rebuilt.tq");
    // Has to come before the edit below: exact restoration is expected while the folder is still
    // as the extraction left it.
    const ExtractRun unchanged = run({"restore", out, rebuilt});
    ASSERT_EQ(unchanged.result, 0) << unchanged.message;
    EXPECT_EQ(testing::read_file_bytes(rebuilt), testing::read_file_bytes(archive.path()));

    // The new file lies inside a declared root, so it is a legitimate edit. Its purpose is to make
    // the folder differ from the recipe and force the rebuild from the manifest.
    fs::create_directory(out + "/updates/65536/romfs");
    testing::write_file_bytes(out + "/updates/65536/romfs/added.txt", Bytes{1, 2, 3});
    // An edited folder is rebuilt from what the manifest declares, which
    // leaves the kept NCA files outside every declared root.
    const ExtractRun edited = run({"restore", out, archive.scratch("edited.tq")});
    EXPECT_EQ(edited.result, 1);
    EXPECT_EQ(edited.message, "edited extraction has files outside its declared snapshot roots");
}

// Sets the token once a line that starts with `prefix` arrives.
struct CancelOnLine {
    // Lines are gathered here by the callback below, in the same form as the shared helper gathers
    // them, so the same lookups work.
    test::ExportRun run;
    // Owned by this object and freed in its destructor. Hand the object on by pointer: a copy
    // would hold the same token and free it a second time.
    CancelHandle* cancel = ordwick_cancel_new();
    std::string prefix;
    ~CancelOnLine() { ordwick_cancel_free(cancel); }
};

// `user_data` must be the address of a `CancelOnLine`. The line is stored before the token is set,
// so the line that triggers the cancellation is itself among the recorded ones.
void collect_and_cancel(void* user_data, uint8_t kind, const char* text) {
    auto* state = static_cast<CancelOnLine*>(user_data);
    state->run.lines.push_back({kind, text});
    if (std::string_view(text).starts_with(state->prefix))
        ordwick_cancel_set(state->cancel);
}

TEST(ExtractCommand, CancellationWhileTheRecipeIsWrittenEndsTheRun) {
    Scene scene;
    CancelOnLine state;
    // This line is printed after the files are exported and before the recipe is finished, which
    // places the cancellation in the recipe stage.
    state.prefix = "@IMPORT_MANIFEST\t";
    // A named string, because the argument array below holds a bare pointer into it that must stay
    // valid until the run returns.
    const std::string archive = scene.archive.path();
    const char* arguments[] = {"extract", archive.c_str(), scene.out.c_str()};
    std::vector<char> message(4096);
    const int32_t result = ordwick_run(arguments, 3, collect_and_cancel, &state, state.cancel,
                                       message.data(), message.size());
    EXPECT_EQ(result, ORDWICK_RESULT_CANCELLED) << message.data();
    EXPECT_EQ(std::string(message.data()),
              "extraction cancelled while its restoration recipe was made; " + scene.out +
                  " stays and has no restoration recipe");
    EXPECT_TRUE(state.run.has("@RESTORE_STATUS\tfailed"));
    // A cancelled recipe shares the status "failed" with a recipe that could not be made, but it
    // is reported through the result code and the message, not as a warning that lets the run
    // succeed.
    EXPECT_FALSE(state.run.has_prefix("Warning: Restoration recipe not created"));
    EXPECT_FALSE(state.run.has_prefix("Extracted "));
    EXPECT_FALSE(fs::exists(scene.out + "/.tqrestore.zst"));
    // The exported files are kept; no temporary is left beside them.
    EXPECT_TRUE(fs::is_regular_file(scene.out + "/extracted.tqimport"));
    EXPECT_EQ(names_beside(scene.out), (std::vector<std::string>{"dump", "native.tq"}));
}

// A cancelled command says which work was cancelled: cancelled from the
// progress callback at a line of the command, or before the run when the
// command prints nothing before its work.
TEST(CancelledCommands, NameTheWorkThatWasCancelled) {
    struct Case {
        // May be empty: the listing and checking commands take the archive alone, while the
        // extracting ones also need a target folder.
        std::vector<std::string> operands;  // after the command word and ARCHIVE
        const char* command;
        const char* cancel_at;  // "" cancels before the run
        std::string message;
        // Also decides the expected count of names beside the target: the archive alone, or the
        // archive and the folder.
        bool folder_stays;
    };
    Scene scene;
    const std::string out = scene.out;
    // "extract" appears twice because the moment matters: cancelled at its opening line it leaves
    // no folder, cancelled after the manifest it keeps the exported files and says so in a longer
    // message.
    const Case cases[] = {
        {{}, "info", "", "archive listing cancelled", false},
        {{}, "verify", "", "verification cancelled", false},
        {{}, "contents", "@APP\t", "contents listing cancelled", false},
        {{}, "check-recipe", "", "recipe check cancelled", false},
        {{out}, "extract", "Original package reconstruction", "extraction cancelled", false},
        {{out}, "extract-ncas", "Original package reconstruction", "extraction cancelled", false},
        {{out},
         "extract",
         "@IMPORT_MANIFEST\t",
         "extraction cancelled while its restoration recipe was made; " + out +
             " stays and has no restoration recipe",
         true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {c.command, scene.archive.path()};
        arguments.insert(arguments.end(), c.operands.begin(), c.operands.end());
        test::ExportRun r;
        // The empty string needs its own branch: each line starts with "", so the callback would
        // cancel at the first line printed, and a command that prints nothing before its work
        // would not be cancelled in time.
        if (*c.cancel_at == 0) {
            CancelHandle* cancel = ordwick_cancel_new();
            ordwick_cancel_set(cancel);
            r = test::run_export(arguments, cancel);
            ordwick_cancel_free(cancel);
        } else {
            r = test::run_export_cancelled_at(arguments, c.cancel_at);
        }
        // The trace names the command and the line, since the same command occurs with two
        // cancellation points.
        EXPECT_EQ(r.result, ORDWICK_RESULT_CANCELLED) << c.command << " " << c.cancel_at;
        EXPECT_EQ(r.message, c.message) << c.command << " " << c.cancel_at;
        EXPECT_EQ(fs::exists(out), c.folder_stays) << c.command << " " << c.cancel_at;
        EXPECT_FALSE(fs::exists(out + "/.tqrestore.zst"));
        EXPECT_EQ(names_beside(out).size(), c.folder_stays ? 2u : 1u) << c.command;
        // The scene is shared by all the cases, so the folder of one must be gone before the next
        // extraction, which would otherwise be refused. Removing a path that does not exist is no
        // error.
        fs::remove_all(out);
    }
}

// "--frontend" reports totals for each snapshot and the recipe as they come;
// the fraction of their sum that "@PROGRESS" gives never moves back, and the
// help line of "extract" lists the option.
TEST(ExtractCommand, FrontendFractionNeverMovesBackAndTheHelpLineListsIt) {
    Scene scene;
    const ExtractRun r = run({"extract", scene.archive.path(), scene.out, "--frontend"});
    ASSERT_EQ(r.result, 0) << r.message;
    // The sum of the totals announced so far. A total that arrives late lowers the fraction: with
    // 100 of 100 done and 50 more announced, the next report of 100 gives 100/150, about 0.67,
    // which is below the earlier 1.0 and fails the check.
    uint64_t total = 0;
    size_t totals = 0;
    double last = 0;
    for (const std::string& text : r.stdout_texts()) {
        if (text.starts_with("@TOTAL\t")) {
            // 7 is the length of "@TOTAL" and its tab; the 10 used below is that of "@PROGRESS"
            // and its tab.
            total += std::stoull(text.substr(7));
            totals += 1;
        } else if (text.starts_with("@PROGRESS\t") && total > 0) {
            // Progress is one running count over the whole command, so it is divided by the whole
            // sum and not by the latest total. The check for a positive sum above avoids a
            // division by zero.
            const double fraction = std::stod(text.substr(10)) / static_cast<double>(total);
            EXPECT_GE(fraction, last) << text;
            last = fraction;
        }
    }
    // Without a single total the loop would skip the progress lines and prove nothing.
    EXPECT_GE(totals, 1u);
    // Exact equality is intended: the last count must equal the sum, and a number divided by
    // itself gives exactly 1.
    EXPECT_EQ(last, 1.0);

    const ExtractRun help = run({"help"});
    std::string line;
    for (const std::string& text : help.texts()) {
        // One callback text may hold several lines, so each is split at its newlines. An empty
        // text is skipped, and a last line without a newline ends at the text's size.
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            // 29 is the length of the literal. Near the end of the text fewer characters are left,
            // and the comparison then simply does not match.
            if (text.compare(start, 29, "tessel extract ARCHIVE.tq NEW") == 0)
                line = text.substr(start, end - start);
            // Steps over the newline; after the last line it lands past the size, which ends the
            // loop.
            start = end + 1;
        }
    }
    // If the help line was not found, `line` is still empty and this check fails as well.
    EXPECT_NE(line.find("[--frontend]"), std::string::npos) << line;
}

// Rewrites a file, keeping its size, once a line that starts with `prefix`
// arrives.
struct RewriteOnLine {
    test::ExportRun run;
    // Should match a single line of the run: a second match would rewrite the file again and flip
    // the same bit back.
    std::string prefix;
    std::string path;
};

void collect_and_rewrite(void* user_data, uint8_t kind, const char* text) {
    auto* state = static_cast<RewriteOnLine*>(user_data);
    state->run.lines.push_back({kind, text});
    if (std::string_view(text).starts_with(state->prefix)) {
        Bytes bytes = testing::read_file_bytes(state->path);
        // Flipping one bit changes the content and keeps the size, so a check of lengths alone
        // would miss it. The file must hold at least four bytes; the one used here has 700.
        bytes[3] ^= 1;
        testing::write_file_bytes(state->path, bytes);
    }
}

// A file rewritten at its size during the run, after it was written and
// before the recipe is made, is a change that the recipe's final check finds
// by the file's stamps: no recipe is left.
TEST(ExtractCommand, FileRewrittenDuringTheRunGetsNoRecipe) {
    Scene scene;
    RewriteOnLine state;
    // At this line the file is already exported and the recipe is not yet complete, so the
    // callback changes it in the middle of the run.
    state.prefix = "@IMPORT_MANIFEST\t";
    state.path = scene.out + "/base/romfs/readme.txt";
    const std::string archive = scene.archive.path();
    const char* arguments[] = {"extract", archive.c_str(), scene.out.c_str()};
    std::vector<char> message(4096);
    const int32_t result = ordwick_run(arguments, 3, collect_and_rewrite, &state, nullptr,
                                       message.data(), message.size());
    // The change costs the recipe, not the extraction: without "--require-restore" the run still
    // succeeds and gives a warning.
    EXPECT_EQ(result, 0) << message.data();
    EXPECT_TRUE(state.run.has("@RESTORE_STATUS\tfailed"));
    EXPECT_TRUE(
        state.run.has("Warning: Restoration recipe not created: extracted files changed while "
                      "creating restoration recipe. Extracted files were kept; exact TQ/package "
                      "restoration is unavailable."));
    EXPECT_FALSE(fs::exists(scene.out + "/.tqrestore.zst"));
}

// Two updates of the same version would both go to "updates/65536", so each folder gets its
// program id added. The base shares its name with no other snapshot and keeps the plain "base".
TEST(ExtractCommand, SharedFoldersAreNamedByProgram) {
    constexpr uint64_t kOther = 0x0100000000010001;
    const fixture::ContentSet base = fixture::build_content_set(fixture::base_title());
    fixture::TitleSpec other_spec = fixture::update_title();
    other_spec.program_id = kOther;
    const fixture::ContentSet first = fixture::build_content_set(fixture::update_title());
    const fixture::ContentSet second = fixture::build_content_set(other_spec);
    // Same type and version as the first update; the program id set on the next line is what tells
    // the two apart.
    auto second_snapshot = native_snapshot(second, SnapshotType::Update, 65536);
    second_snapshot.program_id = kOther;
    // The base in this archive belongs to the first program, so this update must not be tied to
    // it.
    second_snapshot.depends_on_base = false;
    NativeSnapshotArchive archive({native_snapshot(base),
                                   native_snapshot(first, SnapshotType::Update, 65536),
                                   second_snapshot});
    const std::string out = archive.scratch("dump");
    const ExtractRun r = run({"extract-ncas", archive.path(), out});
    ASSERT_EQ(r.result, 0) << r.message;
    EXPECT_TRUE(fs::is_directory(out + "/base"));
    EXPECT_TRUE(fs::is_directory(out + "/updates/65536-0100000000010000"));
    EXPECT_TRUE(fs::is_directory(out + "/updates/65536-0100000000010001"));
    // The printed line keeps the short label, although the folders on disk carry the program id.
    EXPECT_TRUE(r.has("updates/65536: native NCA files (byte-for-byte export)"));
}

// With one application the snapshots lie directly below the target folder. With two, both bases
// would claim "base", so a platform and an application level come first.
TEST(ExtractCommand, TwoApplicationsGetPlatformAndApplicationFolders) {
    constexpr uint64_t kSecond = 0x0100000000020000;
    auto second = native_snapshot(fixture::build_content_set(fixture::base_title(kSecond)));
    // The id has to be set on the snapshot as well as in the content set built above, so that both
    // name the same program.
    second.program_id = kSecond;
    // The element type is spelled out to choose the form that takes applications, each with its
    // own snapshots, instead of a plain list of snapshots.
    NativeSnapshotArchive archive(std::vector<restore_testing::NativeApplicationSpec>{
        {restore_testing::kNativeApp,
         {native_snapshot(fixture::build_content_set(fixture::base_title()))}},
        {kSecond, {second}}});
    const std::string out = archive.scratch("dump");
    const ExtractRun r = run({"extract", archive.path(), out, "--no-restore"});
    ASSERT_EQ(r.result, 0) << r.message;
    EXPECT_TRUE(fs::is_directory(out + "/switch1/0100000000010000/base/exefs"));
    EXPECT_TRUE(fs::is_directory(out + "/switch1/0100000000020000/base/exefs"));
    EXPECT_TRUE(r.has_prefix("@IMPORT_MANIFEST\t"));
}

TEST(ExtractCommand, ExistingFolderIsRefusedAndUntouched) {
    Scene scene;
    fs::create_directory(scene.out);
    testing::write_file_bytes(scene.out + "/keep", Bytes{1, 2});
    const ExtractRun r = run({"extract", scene.archive.path(), scene.out});
    EXPECT_EQ(r.result, 1);
    EXPECT_NE(r.message.find("exists"), std::string::npos) << r.message;
    EXPECT_EQ(testing::read_file_bytes(scene.out + "/keep"), (Bytes{1, 2}));
    // Counts the entries, so a file written next to "keep" before the refusal would be noticed
    // even though "keep" itself is intact.
    EXPECT_EQ(std::distance(fs::directory_iterator(scene.out), fs::directory_iterator()), 1);
}

TEST(ExtractCommand, NcasAreCopiedAsStored) {
    Scene scene;
    const ExtractRun r = run({"extract-ncas", scene.archive.path(), scene.out});
    ASSERT_EQ(r.result, 0) << r.message;
    EXPECT_TRUE(r.has("base: native NCA files (byte-for-byte export)"));
    // A copy of the NCA files has no recipe by design, so the status differs from both "disabled"
    // and "failed".
    EXPECT_TRUE(r.has("@RESTORE_STATUS\tnot-applicable"));
    EXPECT_TRUE(r.has("Extracted 3 snapshots to " + scene.out));
    // The expected bytes come from the content set that the scene was built from, not from the
    // archive, so an error made while storing would show here too.
    for (const fixture::NamedFile& f : scene.base.files())
        EXPECT_EQ(testing::read_file_bytes(scene.out + "/base/" + f.name), f.data) << f.name;
    EXPECT_FALSE(fs::exists(scene.out + "/extracted.tqimport"));
    EXPECT_FALSE(fs::exists(scene.out + "/.tqrestore.zst"));
}

TEST(ExtractCommand, ExefsOfOneSnapshot) {
    Scene scene;
    // The snapshot is chosen by its identity in hex; row 0 is the base.
    const std::string id = to_hex(scene.archive.row(0).identity);
    const ExtractRun r = run({"extract-exefs", scene.archive.path(), id, scene.out});
    ASSERT_EQ(r.result, 0) << r.message;
    EXPECT_TRUE(r.has("Extracted ExeFS to " + scene.out));
    EXPECT_TRUE(fs::is_regular_file(scene.out + "/main"));

    // Row 2 is the DLC. The refusal must come before the target is created, which the last check
    // confirms by the missing folder.
    const ExtractRun dlc = run({"extract-exefs", scene.archive.path(),
                                to_hex(scene.archive.row(2).identity), scene.archive.scratch("d")});
    EXPECT_EQ(dlc.result, 1);
    EXPECT_EQ(dlc.message, "DLC does not have an ExeFS to extract");
    EXPECT_FALSE(fs::exists(scene.archive.scratch("d")));
}

// A base whose Program NCA holds a RomFS and no PartitionFS section: the
// ExeFS check names the parser's refusal, and no folder is left behind.
TEST(ExtractCommand, ProgramWithoutPartitionFsIsAnIntegrityFailure) {
    fixture::TitleSpec spec = fixture::base_title();
    // The program content itself stays; just its ExeFS is left out, so the failure comes from
    // reading the section and not from a missing NCA.
    spec.program->with_exefs = false;
    NativeSnapshotArchive archive({native_snapshot(fixture::build_content_set(spec))});
    const std::string out = archive.scratch("out");
    const std::string id = to_hex(archive.row(0).identity);
    // Both commands use the same target and must give the same message, although one reads a
    // single snapshot and the other the whole archive.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"extract-exefs", archive.path(), id, out},
          std::vector<std::string>{"extract", archive.path(), out, "--no-restore"}}) {
        const ExtractRun r = run(command);
        EXPECT_EQ(r.result, 1) << command[0];
        EXPECT_EQ(r.message, "Program ExeFS: Invalid: NCA has no PartitionFS section")
            << command[0];
        // Also protects the second pass: a folder left by the first command would make "extract"
        // fail for another reason.
        EXPECT_FALSE(fs::exists(out)) << command[0];
    }
}

}  // namespace
}  // namespace ordwick
