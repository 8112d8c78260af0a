// "pack-qel" through ordwick_run: a QEL of a base, an update and an add-on
// turned into an archive that "check-qel" accepts, the review files, the
// add-on switch, the no-trail form and the command's refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_probe.h"
#include "archive/scratch_dir.h"
#include "export_run.h"
#include "fixture/console_builder.h"
#include "ordwick.h"
#include "support/qel_builder.h"

namespace ordwick {
namespace {

// Builds a small QEL in a scratch folder, converts it with "pack-qel" and checks the printed
// lines, the exact messages and the names left in the folder. PackQelScene supplies the input and
// the output path, and keeps the generated bytes so that a test can compute expected sizes from
// them. Successful conversions are read back with "check-qel". Refused, failed and cancelled runs
// are judged mainly by the folder listing, which must show no trace of the run.
constexpr uint64_t kApp = 0x0100000000010000;

using QelPackRun = test::ExportRun;

QelPackRun run(const std::vector<std::string>& arguments) {
    return test::run_export(arguments);
}

// The member order matters: qel and output are made from dir, so dir has to be declared, and
// therefore constructed, before them.
struct PackQelScene {
    testing::ScratchDir dir;
    Bytes npdm = fixture::build_npdm(fixture::NpdmSpec{});
    Bytes nso = fixture::build_nso(fixture::NsoSpec{});
    Bytes data = fixture::pattern_bytes(5000, 1);
    Bytes nacp = fixture::pattern_bytes(0x4000, 2);
    std::string qel = dir.file("game.qel");
    std::string output = dir.file("game.tq");

    explicit PackQelScene(bool with_update = true, bool with_addon = true) {
        fixture::QelPackageSpec base;
        base.title_id = kApp;
        base.files = {{"exefs/main", nso},
                      {"exefs/main.npdm", npdm},
                      {"romfs/data.bin", data, 1},
                      {"romfs/keep.bin", fixture::pattern_bytes(300, 4)},
                      {"control.nacp", nacp}};
        // The base is always present and comes first; the two flags only decide what follows it.
        std::vector<fixture::QelPackageSpec> packages = {base};
        if (with_update) {
            fixture::QelPackageSpec update;
            update.title_id = kApp + 0x800;
            update.kind = 1;
            update.version = 65536;
            // The path is the same as in the base but the bytes and the length differ, 4000
            // against 5000, so the update replaces a file instead of adding one.
            update.files = {{"romfs/data.bin", fixture::pattern_bytes(4000, 7), 1}};
            packages.push_back(update);
        }
        if (with_addon) {
            fixture::QelPackageSpec addon;
            // This gives 0100000000011001, the ID that the test of --skip-dlc expects in its
            // SKIPPED line.
            addon.title_id = kApp + 0x1001;
            addon.kind = 2;
            // The add-on carries the same 5000 bytes as the base's romfs/data.bin, under another
            // path.
            addon.files = {{"romfs/dlc.bin", data}};
            packages.push_back(addon);
        }
        testing::write_file_bytes(qel, fixture::build_qel(packages));
    }
};

TEST(PackQelCommand, WritesAnArchiveThatCheckQelAccepts) {
    PackQelScene scene;
    QelPackRun r = run({"pack-qel", scene.qel, scene.output, "--platform", "switch1"});
    ASSERT_EQ(r.result, 0) << r.message;
    const std::string pass = r.last_stdout();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the same form is used further down.
    EXPECT_EQ(pass.rfind("PASS qel_decode_s=", 0), 0u) << pass;
    // The expected sum holds the executable, the NPDM and the NACP of the base. The romfs files
    // are left out of it, so staging one of them would change the number and fail the test.
    EXPECT_NE(pass.find(" staged_bytes=" +
                        std::to_string(scene.nso.size() + scene.npdm.size() + scene.nacp.size())),
              std::string::npos)
        << pass;
    // The size is read from the finished file, so the printed figure must agree with what is on
    // disk. The text after the number keeps a longer number from matching.
    EXPECT_NE(pass.find(" tq_bytes=" + std::to_string(std::filesystem::file_size(scene.output)) +
                        " skipped_addons=0 peak_temporary_bytes="),
              std::string::npos)
        << pass;
    EXPECT_TRUE(r.has("PRESUMED QEL profile: review " + scene.output +
                      ".assumptions.txt; declarations: " + scene.output + ".tqimport"));
    // Comparing the full listing also proves that no staging folder or temporary file stays
    // behind.
    EXPECT_EQ(scene.dir.names(),
              (std::vector<std::string>{"game.qel", "game.tq", "game.tq.assumptions.txt",
                                        "game.tq.tqimport"}));
    const Bytes review = testing::read_file_bytes(scene.output + ".assumptions.txt");
    const std::string review_text(review.begin(), review.end());
    EXPECT_NE(review_text.find("\nDECLARED: platform Switch1 (from --platform).\n"),
              std::string::npos);
    const Bytes manifest = testing::read_file_bytes(scene.output + ".tqimport");
    EXPECT_EQ(
        std::string(manifest.begin(), manifest.end()).rfind("TQIMPORT\t1\nsnapshot\tbase\t", 0),
        0u);

    QelPackRun check = run({"check-qel", scene.qel, scene.output});
    ASSERT_EQ(check.result, 0) << check.message;
    // Three snapshots stand for the base, the update and the add-on.
    EXPECT_EQ(check.last_stdout().rfind("PASS snapshots=3 ", 0), 0u) << check.last_stdout();
    const write_testing::CheckResult checked = write_testing::run_tq_check(scene.output);
    EXPECT_EQ(checked.status, 0) << checked.output;
}

TEST(PackQelCommand, SkipsAddOnsAndWritesNoTrail) {
    PackQelScene scene;
    QelPackRun r = run(
        {"pack-qel", scene.qel, scene.output, "--platform", "switch1", "--skip-dlc", "--no-trail"});
    ASSERT_EQ(r.result, 0) << r.message;
    EXPECT_TRUE(r.has("SKIPPED add-on 0100000000011001 v0"));
    EXPECT_TRUE(r.has("PRESUMED QEL profile (no review files: --no-trail)"));
    EXPECT_NE(r.last_stdout().find(" skipped_addons=1 "), std::string::npos) << r.last_stdout();
    EXPECT_EQ(scene.dir.names(), (std::vector<std::string>{"game.qel", "game.tq"}));
    // The source still holds the add-on that the archive lacks, so the check is given the same
    // switch as the conversion.
    EXPECT_EQ(run({"check-qel", scene.qel, scene.output, "--skip-dlc"}).result, 0);
}

TEST(PackQelCommand, RefusesBadCallsAndLeavesNothing) {
    PackQelScene scene;
    const std::string usage = "pack-qel requires --platform switch1|switch2";
    struct Case {
        std::vector<std::string> extra;
        std::string message;
    };
    // A missing value, an unknown one and one in the wrong letter case all end in the same usage
    // message; the platform name is matched by exact case.
    const std::vector<Case> cases = {
        {{}, usage},
        {{"--platform", "switch3"}, usage},
        {{"--platform", "Switch1"}, usage},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"pack-qel", scene.qel, scene.output};
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        QelPackRun r = run(arguments);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.message, c.message);
    }
    // Checked once after all cases, which share a scene, so a file left by any of them would show
    // here.
    EXPECT_EQ(scene.dir.names(), std::vector<std::string>{"game.qel"});

    // An existing OUTPUT is refused before the input or the platform is looked at.
    testing::write_file_bytes(scene.output, Bytes{1, 2, 3});
    QelPackRun exists = run({"pack-qel", scene.dir.file("absent.qel"), scene.output});
    EXPECT_EQ(exists.message, "output already exists");
    // The refusal must leave the existing file's content alone, not just report it.
    EXPECT_EQ(testing::read_file_bytes(scene.output), (Bytes{1, 2, 3}));
}

TEST(PackQelCommand, OnlySkippedAddOnsConvertNothing) {
    // The scene lends its folder, paths and data here; the QEL it wrote is replaced below by one
    // that holds a single add-on.
    PackQelScene scene(false, true);
    fixture::QelPackageSpec addon;
    addon.title_id = kApp + 0x1001;
    addon.kind = 2;
    addon.files = {{"romfs/dlc.bin", scene.data}};
    testing::write_file_bytes(scene.qel, fixture::build_qel({addon}));
    QelPackRun r =
        run({"pack-qel", scene.qel, scene.output, "--platform", "switch1", "--skip-dlc"});
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.message, "QEL: no base or update package to convert");
    // The run is refused as a whole, so it must not first report the add-on as skipped.
    for (const auto& [kind, line] : r.lines)
        EXPECT_EQ(line.rfind("SKIPPED", 0), std::string::npos) << line;
    EXPECT_EQ(scene.dir.names(), std::vector<std::string>{"game.qel"});
}

TEST(PackQelCommand, AnExistingReviewFileFailsAndIsKept) {
    PackQelScene scene;
    testing::write_file_bytes(scene.output + ".assumptions.txt", Bytes{'x'});
    QelPackRun r = run({"pack-qel", scene.qel, scene.output, "--platform", "switch1"});
    EXPECT_EQ(r.result, 1);
    // The match stops before the error number, so only the path and the kind of error are fixed.
    EXPECT_EQ(r.message.rfind(scene.output + ".assumptions.txt: File exists (os error", 0), 0u)
        << r.message;
    EXPECT_EQ(testing::read_file_bytes(scene.output + ".assumptions.txt"), Bytes{'x'});
    // The manifest file this run wrote before it goes again; the staging folder
    // and OUTPUT do not exist.
    EXPECT_EQ(scene.dir.names(), (std::vector<std::string>{"game.qel", "game.tq.assumptions.txt"}));
}

// The listing is checked between the two runs, so the second one starts from a folder that holds
// nothing but the QEL.
TEST(PackQelCommand, AFailedRunTakesItsReviewFilesAlong) {
    // Cancelled once the review files are written: they go with the run, and
    // the same command then succeeds, with and without the trail.
    const std::vector<std::vector<std::string>> extras = {{}, {"--no-trail"}};
    for (const std::vector<std::string>& extra : extras) {
        PackQelScene scene;
        std::vector<std::string> arguments = {"pack-qel", scene.qel, scene.output, "--platform",
                                              "switch1"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // The text is the common start of both notices, "PRESUMED QEL profile: review" and
        // "PRESUMED QEL profile (no review files", so one trigger serves both forms.
        QelPackRun r = test::run_export_cancelled_at(arguments, "PRESUMED QEL profile");
        EXPECT_EQ(r.result, ORDWICK_RESULT_CANCELLED) << r.message;
        EXPECT_EQ(scene.dir.names(), std::vector<std::string>{"game.qel"});
        // The same output path is used again, which works only if the cancelled run left no file
        // there, because an existing output is refused.
        r = run(arguments);
        EXPECT_EQ(r.result, 0) << r.message;
    }
}

}  // namespace
}  // namespace ordwick

namespace ordwick {
namespace {

TEST(PackQelCommand, RefusalsThatNameTheirCause) {
    struct Case {
        std::vector<std::string> options;
        std::string message;
    };
    // Both options are refused with a message of their own, although the platform is given and the
    // input is valid.
    const std::vector<Case> cases = {
        {{"--paranoid"},
         "--paranoid cannot compare files that stay inside the QEL file; check the archive with "
         "check-qel"},
        {{"--inventory-mib", "1"},
         "global import inventory budget leaves less than 1 MiB for a tree inventory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh scene for each case keeps files left by one refusal from affecting the next.
        PackQelScene scene;
        std::vector<std::string> arguments = {"pack-qel", scene.qel, scene.output, "--platform",
                                              "switch1"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        QelPackRun r = run(arguments);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(scene.dir.names(), std::vector<std::string>{"game.qel"});
    }
}

}  // namespace
}  // namespace ordwick
