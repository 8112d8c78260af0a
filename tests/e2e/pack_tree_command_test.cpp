// "pack-tree" through ordwick_run: the automatic form over a derived or an
// exported manifest, the manifest form with its path rules and receipt, the
// trail mode, and the refusals that leave no file behind.
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/archive_probe.h"
#include "base/bytes.h"
#include "e2e/tree_dump_fixture.h"
#include "export_run.h"
#include "platform/process.h"

namespace ordwick {
namespace {

using testing::run_tessel;
using testing::TreeDump;
using testing::TreeRun;

// Builds a dump of loose files, runs "pack-tree" on it in its two forms and checks messages, exit
// results and the exact files left beside the dump. build_game gives the usual tree of a base, an
// update and a DLC. ExportedScene and ManifestScene each run the automatic form once to get a real
// manifest, then clear away that run's other output so that a test starts from a known listing.
// Most refusal and cancellation tests compare the listing before and after, and many successful
// archives are read back by "verify".
constexpr uint64_t kGame = 0x0100000000010000;
// The DLC's ID doubles as its folder name under dlc/, and the text of --latest is expected to
// repeat it.
constexpr uint64_t kAddon = kGame + 0x1001;

// Matches the start of a line only, so callers can leave out figures that vary from run to run.
bool has_line(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& line : lines) {
        if (line.starts_with(prefix))
            return true;
    }
    return false;
}

// The folder layout carries the facts: the update's version is its folder name and the DLC's ID is
// its own. Only the base gets a NACP.
void build_game(const TreeDump& dump) {
    dump.executable("base", kGame);
    dump.nacp("base");
    dump.executable("updates/65536", kGame);
    dump.content("dlc/" + hex_u64(kAddon));
}

TEST(PackTreeCommand, AutomaticFormWritesTheArchiveAndItsReviewFiles) {
    TreeDump dump;
    build_game(dump);
    const std::string out = dump.beside("game.tq");
    TreeRun r = run_tessel({"pack-tree", dump.package(), out});
    ASSERT_EQ(r.result, 0) << r.message;
    EXPECT_TRUE(has_line(r.err, "OBSERVED Program ID " + hex_u64(kGame) +
                                    " from base/exefs/main.npdm (meta-acid2048-v1)"));
    EXPECT_TRUE(has_line(r.err, "PRESUMED application ID/version/completeness: review " + out +
                                    ".assumptions.txt; declarations: " + out + ".tqimport"));
    EXPECT_TRUE(has_line(r.err, "BUDGETS max_nodes="));
    EXPECT_TRUE(has_line(
        r.err, "TQ published. Receipt publication is separate; retain it alongside the archive."));
    ASSERT_EQ(r.out.size(), 2u);
    EXPECT_TRUE(r.out[0].starts_with("PASS compared_bytes=0 conversion_s=")) << r.out[0];
    // The receipt is the last field of the line, so its full path can be matched by the ending.
    EXPECT_TRUE(r.out[0].ends_with(" receipt=" + out + ".tqreceipt")) << r.out[0];
    // The size comes from the file on disk, which ties the printed figure to the archive that was
    // really written.
    EXPECT_NE(r.out[0].find(" tq_bytes=" + std::to_string(std::filesystem::file_size(out))),
              std::string::npos);
    EXPECT_TRUE(r.out[1].starts_with("elapsed_s="));
    // The full listing shows the archive and its three companions and proves that nothing
    // temporary remains.
    EXPECT_EQ(dump.dir().names(),
              (std::vector<std::string>{"dump", "game.tq", "game.tq.assumptions.txt",
                                        "game.tq.tqimport", "game.tq.tqreceipt"}));
    EXPECT_TRUE(testing::read_text(out + ".tqreceipt").starts_with("TQPROVENANCE\t1\n"));

    TreeRun info = run_tessel({"info", out});
    ASSERT_EQ(info.result, 0) << info.message;
    // Each comparison adds 0 or 1, so the sum is the number of SNAPSHOT lines: one each for the
    // base, the update and the DLC.
    int snapshots = 0;
    for (const std::string& line : info.out)
        snapshots += line.starts_with("SNAPSHOT ");
    EXPECT_EQ(snapshots, 3);
    // Given the package and the receipt as well, "verify" checks the archive in the form that
    // takes its source.
    TreeRun verify = run_tessel({"verify", out, dump.package(), out + ".tqreceipt"});
    EXPECT_EQ(verify.result, 0) << verify.message;
    const write_testing::CheckResult check = write_testing::run_tq_check(out);
    EXPECT_EQ(check.status, 0) << check.output;
}

// A larger memory budget never fails where a smaller one passes: the budgets
// that once left too little room after the compression workers pass as well.
TEST(PackTreeCommand, EveryMemoryBudgetPasses) {
    TreeDump dump;
    build_game(dump);
    // Each budget gets an output name of its own, since an existing archive would be refused and
    // hide the result for the next budget.
    for (const char* mib : {"64", "128", "160", "200", "256", "4096"}) {
        const std::string out = dump.beside(std::string("game-") + mib + ".tq");
        TreeRun r =
            run_tessel({"pack-tree", dump.package(), out, "--no-trail", "--memory-mib", mib});
        EXPECT_EQ(r.result, 0) << mib << ": " << r.message;
    }
}

TEST(PackTreeCommand, NoTrailLeavesOnlyTheArchive) {
    TreeDump dump;
    build_game(dump);
    const std::string out = dump.beside("game.tq");
    TreeRun r = run_tessel({"pack-tree", dump.package(), out, "--no-trail"});
    ASSERT_EQ(r.result, 0) << r.message;
    EXPECT_TRUE(has_line(r.err,
                         "PRESUMED application ID/version/completeness (no review files: "
                         "--no-trail)"));
    // The name holds the ID of this test process, so the expected path can be computed here
    // instead of being parsed from the output.
    const std::string receipt =
        out + ".trail-" + std::to_string(current_process_id()) + ".tqreceipt";
    EXPECT_TRUE(r.out.at(0).ends_with(" receipt=" + receipt)) << r.out.at(0);
    // The PASS line names a receipt path, yet no such file may remain once the run has ended.
    EXPECT_EQ(dump.dir().names(), (std::vector<std::string>{"dump", "game.tq"}));
}

TEST(PackTreeCommand, AutomaticFormRefusals) {
    TreeDump dump;
    build_game(dump);
    const std::string out = dump.beside("game.tq");
    struct Case {
        std::vector<std::string> extra;
        std::string message;
    };
    // The manifest-only switches, a wrong platform, a zero limit and a root without the base are
    // each refused with a message of their own.
    const std::vector<Case> cases = {
        {{"--latest"}, "--latest/--dlc require an explicit manifest"},
        {{"--platform", "switch3"}, "invalid platform declaration; use switch1 or switch2"},
        {{"--max-nodes", "0"}, "unsupported import resource limits"},
        {{"--tree-root", "updates/65536"},
         "select the dump's base folder with its updates and DLC"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"pack-tree", dump.package(), out};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        TreeRun r = run_tessel(args);
        EXPECT_EQ(r.result, 1) << c.message;
        EXPECT_EQ(r.message, c.message);
        // Checked inside the loop, so a leftover file is blamed on the case that wrote it.
        EXPECT_EQ(dump.dir().names(), std::vector<std::string>{"dump"}) << c.message;
    }
    // The path lies inside the dump itself, where writing the archive would change the source
    // being read.
    TreeRun inside = run_tessel({"pack-tree", dump.package(), dump.path("game.tq")});
    EXPECT_EQ(inside.message, "output must be outside source package");
}

// A dump that carries its own exported manifest.
struct ExportedScene {
    // dump is declared before out because out is made from it; members are initialised in this
    // order.
    TreeDump dump;
    std::string out = dump.beside("game.tq");
    ExportedScene() {
        build_game(dump);
        TreeRun first = run_tessel({"pack-tree", dump.package(), dump.beside("first.tq")});
        // A constructor cannot use ASSERT, which returns a value-less expression from the
        // function, so a failed first run is reported and construction goes on.
        EXPECT_EQ(first.result, 0) << first.message;
        // The copy sits inside the package under the name by which a later run finds it, so the
        // four files beside the dump can all be removed.
        std::filesystem::copy_file(dump.beside("first.tq.tqimport"),
                                   dump.path("extracted.tqimport"));
        for (const char* name :
             {"first.tq", "first.tq.tqimport", "first.tq.assumptions.txt", "first.tq.tqreceipt"})
            std::filesystem::remove(dump.beside(name));
    }
};

TEST(PackTreeCommand, ExportedManifestIsUsedWhole) {
    ExportedScene scene;
    const std::string a = hex_u64(kAddon);
    // The three roots name every snapshot of the manifest, so this is no partial selection; naming
    // "base" alone is refused in the cases below.
    TreeRun r = run_tessel({"pack-tree", scene.dump.package(), scene.out, "--tree-root", "base",
                            "--tree-root", "updates/65536", "--tree-root", "dlc/" + a, "--platform",
                            "switch1"});
    ASSERT_EQ(r.result, 0) << r.message;
    EXPECT_TRUE(r.out.at(0).ends_with(" receipt=" + scene.out + ".tqreceipt"));
    // No .assumptions.txt or .tqimport is expected here: the declarations already come with the
    // dump, so the run derives none.
    EXPECT_EQ(scene.dump.dir().names(),
              (std::vector<std::string>{"dump", "game.tq", "game.tq.tqreceipt"}));

    struct Case {
        std::vector<std::string> extra;
        std::string message;
    };
    // The last two rows separate a valid platform that contradicts the manifest from a word that
    // is no platform at all.
    const std::vector<Case> cases = {
        {{"--tree-root", "base"},
         "exported manifest import uses every declared snapshot; partial selection requires an "
         "explicit manifest"},
        {{"--update-version", "3"}, "exported declarations already specify versions"},
        {{"--platform", "switch2"}, "--platform disagrees with exported declarations"},
        {{"--platform", "other"}, "--platform requires switch1 or switch2"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"pack-tree", scene.dump.package(),
                                         scene.dump.beside("other.tq")};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        TreeRun refused = run_tessel(args);
        EXPECT_EQ(refused.message, c.message);
        EXPECT_FALSE(std::filesystem::exists(scene.dump.beside("other.tq.tqreceipt")));
    }
}

TEST(PackTreeCommand, ExportedManifestWithNoTrailLeavesOnlyTheArchive) {
    ExportedScene scene;
    TreeRun r = run_tessel({"pack-tree", scene.dump.package(), scene.out, "--no-trail"});
    ASSERT_EQ(r.result, 0) << r.message;
    EXPECT_EQ(scene.dump.dir().names(), (std::vector<std::string>{"dump", "game.tq"}));
    // --no-trail takes away what the run itself wrote; the manifest that belongs to the dump has
    // to survive.
    EXPECT_TRUE(testing::read_text(scene.dump.path("extracted.tqimport")).starts_with("TQIMPORT"));
}

TEST(PackTreeCommand, RestorationRecipeIsIgnoredOnRequest) {
    ExportedScene scene;
    // Three bytes are too short even for the four-byte zstd magic number, so the run can succeed
    // only if the recipe is not decoded.
    testing::write_file_bytes(scene.dump.path(".tqrestore.zst"), Bytes{1, 2, 3});
    TreeRun r = run_tessel({"pack-tree", scene.dump.package(), scene.out, "--ignore-restore"});
    ASSERT_EQ(r.result, 0) << r.message;
    EXPECT_TRUE(has_line(r.err, "Ignoring restoration recipe by explicit request"));
}

// The manifest form over the manifest that the automatic form derived.
struct ManifestScene {
    // dump comes first because the three paths below are built from it.
    TreeDump dump;
    std::string manifest = dump.beside("trees.tqimport");
    std::string out = dump.beside("game.tq");
    std::string receipt = dump.beside("game.receipt");
    ManifestScene() {
        build_game(dump);
        TreeRun first = run_tessel({"pack-tree", dump.package(), dump.beside("first.tq")});
        EXPECT_EQ(first.result, 0) << first.message;
        // Renaming takes the manifest away from the first run's names, so a later output called
        // game.tq has no companion file in its way.
        std::filesystem::rename(dump.beside("first.tq.tqimport"), manifest);
        for (const char* name : {"first.tq", "first.tq.assumptions.txt", "first.tq.tqreceipt"})
            std::filesystem::remove(dump.beside(name));
    }
    // Keeps the order of the manifest form in one place: package, manifest, output, receipt, then
    // the options.
    TreeRun pack(const std::string& output, const std::string& receipt_path,
                 std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {"pack-tree", dump.package(), manifest, output,
                                         receipt_path};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_tessel(args);
    }
};

TEST(PackTreeCommand, ManifestFormWritesTheNamedReceipt) {
    ManifestScene scene;
    TreeRun r = scene.pack(scene.out, scene.receipt);
    ASSERT_EQ(r.result, 0) << r.message;
    // The receipt path is free to differ from the archive's name here, and the PASS line has to
    // repeat the one given.
    EXPECT_TRUE(r.out.at(0).ends_with(" receipt=" + scene.receipt));
    EXPECT_TRUE(testing::read_text(scene.receipt).starts_with("TQPROVENANCE\t1\n"));
    TreeRun verify = run_tessel({"verify", scene.out, scene.dump.package(), scene.receipt});
    EXPECT_EQ(verify.result, 0) << verify.message;
}

TEST(PackTreeCommand, LatestPrintsWhatItLeavesOut) {
    ManifestScene scene;
    const std::string a = hex_u64(kAddon);
    TreeRun r = scene.pack(scene.out, scene.receipt, {"--latest"});
    ASSERT_EQ(r.result, 0) << r.message;
    // The note comes before the PASS line. The omitted entry is built from "dlc-", the DLC's ID
    // and "-0", while "game" stays as the selected part.
    EXPECT_EQ(r.out.at(0), "OMITTED [\"dlc-" + a + "-0\"]; DEPENDENCY CLOSURE [\"game\"]")
        << r.out.at(0);
}

TEST(PackTreeCommand, PathRulesComeBeforeAnyFile) {
    ManifestScene scene;
    // Taken before the folder x exists; x is removed again before the comparison.
    const std::vector<std::string> before = scene.dump.dir().names();
    struct Case {
        std::string output;
        std::string receipt;
        std::string message;
    };
    // The last two rows give the same file twice, once by equal text and once through "/./", so
    // comparing the strings alone would miss the second.
    const std::vector<Case> cases = {
        {scene.out, scene.dump.path("inside.receipt"),
         "receipt must be outside the read-only source package"},
        {scene.out, scene.dump.beside("x/.."), "receipt filename"},
        {scene.dump.beside("x/."), scene.receipt, "output filename"},
        {scene.out, scene.out, "archive and receipt paths must differ"},
        {scene.out, scene.dump.dir().path() + "/./game.tq",
         "archive and receipt paths must differ"},
    };
    // With x in place, "x/." and "x/.." lead to real folders, so the refusal rests on the missing
    // file name and not on a missing folder.
    std::filesystem::create_directories(scene.dump.beside("x"));
    for (const Case& c : cases) {
        TreeRun r = scene.pack(c.output, c.receipt);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.message, c.message) << c.receipt;
    }
    std::filesystem::remove(scene.dump.beside("x"));
    EXPECT_EQ(scene.dump.dir().names(), before);
    EXPECT_FALSE(std::filesystem::exists(scene.dump.path("inside.receipt")));
}

TEST(PackTreeCommand, ExistingReceiptIsLeftUntouched) {
    ManifestScene scene;
    testing::write_file_bytes(scene.receipt, Bytes{'k', 'e', 'e', 'p'});
    TreeRun r = scene.pack(scene.out, scene.receipt);
    EXPECT_EQ(r.result, 1);
    // 17 is EEXIST on Linux. Only the number is matched, because the text before it is not the
    // point of this test.
    EXPECT_NE(r.message.find("(os error 17)"), std::string::npos) << r.message;
    EXPECT_EQ(testing::read_text(scene.receipt), "keep");
    // Only the receipt is in the way, yet the archive must not appear either, or it would stand
    // without its receipt.
    EXPECT_FALSE(std::filesystem::exists(scene.out));
}

// Bytes this process has read through system calls so far.
uint64_t bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    // The file holds pairs such as "rchar: 12345", so reading a word and then a number walks
    // through it line by line.
    while (io >> key >> value) {
        if (key == "rchar:")
            return value;
    }
    // Reached when the file cannot be opened or has no rchar entry.
    return 0;
}

TEST(PackTreeCommand, AnIconAboveTheMediaLimitIsRefusedUnread) {
    // A sparse 400 MiB PNG declared as an icon: refused on its size, whatever
    // the inventory budget, before any of it is read.
    ManifestScene scene;
    const std::string icon = scene.dump.path("base/icon_AmericanEnglish.dat");
    // These eight bytes are the PNG signature, so the file looks like an image and is not turned
    // down for its type.
    testing::write_file_bytes(icon, Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
    // Growing the file adds a hole that reads as zeros: 400 << 20 is 419,430,400 bytes in length
    // with almost no disk space used.
    std::filesystem::resize_file(icon, 400ull << 20);
    {
        // The inner block closes the stream, so the added line is flushed to disk before
        // "pack-tree" reads the manifest.
        std::ofstream manifest(scene.manifest, std::ios::app);
        manifest << "icon\tgame\tAmericanEnglish\tbase/icon_AmericanEnglish.dat\n";
    }
    for (const char* mib : {"16", "1024"}) {
        SCOPED_TRACE(mib);
        // Taken anew for each budget, because the counter covers the life of the process and never
        // goes back.
        const uint64_t before = bytes_read_so_far();
        TreeRun r = scene.pack(scene.out, scene.receipt, {"--inventory-mib", mib});
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.message, "icon exceeds its byte limit");
        // The bound of 16 MiB leaves room for the manifest and other reads of the process, but is
        // far below the 400 MiB that reading the icon would add.
        EXPECT_LT(bytes_read_so_far() - before, 16u << 20);
        EXPECT_FALSE(std::filesystem::exists(scene.out));
        EXPECT_FALSE(std::filesystem::exists(scene.receipt));
    }
}

TEST(PackTreeCommand, FailedConversionLeavesNoReceipt) {
    ManifestScene scene;
    // The manifest still declares this file, so the conversion fails on its content after the
    // command line itself has been accepted.
    std::filesystem::remove(scene.dump.path("updates/65536/exefs/main.npdm"));
    TreeRun r = scene.pack(scene.out, scene.receipt);
    EXPECT_EQ(r.result, 1);
    // Some message is required, but its wording is left open.
    EXPECT_FALSE(r.message.empty());
    EXPECT_FALSE(std::filesystem::exists(scene.receipt));
    EXPECT_FALSE(std::filesystem::exists(scene.out));
    // Besides the two final paths, no temporary file of an unfinished archive may stay.
    EXPECT_FALSE(scene.dump.dir().has_temporary());
}

}  // namespace
}  // namespace ordwick

namespace ordwick {
namespace {

TEST(PackTreeCommand, CancelledConversionLeavesNothing) {
    ManifestScene scene;
    const std::vector<std::string> before = scene.dump.dir().names();
    CancelHandle* cancel = ordwick_cancel_new();
    // Set before the run starts, so the command meets the request at its first check and not at
    // some point that depends on timing.
    ordwick_cancel_set(cancel);
    TreeRun r = run_tessel(
        {"pack-tree", scene.dump.package(), scene.manifest, scene.out, scene.receipt}, cancel);
    // The run has returned by now, so nothing uses the handle any longer.
    ordwick_cancel_free(cancel);
    EXPECT_EQ(r.result, 2) << r.message;
    EXPECT_EQ(scene.dump.dir().names(), before);
}

TEST(PackTreeCommand, AFailedRunTakesItsReviewFilesAlong) {
    // Cancelled once the review files are written: they go with the run, the
    // trail mode's files too, and the same command then succeeds.
    const std::vector<std::vector<std::string>> extras = {{}, {"--no-trail"}};
    for (const std::vector<std::string>& extra : extras) {
        TreeDump dump;
        build_game(dump);
        const std::vector<std::string> before = dump.dir().names();
        std::vector<std::string> arguments = {"pack-tree", dump.package(), dump.beside("game.tq")};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // Both notices, with and without review files, begin with this text, so the cancellation
        // comes at the same stage in either mode.
        test::ExportRun r = test::run_export_cancelled_at(arguments, "PRESUMED application ID");
        EXPECT_EQ(r.result, ORDWICK_RESULT_CANCELLED) << r.message;
        EXPECT_EQ(dump.dir().names(), before);
        // The same output path is used again, which an archive or review file left by the
        // cancelled run would prevent.
        EXPECT_EQ(run_tessel(arguments).result, 0);
    }
}

TEST(PackTreeCommand, AReviewFileInTheWayIsNamedAndKept) {
    // Each of the three companions blocks the run on its own, in a fresh dump.
    for (const char* suffix : {".assumptions.txt", ".tqimport", ".tqreceipt"}) {
        TreeDump dump;
        build_game(dump);
        const std::string out = dump.beside("game.tq");
        testing::write_file_bytes(out + suffix, Bytes{'k', 'e', 'e', 'p'});
        const std::vector<std::string> before = dump.dir().names();
        TreeRun r = run_tessel({"pack-tree", dump.package(), out});
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.message, out + suffix + ": File exists (os error 17)");
        EXPECT_EQ(testing::read_text(out + suffix), "keep");
        // The files that did not stand in the way must be gone as well: with .tqreceipt blocked,
        // neither .assumptions.txt nor .tqimport may remain.
        EXPECT_EQ(dump.dir().names(), before) << suffix;
    }
}

// Lowers the soft open-file limit of the test process for its lifetime.
class OpenFileLimit {
  public:
    explicit OpenFileLimit(rlim_t limit) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        // Taking the smaller value means the limit is never raised: 256 against a soft limit of
        // 1024 gives 256, against 128 it stays 128.
        lowered.rlim_cur = std::min<rlim_t>(limit, saved_.rlim_cur);
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    // Restores the full saved pair on every way out of the scope, so later tests in this process
    // run under their usual limit.
    ~OpenFileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

  private:
    rlimit saved_{};
};

TEST(PackTreeCommand, ManyFoldersImportUnderALowOpenFileLimit) {
    // Many more folders than open files: only the handles the walk needs stay open.
    TreeDump dump;
    dump.executable("base", kGame);
    // Makes 1,500 folders with a file of one byte each, against a limit of 256. The cast wraps, so
    // i = 256 writes 0 again and contents repeat.
    for (int i = 0; i < 1500; ++i)
        dump.write("base/romfs/d" + std::to_string(i) + "/f.bin", Bytes{static_cast<uint8_t>(i)});
    const std::string out = dump.beside("game.tq");
    // Declared outside the block so that the result outlives the limit; the assertions and
    // "verify" then run under the normal one.
    TreeRun r;
    {
        OpenFileLimit limit(256);
        r = run_tessel({"pack-tree", dump.package(), out, "--no-trail"});
    }
    ASSERT_EQ(r.result, 0) << r.message;
    TreeRun verify = run_tessel({"verify", out});
    EXPECT_EQ(verify.result, 0) << verify.message;
}

TEST(PackTreeCommand, ADerivedManifestOfLongPathsIsAcceptedWhereverItIsRead) {
    // Every ".listing" file becomes an exclusion record with its path of more
    // than 3,600 bytes, so that the derived manifest holds more than 1 MiB and
    // its parse charge (8 bytes per byte) outgrows what the measured budgets
    // give the tree beside it. The automatic form converts it within the limits
    // of its derivation; the manifest form, verify, inspect-tree and the
    // automatic form over it as an exported manifest read the same manifest
    // with budgets that count it.
    TreeDump dump;
    dump.executable("base", kGame);
    std::string deep = "base/romfs";
    // Each level adds a slash and 239 letters, 240 bytes, so 15 levels and "base/romfs" give
    // 3,610. A single name stays below the usual limit of 255 bytes.
    for (int level = 0; level < 15; ++level)
        deep += "/" + std::string(239, static_cast<char>('a' + level));
    // The numbered folders make 1,500 separate paths; at over 3,600 bytes each they come to more
    // than 5.4 million bytes.
    for (int i = 0; i < 1500; ++i)
        dump.write(deep + "/" + std::to_string(i) + "/.listing", Bytes{'x'});
    const std::string out = dump.beside("game.tq");
    const std::string manifest = out + ".tqimport";
    TreeRun automatic = run_tessel({"pack-tree", dump.package(), out});
    ASSERT_EQ(automatic.result, 0) << automatic.message;
    EXPECT_TRUE(has_line(automatic.err, "BUDGETS max_nodes=1000000 inventory_mib=1024 "));
    // Guards the setup: 4 << 20 is 4,194,304 bytes, and a manifest that fell below it would no
    // longer put the readers under the load meant here.
    EXPECT_GT(std::filesystem::file_size(manifest), 4u << 20);

    // The first command is the manifest form with new names for archive and receipt, since the
    // ones from the automatic run already exist.
    const std::vector<std::vector<std::string>> readers = {
        {"pack-tree", dump.package(), manifest, dump.beside("again.tq"), dump.beside("again.r")},
        {"verify", out, dump.package(), out + ".tqreceipt"},
        {"inspect-tree", dump.package(), manifest, "game"},
    };
    for (const std::vector<std::string>& command : readers) {
        SCOPED_TRACE(command.front());
        TreeRun r = run_tessel(command);
        EXPECT_EQ(r.result, 0) << r.message;
    }
    // The same manifest as the dump's own exported one.
    std::filesystem::copy_file(manifest, dump.path("extracted.tqimport"));
    // The output has a name of its own, and the manifest is now found inside the package instead
    // of being named.
    TreeRun exported = run_tessel({"pack-tree", dump.package(), dump.beside("exported.tq")});
    EXPECT_EQ(exported.result, 0) << exported.message;
}

TEST(PackTreeCommand, NeverReplacesAFile) {
    ManifestScene scene;
    const std::string kept = scene.dump.beside("kept.tq");
    testing::write_file_bytes(kept, Bytes{'k', 'e', 'e', 'p'});
    const std::string fifo = scene.dump.beside("out.fifo");
    // Opening a FIFO for writing can block until a reader appears, so the refusal has to come
    // before the path is opened.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = scene.dump.beside("link.tq");
    // The target does not exist, so a test that follows links would call the path free; the link
    // itself has to count as existing.
    std::filesystem::create_symlink(scene.dump.beside("nowhere.tq"), link);
    const std::string folder = scene.dump.beside("folder.tq");
    std::filesystem::create_directory(folder);
    const std::string manifest_text = testing::read_text(scene.manifest);
    // Taken after all obstacles are in place, so they belong to the expected listing.
    const std::vector<std::string> before = scene.dump.dir().names();

    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const std::string package = scene.dump.package();
    // Four kinds of existing output are tried, then the manifest as output and as receipt, where
    // the message names the clash with an input instead.
    const std::vector<Case> cases = {
        {{"pack-tree", package, scene.manifest, kept, scene.receipt}, kept + " already exists"},
        {{"pack-tree", package, scene.manifest, fifo, scene.receipt}, fifo + " already exists"},
        {{"pack-tree", package, scene.manifest, link, scene.receipt}, link + " already exists"},
        {{"pack-tree", package, scene.manifest, folder, scene.receipt}, folder + " already exists"},
        {{"pack-tree", package, scene.manifest, scene.manifest, scene.receipt},
         "the output must not be one of the command's inputs: " + scene.manifest},
        {{"pack-tree", package, scene.manifest, scene.out, scene.manifest},
         "the receipt must not be one of the command's inputs: " + scene.manifest},
        // The automatic form refuses before it writes a review file.
        {{"pack-tree", package, kept}, kept + " already exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TreeRun r = run_tessel(c.arguments);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(scene.dump.dir().names(), before);
    }

    // Over a restoration recipe the refusal comes before the recipe is read,
    // and gives no advice to repack over the file with --ignore-restore.
    testing::write_file_bytes(scene.dump.path(".tqrestore.zst"), Bytes{1, 2, 3});
    // The recipe was written inside the dump, so the listing beside it is still the one saved
    // before.
    TreeRun restoring = run_tessel({"pack-tree", package, kept});
    EXPECT_EQ(restoring.result, 1);
    EXPECT_EQ(restoring.message, kept + " already exists");
    EXPECT_EQ(scene.dump.dir().names(), before);

    EXPECT_EQ(testing::read_text(kept), "keep");
    EXPECT_EQ(testing::read_text(scene.manifest), manifest_text);
    // Checks the types too: replacing the FIFO or the link by a regular file would keep the name,
    // and so pass the listing check.
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST(PackTreeCommand, ReadOnlyCommandsEndWithResultTwoWhenCancelled) {
    ManifestScene scene;
    // The commands below read this archive and receipt, so the test cannot go on without them.
    ASSERT_EQ(scene.pack(scene.out, scene.receipt).result, 0);
    const std::string package = scene.dump.package();
    const std::vector<std::vector<std::string>> commands = {
        {"info", scene.out},
        {"verify", scene.out},
        {"verify", scene.out, package, scene.receipt},
        {"contents", scene.out},
        {"inspect-tree", package, scene.manifest, "game"},
        {"inspect-tree", scene.dump.path("base"), "2048"},
    };
    // One handle serves both rounds. The first, with the handle unset, proves that the commands
    // succeed, so the second can fail for no reason but the cancellation.
    CancelHandle* cancel = ordwick_cancel_new();
    for (const std::vector<std::string>& command : commands) {
        // The number of words tells apart commands of the same name: "verify 2" and "verify 4".
        SCOPED_TRACE(command.front() + " " + std::to_string(command.size()));
        TreeRun whole = run_tessel(command, cancel);
        EXPECT_EQ(whole.result, 0) << whole.message;
    }
    // Set once and never cleared, so every command in the second round starts with the request
    // already made.
    ordwick_cancel_set(cancel);
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command.front() + " " + std::to_string(command.size()));
        TreeRun cancelled = run_tessel(command, cancel);
        EXPECT_EQ(cancelled.result, ORDWICK_RESULT_CANCELLED) << cancelled.message;
        // A cancelled check must not print a verdict that a reader of the output could take for
        // success.
        EXPECT_FALSE(has_line(cancelled.out, "PASS"));
    }
    ordwick_cancel_free(cancel);
}

TEST(PackTreeCommand, FrontendReportsProgress) {
    ManifestScene scene;
    TreeRun r = scene.pack(scene.out, scene.receipt, {"--frontend"});
    ASSERT_EQ(r.result, 0) << r.message;
    // The tab is part of the match, since these lines are fields for a program; the PASS line must
    // still be printed beside them.
    EXPECT_TRUE(has_line(r.out, "@TOTAL\t"));
    EXPECT_TRUE(has_line(r.out, "@PROGRESS\t"));
    EXPECT_TRUE(has_line(r.out, "PASS compared_bytes="));
}

}  // namespace
}  // namespace ordwick
