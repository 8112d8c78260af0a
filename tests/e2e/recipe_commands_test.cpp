// "recipe", "rebuild" and "check-recipe" through ordwick_run over written
// archives, and the pieces the recipe commands share with "pack" and "add":
// the scan threads, the recipe size cap, the recipe lines and file names.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/scratch_dir.h"
#include "archive/write_archive.h"
#include "archive/write_fixture.h"
#include "base/checksum.h"
#include "cli/command_line.h"
#include "cli/line_capture.h"
#include "cli/recipe_commands.h"
#include "cli/recipe_scans.h"
#include "export_run.h"
#include "fixture/console_builder.h"
#include "ordwick.h"
#include "restore/recipe_fixtures.h"
#include "restore/recipe_replay.h"

namespace ordwick {
namespace {

using namespace recipe_testing;
using namespace write_testing;
using testing::ScratchDir;
using testing::write_file_bytes;

using RunResultLines = test::ExportRun;

RunResultLines run(const std::vector<std::string>& arguments) {
    return test::run_export(arguments);
}

// A package with two entries and an archive of one game that holds both, and
// a second game holding an unrelated file.
struct RecipeScene {
    ScratchDir dir;
    Bytes a = text_bytes(400'000, 1);
    Bytes b = random_bytes(9000, 2);
    Bytes other = random_bytes(3000, 3);
    Bytes package = fixture::build_dnsp({{"a.nca", a}, {"b.nca", b}});
    std::string source = dir.file("game.nsp");
    std::string archive = dir.file("game.tq");

    RecipeScene() {
        write_file_bytes(source, package);
        WriterInput input = single_snapshot_input({});
        input.applications[0].snapshots[0].tree.push_back(file_of("a.nca", a));
        input.applications[0].snapshots[0].tree.push_back(file_of("b.nca", b));
        WriterInput second = single_snapshot_input({});
        ApplicationInput app = std::move(second.applications[0]);
        app.application_id = kAppB;
        app.programs[0].program_id = kAppB;
        app.snapshots[0].program_id = kAppB;
        app.snapshots[0].tree.push_back(file_of("other", other));
        input.applications.push_back(std::move(app));
        auto report = write_archive(std::move(input), archive, quick_options());
        EXPECT_TRUE(report) << (report ? "" : report.error().message);
    }

    // A ready recipe made of whole archive files.
    Bytes recipe_of(const std::vector<Bytes>& files, const std::string& name = "made.nsp") const {
        std::vector<RecipeSegment> segments;
        Sha256 hash;
        for (const Bytes& f : files) {
            segments.push_back({RecipeSegmentKind::ArchiveFile, 0, f.size(), sha256(f)});
            hash.update(f);
        }
        auto bytes = encode_rebuild_recipe(name, segments, hash.finish(), {});
        EXPECT_TRUE(bytes);
        return bytes ? *bytes : Bytes{};
    }
};

TEST(RecipeCommand, BuildsARecipePerSourceAndPrintsItsFigures) {
    RecipeScene scene;
    auto expected = make_source_recipe(scene.source, scene.archive, quick_options());
    ASSERT_TRUE(expected) << expected.error().message;
    RunResultLines result = run({"recipe", scene.archive, scene.source});
    ASSERT_FALSE(result.lines.empty()) << result.message;
    const uint64_t header = scene.package.size() - scene.a.size() - scene.b.size();
    EXPECT_EQ(
        result.lines[0],
        (test::CapturedLine{ORDWICK_STREAM_STDOUT,
                            "RECIPE " + scene.source + " kept in the TQ: recipe_bytes=" +
                                std::to_string(expected->recipe_bytes) +
                                " source_bytes=" + std::to_string(scene.package.size()) +
                                " from_tq=" + std::to_string(scene.a.size() + scene.b.size()) +
                                " fill=0 literal=" + std::to_string(header) + " segments=3"}));
    EXPECT_EQ(result.result, ORDWICK_RESULT_OK) << result.message;
    const auto size = std::filesystem::file_size(scene.archive);
    const std::vector<std::string> texts = result.texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1], "@SIZE\t" + std::to_string(size));
    EXPECT_TRUE(texts[2].starts_with("elapsed_s="));

    auto kept = load_archive_recipes(scene.archive, quick_options());
    ASSERT_TRUE(kept) << kept.error().message;
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ((*kept)[0].bytes, expected->bytes);
    EXPECT_EQ((*kept)[0].application_id, kAppA);
}

// The archive of the scene with the package's recipe kept, and a second
// recipe read from a file whose recorded name is a Windows path.
struct KeptScene : RecipeScene {
    std::string recipe_id;
    std::string windows_id;
    Bytes windows_package;

    KeptScene() {
        const std::string windows_file = dir.file("win.tqrecipe");
        const Bytes windows = recipe_of({b, a}, "D:\\dumps\\win.nsp");
        windows_package = concat({b, a});
        write_file_bytes(windows_file, windows);
        RunResultLines kept = run({"recipe", archive, source, windows_file});
        EXPECT_EQ(kept.result, ORDWICK_RESULT_OK) << kept.message;
        auto recipes = load_archive_recipes(archive, quick_options());
        EXPECT_TRUE(recipes && recipes->size() == 2);
        if (!recipes || recipes->size() != 2)
            return;
        for (const KeptArchiveRecipe& recipe : *recipes) {
            const std::string id = to_hex(recipe.summary.recipe_sha256);
            (recipe.summary.name == "game.nsp" ? recipe_id : windows_id) = id;
        }
    }
};

TEST(RebuildCommands, CheckRecipeReplaysEveryKeptRecipe) {
    KeptScene scene;
    RunResultLines result = run({"check-recipe", scene.archive});
    ASSERT_EQ(result.result, ORDWICK_RESULT_OK) << result.message;
    std::vector<std::string> texts = result.texts();
    ASSERT_EQ(texts.size(), 3u);
    texts.pop_back();
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "PASS D:\\dumps\\win.nsp rebuilds " +
                             std::to_string(scene.windows_package.size()) +
                             " bytes sha256=" + to_hex(sha256(scene.windows_package)),
                         "PASS game.nsp rebuilds " + std::to_string(scene.package.size()) +
                             " bytes sha256=" + to_hex(sha256(scene.package)),
                     }));
}

// "check-recipe" and "rebuild" read the recipes and then the archive's files for
// each recipe: a removal of the snapshot that holds those files, committed
// after the first recipe was replayed, does not reach the second.
TEST(RebuildCommands, RecipesReplayTheGenerationFirstOpened) {
    for (const char* command : {"check-recipe", "rebuild"}) {
        SCOPED_TRACE(command);
        KeptScene scene;
        auto summary = load_archive_summary(scene.archive, quick_options(), false);
        ASSERT_TRUE(summary);
        const std::string holder = to_hex(summary->applications.at(0).snapshots.at(0).identity);
        const std::string folder = scene.dir.file("out");
        std::filesystem::create_directory(folder);
        std::vector<std::string> arguments = {command, scene.archive};
        if (std::string_view(command) == "rebuild")
            arguments.push_back(folder);
        test::ExportRun removal;
        const test::ExportRun result = test::run_paused_at(
            arguments, command == std::string_view("rebuild") ? "@REBUILT\t" : "PASS ", [&] {
                removal = test::run_beside({"remove", scene.archive, holder});
            });
        EXPECT_EQ(removal.result, ORDWICK_RESULT_OK) << removal.message;
        ASSERT_EQ(result.result, ORDWICK_RESULT_OK) << result.message;
        size_t replayed = 0;
        for (const std::string& text : result.texts())
            replayed += text.starts_with("PASS ") || text.starts_with("@REBUILT\t");
        EXPECT_EQ(replayed, 2u);
        // The next run reads the archive without that snapshot's application
        // and the recipes kept for it.
        const test::ExportRun again = run({"check-recipe", scene.archive});
        EXPECT_EQ(again.message, "the archive keeps no rebuild recipe");
    }
}

TEST(RebuildCommands, RebuildRecreatesTheOriginalsIntoTheFolder) {
    KeptScene scene;
    const std::string folder = scene.dir.file("out");
    std::filesystem::create_directory(folder);
    RunResultLines result = run({"rebuild", scene.archive, folder, "--frontend"});
    ASSERT_EQ(result.result, ORDWICK_RESULT_OK) << result.message;
    ASSERT_FALSE(result.lines.empty());
    EXPECT_EQ(result.lines[0].text,
              "@TOTAL\t" + std::to_string(scene.package.size() + scene.windows_package.size()));
    std::vector<std::string> rebuilt;
    for (const std::string& text : result.texts()) {
        if (text.starts_with("@REBUILT"))
            rebuilt.push_back(text);
    }
    std::sort(rebuilt.begin(), rebuilt.end());
    EXPECT_EQ(
        rebuilt,
        (std::vector<std::string>{
            "@REBUILT\t" + folder + "/game.nsp\t" + std::to_string(scene.package.size()) + "\t" +
                to_hex(sha256(scene.package)),
            "@REBUILT\t" + folder + "/win.nsp\t" + std::to_string(scene.windows_package.size()) +
                "\t" + to_hex(sha256(scene.windows_package)),
        }));
    EXPECT_EQ(testing::read_file_bytes(folder + "/game.nsp"), scene.package);
    EXPECT_EQ(testing::read_file_bytes(folder + "/win.nsp"), scene.windows_package);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              2);
}

// A file of several MiB is checked against its digest on a second thread while
// it is written; the rebuilt bytes are those of a single pass.
TEST(RebuildCommands, LargeFilesRebuildAlikeOnOneWorkerOrMany) {
    RecipeScene scene;
    const Bytes big = text_bytes(5 * 1024 * 1024 + 7, 9);
    const std::string archive = scene.dir.file("big.tq");
    WriterInput input = single_snapshot_input({});
    input.applications[0].snapshots[0].tree.push_back(file_of("big.nca", big));
    ASSERT_TRUE(write_archive(std::move(input), archive, quick_options()));
    const std::string recipe = scene.dir.file("big.tqrecipe");
    write_file_bytes(recipe, scene.recipe_of({big, big}, "big.nsp"));
    ASSERT_EQ(run({"recipe", archive, recipe}).result, ORDWICK_RESULT_OK);
    for (const char* workers : {"1", "4"}) {
        SCOPED_TRACE(workers);
        const std::string folder = scene.dir.file(std::string("out-") + workers);
        std::filesystem::create_directory(folder);
        RunResultLines result = run({"rebuild", archive, folder, "--workers", workers});
        ASSERT_EQ(result.result, ORDWICK_RESULT_OK) << result.message;
        EXPECT_EQ(testing::read_file_bytes(folder + "/big.nsp"), concat({big, big}));
    }
}

// Originals that hold the same large file are rebuilt side by side, taking
// each other's decoded blocks, into the bytes a rebuild one by one gives.
TEST(RebuildCommands, OriginalsSharingALargeFileRebuildAlikeOnOneWorkerOrMany) {
    RecipeScene scene;
    const Bytes big = concat({text_bytes(5 * 1024 * 1024 + 7, 9), random_bytes(1'000'000, 4)});
    const std::string archive = scene.dir.file("big.tq");
    WriterInput input = single_snapshot_input({});
    input.applications[0].snapshots[0].tree.push_back(file_of("big.nca", big));
    input.applications[0].snapshots[0].tree.push_back(file_of("a.nca", scene.a));
    ASSERT_TRUE(write_archive(std::move(input), archive, quick_options()));
    const std::vector<std::pair<std::string, std::vector<Bytes>>> originals = {
        {"one.nsp", {big}}, {"two.nsp", {big, big}}, {"three.nsp", {big, scene.a, big}}};
    std::vector<std::string> arguments{"recipe", archive};
    for (const auto& [name, files] : originals) {
        arguments.push_back(scene.dir.file(name + ".tqrecipe"));
        write_file_bytes(arguments.back(), scene.recipe_of(files, name));
    }
    ASSERT_EQ(run(arguments).result, ORDWICK_RESULT_OK);
    for (const char* workers : {"1", "4"}) {
        SCOPED_TRACE(workers);
        const std::string folder = scene.dir.file(std::string("out-") + workers);
        std::filesystem::create_directory(folder);
        RunResultLines result = run({"rebuild", archive, folder, "--workers", workers});
        ASSERT_EQ(result.result, ORDWICK_RESULT_OK) << result.message;
        for (const auto& [name, files] : originals) {
            Bytes whole;
            for (const Bytes& file : files)
                whole.insert(whole.end(), file.begin(), file.end());
            EXPECT_EQ(testing::read_file_bytes(folder + "/" + name), whole);
        }
    }
}

// Originals are rebuilt side by side but published in the archive's order: a
// failing one leaves those before it published and reported, and nothing of
// itself or of those after it.
TEST(RebuildCommands, AFailingOriginalKeepsTheOnesBeforeItAndNothingElse) {
    RecipeScene scene;
    const std::vector<std::pair<std::string, std::vector<Bytes>>> originals = {
        {"first.nsp", {scene.a}}, {"second.nsp", {scene.b}}, {"third.nsp", {scene.a, scene.a}}};
    std::vector<std::string> arguments{"recipe", scene.archive};
    for (const auto& [name, files] : originals) {
        arguments.push_back(scene.dir.file(name + ".tqrecipe"));
        write_file_bytes(arguments.back(), scene.recipe_of(files, name));
    }
    ASSERT_EQ(run(arguments).result, ORDWICK_RESULT_OK);
    auto kept = load_archive_recipes(scene.archive, quick_options());
    ASSERT_TRUE(kept && kept->size() == 3);

    // Damage the stored bytes of b, which only "second.nsp" holds.
    Bytes archive = testing::read_file_bytes(scene.archive);
    const auto at =
        std::search(archive.begin(), archive.end(), scene.b.begin(), scene.b.begin() + 64);
    ASSERT_NE(at, archive.end());
    at[100] ^= 0x40;
    write_file_bytes(scene.archive, archive);

    for (const char* workers : {"1", "4"}) {
        SCOPED_TRACE(workers);
        const std::string folder = scene.dir.file(std::string("out-") + workers);
        std::filesystem::create_directory(folder);
        RunResultLines result = run({"rebuild", scene.archive, folder, "--workers", workers});
        EXPECT_EQ(result.result, ORDWICK_RESULT_FAILED);
        EXPECT_EQ(result.message, "TQ file digest mismatch");
        std::vector<std::string> expected_lines;
        std::set<std::string> expected_files;
        for (const KeptArchiveRecipe& recipe : *kept) {
            if (recipe.summary.name == "second.nsp")
                break;
            const std::string output = folder + "/" + recipe.summary.name;
            const Bytes bytes =
                recipe.summary.name == "first.nsp" ? scene.a : concat({scene.a, scene.a});
            expected_lines.push_back("@REBUILT\t" + output + "\t" + std::to_string(bytes.size()) +
                                     "\t" + to_hex(sha256(bytes)));
            expected_files.insert(recipe.summary.name);
            EXPECT_EQ(testing::read_file_bytes(output), bytes);
        }
        EXPECT_EQ(result.texts(), expected_lines);
        std::set<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            files.insert(entry.path().filename().string());
        EXPECT_EQ(files, expected_files);
    }
}

TEST(RebuildCommands, RebuildSelectsByRecipeIdAndRefusesTakenNames) {
    KeptScene scene;
    const std::string folder = scene.dir.file("out");
    std::filesystem::create_directory(folder);
    std::string upper = scene.recipe_id;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const struct {
        std::vector<std::string> ids;
        std::string message;
    } refusals[] = {
        {{scene.recipe_id, scene.recipe_id}, "no such rebuild recipe in the archive"},
        {{upper}, "no such rebuild recipe in the archive"},
        {{scene.recipe_id, std::string(64, '0')}, "no such rebuild recipe in the archive"},
    };
    for (const auto& c : refusals) {
        std::vector<std::string> arguments{"rebuild", scene.archive, folder};
        arguments.insert(arguments.end(), c.ids.begin(), c.ids.end());
        RunResultLines result = run(arguments);
        EXPECT_EQ(result.result, ORDWICK_RESULT_FAILED);
        EXPECT_EQ(result.message, c.message);
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder));

    RunResultLines one = run({"rebuild", scene.archive, folder, scene.windows_id});
    ASSERT_EQ(one.result, ORDWICK_RESULT_OK) << one.message;
    EXPECT_EQ(testing::read_file_bytes(folder + "/win.nsp"), scene.windows_package);
    EXPECT_FALSE(std::filesystem::exists(folder + "/game.nsp"));

    // Every name is checked before anything is written.
    RunResultLines again = run({"rebuild", scene.archive, folder});
    EXPECT_EQ(again.result, ORDWICK_RESULT_FAILED);
    EXPECT_EQ(again.message, folder + "/win.nsp already exists");
    EXPECT_FALSE(std::filesystem::exists(folder + "/game.nsp"));
}

TEST(RecipeCommand, SourcesArePrintedInArgumentOrder) {
    RecipeScene scene;
    const std::string copy = scene.dir.file("copy.nsp");
    write_file_bytes(copy, scene.package);
    RunResultLines result = run({"recipe", scene.archive, copy, scene.source});
    ASSERT_EQ(result.result, ORDWICK_RESULT_OK) << result.message;
    const std::vector<std::string> texts = result.texts();
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_TRUE(texts[0].starts_with("RECIPE " + copy + " kept in the TQ: ")) << texts[0];
    EXPECT_TRUE(texts[1].starts_with("RECIPE " + scene.source + " kept in the TQ: ")) << texts[1];
    // Scanned side by side, each source keeps the recipe it gets alone.
    auto kept = load_archive_recipes(scene.archive, quick_options());
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 2u);
    std::multiset<Bytes> alone;
    for (const std::string& source : {copy, scene.source}) {
        auto recipe = make_source_recipe(source, scene.archive, quick_options());
        ASSERT_TRUE(recipe) << recipe.error().message;
        alone.insert(recipe->bytes);
    }
    EXPECT_EQ(alone, (std::multiset<Bytes>{(*kept)[0].bytes, (*kept)[1].bytes}));
}

TEST(RecipeCommand, RefusalsBeforeTheArchiveChanges) {
    RecipeScene scene;
    const std::string cap_file = scene.dir.file("big.tqrecipe");
    const std::string full_file = scene.dir.file("full.TqRecipe");
    const std::string bare_dot = scene.dir.file(".tqrecipe");
    const std::string spread = scene.dir.file("spread.tqrecipe");
    const std::string empty_source = scene.dir.file("other.nsp");
    {
        std::ofstream(cap_file).close();
        std::filesystem::resize_file(cap_file, kRecipeSizeCap + 1);
        std::ofstream(full_file).close();
        std::filesystem::resize_file(full_file, kRecipeSizeCap);
    }
    write_file_bytes(bare_dot, Bytes(50, 1));
    write_file_bytes(spread, scene.recipe_of({scene.a, scene.other}));
    write_file_bytes(empty_source,
                     fixture::build_dnsp({{"x.nca", fixture::pattern_bytes(100, 9)}}));
    const Bytes before = testing::read_file_bytes(scene.archive);
    const struct {
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {{"recipe", scene.archive, cap_file},
         "rebuild data too large: exact source reconstruction cannot be guaranteed"},
        {{"recipe", scene.archive, full_file}, "recipe checksum mismatch"},
        {{"recipe", scene.archive, bare_dot}, "source has no recognised package entries"},
        {{"recipe", scene.archive, spread},
         "no game in the archive holds every file of this recipe"},
        {{"recipe", scene.archive, empty_source},
         "no package entry of the source is stored in the archive"},
        {{"recipe", scene.archive, scene.source, "--no-recipe"},
         "--recipe and --no-recipe apply to pack and add only"},
        {{"recipe", scene.archive}, usage_text()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        RunResultLines result = run(c.arguments);
        EXPECT_EQ(result.result, ORDWICK_RESULT_FAILED);
        EXPECT_EQ(result.message, c.message);
    }
    EXPECT_EQ(testing::read_file_bytes(scene.archive), before);
}

TEST(RebuildCommands, RefusalsOfRebuildAndCheckRecipe) {
    RecipeScene scene;
    const std::string folder = scene.dir.file("out");
    std::filesystem::create_directory(folder);
    const struct {
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {{"rebuild", scene.dir.file("absent.tq"), scene.dir.file("absent")},
         "the rebuild folder does not exist"},
        {{"rebuild", scene.archive, scene.source}, "the rebuild folder does not exist"},
        {{"rebuild", scene.archive, folder}, "no such rebuild recipe in the archive"},
        {{"rebuild", scene.archive, folder, std::string(64, 'a')},
         "no such rebuild recipe in the archive"},
        {{"check-recipe", scene.archive}, "the archive keeps no rebuild recipe"},
        {{"check-recipe", scene.archive, folder}, usage_text()},
        {{"rebuild", scene.archive}, usage_text()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + std::to_string(c.arguments.size()));
        RunResultLines result = run(c.arguments);
        EXPECT_EQ(result.result, ORDWICK_RESULT_FAILED);
        EXPECT_EQ(result.message, c.message);
        EXPECT_TRUE(result.lines.empty());
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(RebuildCommands, TwoRecipesOfTheSameNameAreRefusedBeforeAnyWrite) {
    KeptScene scene;
    const std::string twin = scene.dir.file("twin.tqrecipe");
    write_file_bytes(twin, scene.recipe_of({scene.a}, "elsewhere/game.nsp"));
    RunResultLines kept = run({"recipe", scene.archive, twin});
    ASSERT_EQ(kept.result, ORDWICK_RESULT_OK) << kept.message;
    const std::string folder = scene.dir.file("out");
    std::filesystem::create_directory(folder);
    RunResultLines result = run({"rebuild", scene.archive, folder});
    EXPECT_EQ(result.result, ORDWICK_RESULT_FAILED);
    EXPECT_EQ(result.message, folder + "/game.nsp already exists");
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(RecipeNames, RecipeFilesAreKnownByTheirExtension) {
    const std::pair<const char*, bool> cases[] = {
        {"a.tqrecipe", true},
        {"dir/a.TQRECIPE", true},
        {"a.TqReCiPe", true},
        {".tqrecipe", false},
        {"dir/.tqrecipe", false},
        {"a.tqrecipe.nsp", false},
        {"a.tqrecipe/", true},
        {"a.nsp", false},
        {"tqrecipe", false},
        {"a..tqrecipe", true},
        {"..", false},
        {"a.tqrecip", false},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(is_recipe_file_path(path), expected) << path;
}

TEST(RecipeNames, RebuiltFilesGetTheLastComponentOfTheRecipeName) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"game.nsp", "game.nsp"},
        {"D:\\dumps\\game.nsp", "game.nsp"},
        {"/dumps/game.xci", "game.xci"},
        {"dumps/game.xci/", "game.xci"},
        {"../..", std::nullopt},
        {"", std::nullopt},
        {"C:", std::nullopt},
        {"dumps/a:b.nsp", std::nullopt},
        {".", std::nullopt},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(safe_recipe_file_name(name), expected) << name;
}

TEST(RecipeSummaryLines, NamesUnstoredEntriesAndLargeLiteralAreas) {
    test::LineCapture capture;
    RunContextGuard guard(capture.sink(), nullptr, std::nullopt);
    SourceRecipe recipe;
    recipe.recipe_bytes = 500;
    recipe.source_bytes = 40'000'000;
    recipe.archive_bytes = 1000;
    recipe.fill_bytes = 10;
    recipe.unstored = {{"fw\t.nca", 77}};
    recipe.segments = 4;
    recipe.literal_bytes = kRecipeLiteralNoteBytes;
    print_recipe_summary("p.nsp", recipe);
    recipe.literal_bytes = kRecipeLiteralNoteBytes + 1;
    recipe.unstored.clear();
    print_recipe_summary("q.nsp", recipe);
    EXPECT_EQ(capture.lines(),
              (std::vector<test::CapturedLine>{
                  {0,
                   "RECIPE p.nsp kept in the TQ: recipe_bytes=500 source_bytes=40000000 "
                   "from_tq=1000 fill=10 literal=16777216 segments=4"},
                  {1, "NOT IN TQ (kept in the recipe): fw .nca 77 bytes"},
                  {0,
                   "RECIPE q.nsp kept in the TQ: recipe_bytes=500 source_bytes=40000000 "
                   "from_tq=1000 fill=10 literal=16777217 segments=4"},
                  {1,
                   "NOTE: 16 MiB are not in the TQ (for example a gamecard system update) and "
                   "are kept in the recipe"},
              }));
}

TEST(RecipeSizeCap, ExactlyTheCapPasses) {
    uint64_t total = 0;
    EXPECT_TRUE(add_to_recipe_total(total, kRecipeSizeCap - 1));
    EXPECT_TRUE(add_to_recipe_total(total, 1));
    Status over = add_to_recipe_total(total, 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(),
              (WriterError{WriterErrorKind::ResourceLimit,
                           "rebuild data too large: exact source reconstruction cannot be "
                           "guaranteed"}));
    uint64_t huge = 1;
    EXPECT_FALSE(add_to_recipe_total(huge, UINT64_MAX));
}

TEST(RecipeScanSet, ScansEverySourceInOrderAndBuildsTheirRecipes) {
    RecipeScene scene;
    const std::string copy = scene.dir.file("copy.nsp");
    write_file_bytes(copy, scene.package);
    RecipeScanSet set = start_recipe_scans({scene.source, copy}, true, quick_options());
    ASSERT_EQ(set.entries.size(), 2u);
    auto scans = join_recipe_scans(set);
    ASSERT_TRUE(scans) << scans.error().display();
    ASSERT_EQ(scans->size(), 2u);
    EXPECT_EQ((*scans)[0].path, scene.source);
    EXPECT_EQ((*scans)[1].path, copy);
    auto keys = archive_file_index(scene.archive, quick_options());
    ASSERT_TRUE(keys);
    auto recipes = build_source_recipes(*scans, *keys, quick_options());
    ASSERT_TRUE(recipes) << recipes.error().display();
    ASSERT_EQ(recipes->size(), 2u);
    EXPECT_EQ((*recipes)[1].path, copy);
    EXPECT_EQ((*recipes)[0].recipe.archive_bytes, scene.a.size() + scene.b.size());
    // A second join finds no thread left.
    auto again = join_recipe_scans(set);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "missing recipe scan");
}

TEST(RecipeScanSet, DisabledScansStartNothing) {
    RecipeScanSet set = start_recipe_scans({"a.nsp", "b.nsp"}, false, quick_options());
    EXPECT_TRUE(set.entries.empty());
    auto scans = join_recipe_scans(set);
    ASSERT_TRUE(scans);
    EXPECT_TRUE(scans->empty());
}

TEST(RecipeScanSet, AFailedScanSurfacesAtTheJoinAndTheRestAreStopped) {
    RecipeScene scene;
    WriterOptions options = quick_options();
    set_cancelled(options.cancel);  // the run's token does not reach the scans
    RecipeScanSet set =
        start_recipe_scans({scene.dir.file("missing.nsp"), scene.source}, true, options);
    auto scans = join_recipe_scans(set);
    ASSERT_FALSE(scans);
    EXPECT_TRUE(scans.error().display().starts_with(scene.dir.file("missing.nsp") + ": "))
        << scans.error().display();
    EXPECT_FALSE(set.entries[1].joined);
    stop_recipe_scans(set);
    EXPECT_FALSE(set.runner.has_value());
    EXPECT_TRUE(is_cancelled(set.stop));
}

TEST(RecipeScanSet, ReleasingTheSetStopsAndJoinsItsScans) {
    RecipeScene scene;
    std::shared_ptr<RecipeScanBoard> board;
    {
        RecipeScanSet set = start_recipe_scans({scene.source, scene.source}, true, quick_options());
        board = set.board;
    }
    // The lanes have ended: each scan either finished or saw the stop flag.
    ASSERT_TRUE(board->ended);
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(board->done[i]);
        ASSERT_TRUE(board->results[i].has_value());
        if (!*board->results[i]) {
            EXPECT_EQ(board->results[i]->error().message, "cancelled");
        }
    }
}

}  // namespace
}  // namespace ordwick
