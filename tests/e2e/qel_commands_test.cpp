// "check-qel" through ordwick_run: a QEL file beside an archive of the same
// packages, its PASS line, a difference and the add-on switch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/scratch_dir.h"
#include "export_run.h"
#include "fixture/console_builder.h"
#include "ordwick.h"
#include "support/qel_archive_builder.h"
#include "support/qel_builder.h"

namespace ordwick {
namespace {

constexpr uint64_t kApp = 0x0100000000010000;

using QelRun = test::ExportRun;

QelRun run(const std::vector<std::string>& arguments) {
    return test::run_export(arguments);
}

struct QelScene {
    testing::ScratchDir dir;
    Bytes npdm = fixture::build_npdm(fixture::NpdmSpec{});
    Bytes data = fixture::pattern_bytes(5000, 1);
    Bytes nacp = fixture::pattern_bytes(0x4000, 2);
    std::string qel = dir.file("game.qel");
    std::string archive = dir.file("game.tq");

    explicit QelScene(bool with_addon = false, size_t folders = 0) {
        fixture::QelPackageSpec base;
        base.title_id = kApp;
        base.files = {
            {"exefs/main.npdm", npdm}, {"romfs/data.bin", data, 1}, {"control.nacp", nacp}};
        for (size_t i = 0; i < folders; ++i)
            base.directories.push_back("romfs/d" + std::to_string(i));
        std::vector<fixture::QelPackageSpec> packages = {base};
        if (with_addon) {
            fixture::QelPackageSpec addon;
            addon.title_id = kApp + 0x1001;
            addon.kind = 2;
            addon.files = {{"romfs/dlc.bin", data}};
            packages.push_back(addon);
        }
        testing::write_file_bytes(qel, fixture::build_qel(packages));
    }

    void write_archive(bool complete = true) {
        fixture::PlannedSnapshot base;
        base.program = kApp;
        base.files = {{"exefs/main.npdm", npdm}, {"data/control.nacp", nacp}};
        if (complete)
            base.files["romfs/data.bin"] = data;
        base.nacp = nacp;
        fixture::write_planned_archive(archive, kApp, kApp, {base});
    }
};

TEST(CheckQelCommand, PrintsThePassLine) {
    QelScene scene;
    scene.write_archive();
    QelRun r = run({"check-qel", scene.qel, scene.archive});
    ASSERT_EQ(r.result, 0) << r.message;
    ASSERT_FALSE(r.lines.empty());
    const auto& [kind, text] = r.lines.back();
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(text.rfind("PASS snapshots=1 files=3 files_read=3 bytes_verified=" +
                             std::to_string(scene.npdm.size() + 5000 + 0x4000) +
                             " qel_files_read=3 nacp=1 elapsed_s=",
                         0),
              0u)
        << text;
}

TEST(CheckQelCommand, ReportsTheFirstDifference) {
    QelScene scene;
    scene.write_archive(false);
    QelRun r = run({"check-qel", scene.qel, scene.archive});
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.message, "QEL: base: romfs/data.bin is missing from the archive");
}

TEST(CheckQelCommand, SkipsAddOnsOnRequest) {
    QelScene scene(true);
    scene.write_archive();
    EXPECT_EQ(run({"check-qel", scene.qel, scene.archive, "--skip-dlc"}).result, 0);
    QelRun r = run({"check-qel", scene.qel, scene.archive});
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.message, "QEL: add-on 0100000000011001 v0: missing from the archive");
}

TEST(CheckQelCommand, TakesItsOwnNodeBudget) {
    // More nodes than the dispatcher's default of 100,000: the check's own
    // budget of 1,000,000 holds them, and "--max-nodes" lowers it.
    QelScene scene(false, 110'000);
    scene.write_archive();
    QelRun r = run({"check-qel", scene.qel, scene.archive});
    EXPECT_EQ(r.result, 0) << r.message;
    r = run({"check-qel", scene.qel, scene.archive, "--max-nodes", "1000"});
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.message, "QEL node budget");
    r = run({"check-qel", scene.qel, scene.archive, "--inventory-mib", "1"});
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.message, "QEL TOC exceeds the inventory budget");
}

TEST(CheckQelCommand, StopsOnTheRunsCancelToken) {
    QelScene scene;
    scene.write_archive();
    CancelHandle* cancel = ordwick_cancel_new();
    ordwick_cancel_set(cancel);
    QelRun r = test::run_export({"check-qel", scene.qel, scene.archive}, cancel);
    ordwick_cancel_free(cancel);
    EXPECT_EQ(r.result, ORDWICK_RESULT_CANCELLED) << r.message;
    EXPECT_FALSE(r.has_prefix("PASS"));
}

}  // namespace
}  // namespace ordwick
