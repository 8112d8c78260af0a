// check-qel against archives written from the same packages: matching, file
// reconciliation, base associations, NACP and the read-back of both files.
#include "import/qel_check.h"

#include <gtest/gtest.h>

#include <fstream>

#include "archive/scratch_dir.h"
#include "archive/write_fixture.h"
#include "fixture/console_builder.h"
#include "reader/archive_queries.h"
#include "support/qel_archive_builder.h"
#include "support/qel_builder.h"
#include "support/source_fixtures.h"

namespace ordwick {
namespace {

using fixture::pattern_bytes;
using fixture::QelPackageSpec;

// An update carries its application's ID with 0x800 set. An add-on's ID lies 0x1000 above the
// application's, plus its own index, here 1. So kAddon is 0100000000011001, the ID the add-on
// messages below spell out.
constexpr uint64_t kApp = 0x0100000000010000;
constexpr uint64_t kUpdate = kApp | 0x800;
constexpr uint64_t kAddon = kApp + 0x1001;

// One set of contents serves both the QEL and the archive, so the two agree unless a test alters
// one side. The seven fields have different contents, which lets the read counts below be worked
// out by hand.
struct Content {
    Bytes npdm = fixture::build_npdm(fixture::NpdmSpec{});
    Bytes main = pattern_bytes(3000, 1);
    Bytes a = write_testing::text_bytes(70'000, 2);
    Bytes b = pattern_bytes(500, 3);
    Bytes nacp = pattern_bytes(0x4000, 4);
    Bytes updated_a = pattern_bytes(60'000, 5);
    Bytes dlc = pattern_bytes(1000, 6);
};

// Tests change packages by position, so the order base, update, add-on must stay. The update
// stores a single file. What it inherits from the base has to come out of check_qel's own
// resolution, not from this list.
std::vector<QelPackageSpec> qel_packages(const Content& c) {
    QelPackageSpec base;
    base.title_id = kApp;
    base.files = {{"exefs/main.npdm", c.npdm},
                  {"exefs/main", c.main},
                  {"romfs/a.bin", c.a, 1},
                  {"romfs/b.bin", c.b},
                  {"control.nacp", c.nacp}};
    QelPackageSpec update;
    update.title_id = kUpdate;
    update.kind = 1;
    update.version = 65536;
    update.files = {{"romfs/a.bin", c.updated_a, 1}};
    QelPackageSpec addon;
    addon.title_id = kAddon;
    addon.kind = 2;
    addon.version = 1;
    addon.files = {{"romfs/dlc.bin", c.dlc}};
    return {base, update, addon};
}

using Planned = fixture::PlannedSnapshot;

// The archive side lists resolved trees, not package contents. The update repeats the base's two
// ExeFS files and its control.nacp, but has no romfs/b.bin, because an update that brings a RomFS
// replaces the base's whole RomFS. The QEL's control.nacp appears here as data/control.nacp.
// Positions match those of qel_packages.
std::vector<Planned> archive_plan(const Content& c) {
    Planned base{SnapshotType::Base,
                 0,
                 kApp,
                 std::nullopt,
                 {{"exefs/main.npdm", c.npdm},
                  {"exefs/main", c.main},
                  {"romfs/a.bin", c.a},
                  {"romfs/b.bin", c.b},
                  {"data/control.nacp", c.nacp}},
                 {},
                 c.nacp};
    // The snapshot is filed under kApp, not under the update's own title ID. Its association names
    // the base by type, version 0 and application. SnapshotMatching breaks this entry to provoke
    // the association error.
    Planned update{SnapshotType::Update,
                   65536,
                   kApp,
                   std::nullopt,
                   {{"exefs/main.npdm", c.npdm},
                    {"exefs/main", c.main},
                    {"romfs/a.bin", c.updated_a},
                    {"data/control.nacp", c.nacp}},
                   {DependencyInput{DependencyKind::RequiredBase, std::nullopt,
                                    write_testing::pending(SnapshotType::Base, 0, kApp)}},
                   std::nullopt};
    Planned dlc{SnapshotType::Dlc,          1,  std::nullopt, kAddon,
                {{"romfs/dlc.bin", c.dlc}}, {}, std::nullopt};
    return {base, update, dlc};
}

// Writes the plan as one application and returns the archive's path.
std::string write_plan(const testing::ScratchDir& dir, const std::vector<Planned>& plan) {
    const std::string path = dir.file("check.tq");
    fixture::write_planned_archive(path, kApp, kApp, plan);
    return path;
}

// The scratch directory and the registered QEL are locals, so both files exist until check_qel has
// returned. The options go to the check alone, not to the writing of the archive. They are passed
// by value, yet a caller can still read progress or cancel, since the copies share those objects.
Result<QelCheckCounts> run_check(const std::vector<QelPackageSpec>& packages,
                                 std::vector<Planned> plan, bool skip_addons = false,
                                 WriterOptions options = {}) {
    testing::ScratchDir dir;
    fixture::RegisteredBytes qel("check.qel", fixture::build_qel(packages));
    const std::string archive = write_plan(dir, std::move(plan));
    return check_qel(qel.path(), archive, skip_addons, ImportLimits{}, options);
}

// Success becomes an empty string, so comparing with "" asserts that the check passed.
std::string check_error(const std::vector<QelPackageSpec>& packages, std::vector<Planned> plan,
                        bool skip_addons = false) {
    auto counts = run_check(packages, std::move(plan), skip_addons);
    return counts ? "" : counts.error().message;
}

TEST(QelCheck, MatchingArchivePasses) {
    const Content c;
    WriterOptions options;
    auto counts = run_check(qel_packages(c), archive_plan(c), false, options);
    ASSERT_TRUE(counts) << counts.error().message;
    // Files are counted per snapshot: 5 in the base, 4 in the update and 1 in the add-on make 10.
    // The QEL stores 5 + 1 + 1 = 7, since inherited files are not stored again.
    EXPECT_EQ(counts->snapshots, 3u);
    EXPECT_EQ(counts->files, 10u);
    EXPECT_EQ(counts->qel_files_read, 7u);
    // The update's inherited files share the base's archive contents.
    EXPECT_EQ(counts->files_read, 7u);
    // Each distinct content is counted once, so the three files the update inherits add nothing.
    const uint64_t bytes = c.npdm.size() + c.main.size() + c.a.size() + c.b.size() + c.nacp.size() +
                           c.updated_a.size() + c.dlc.size();
    EXPECT_EQ(counts->bytes_verified, bytes);
    EXPECT_EQ(counts->nacp, 1u);
    // Progress covers the reading of both sides, the QEL and the archive, hence twice the verified
    // bytes.
    EXPECT_EQ(options.progress->total.load(), 2 * bytes);
    EXPECT_EQ(options.progress->done.load(), 2 * bytes);
}

TEST(QelCheck, EveryUpdateLiesOverTheBase) {
    const Content c;
    // A second update that brings only a new ExeFS: it keeps the base RomFS,
    // not the first update's.
    std::vector<QelPackageSpec> packages = qel_packages(c);
    QelPackageSpec second;
    second.title_id = kUpdate;
    second.kind = 1;
    second.version = 131072;
    second.files = {{"exefs/main", c.updated_a}};
    packages.push_back(second);
    std::vector<Planned> plan = archive_plan(c);
    // The second update's own ExeFS replaces the base's as a whole, so exefs/main.npdm is absent
    // here. romfs/a.bin is the base's c.a, not c.updated_a. The new element is fully built before
    // push_back can move the vector, so reading plan[1] in the same call is valid.
    plan.push_back({SnapshotType::Update,
                    131072,
                    kApp,
                    std::nullopt,
                    {{"exefs/main", c.updated_a},
                     {"romfs/a.bin", c.a},
                     {"romfs/b.bin", c.b},
                     {"data/control.nacp", c.nacp}},
                    plan[1].dependencies,
                    std::nullopt});
    auto counts = run_check(packages, plan);
    ASSERT_TRUE(counts) << counts.error().message;
    EXPECT_EQ(counts->snapshots, 4u);
}

// Skipping add-ons drops them from the QEL side alone. An archive without the add-on then passes,
// while one that still holds it fails because its snapshot has no package to match.
TEST(QelCheck, AddOnsSkippedOrMissing) {
    const Content c;
    std::vector<Planned> without_dlc = archive_plan(c);
    without_dlc.pop_back();
    EXPECT_EQ(check_error(qel_packages(c), without_dlc, true), "");
    EXPECT_EQ(check_error(qel_packages(c), without_dlc),
              "QEL: add-on 0100000000011001 v1: missing from the archive");
    EXPECT_EQ(check_error(qel_packages(c), archive_plan(c), true),
              "QEL: the archive holds a snapshot that is not in the QEL (Dlc v1)");
    // With the single package skipped nothing remains to compare, and that is an error rather than
    // an empty success.
    const std::vector<QelPackageSpec> only_addon = {qel_packages(c)[2]};
    EXPECT_EQ(check_error(only_addon, archive_plan(c), true), "QEL: no package to check");
}

// Each case starts from a fresh matching plan and changes one thing, so the message can be traced
// to that change. The cases use different snapshots, which also pins how base, update and add-on
// are named in messages.
TEST(QelCheck, FileReconciliation) {
    const Content c;
    std::vector<Planned> missing = archive_plan(c);
    missing[0].files.erase("romfs/b.bin");
    EXPECT_EQ(check_error(qel_packages(c), missing),
              "QEL: base: romfs/b.bin is missing from the archive");
    std::vector<Planned> extra = archive_plan(c);
    extra[1].files["romfs/extra.bin"] = {1};
    EXPECT_EQ(check_error(qel_packages(c), extra),
              "QEL: update v65536: romfs/extra.bin is not in the QEL");
    std::vector<Planned> differs = archive_plan(c);
    // Flipping one bit keeps the size the same, so the difference has to be found in the content.
    differs[2].files["romfs/dlc.bin"][0] ^= 1;
    EXPECT_EQ(check_error(qel_packages(c), differs),
              "QEL: add-on 0100000000011001 v1: romfs/dlc.bin differs from the QEL");
    // The update keeps the base's ExeFS and drops its whole RomFS.
    std::vector<Planned> stale = archive_plan(c);
    stale[1].files["romfs/b.bin"] = c.b;
    EXPECT_EQ(check_error(qel_packages(c), stale),
              "QEL: update v65536: romfs/b.bin is not in the QEL");
}

TEST(QelCheck, SnapshotMatching) {
    const Content c;
    std::vector<Planned> requires_base = archive_plan(c);
    // The association still points at the right base. Its kind alone is wrong, and that is enough
    // to refuse it.
    requires_base[1].dependencies[0].kind = DependencyKind::Requires;
    EXPECT_EQ(check_error(qel_packages(c), requires_base),
              "QEL: update v65536: wrong or absent base association");
    std::vector<Planned> twice = archive_plan(c);
    Planned second = twice[1];
    // A standalone update of the same application and version also fits the QEL's update package.
    // The check reports the ambiguity instead of picking one of the two.
    second.type = SnapshotType::StandaloneUpdate;
    second.dependencies.clear();
    twice.push_back(second);
    EXPECT_EQ(check_error(qel_packages(c), twice),
              "QEL: update v65536: several matching snapshots");
    std::vector<Planned> nacp = archive_plan(c);
    // This changes the snapshot's NACP field and leaves the file data/control.nacp intact. File
    // comparison therefore succeeds, and the separate NACP comparison has to notice. An absent
    // NACP, below, gives the same message.
    nacp[0].nacp->at(7) ^= 1;
    EXPECT_EQ(check_error(qel_packages(c), nacp), "QEL: base: NACP differs from the QEL");
    std::vector<Planned> no_nacp = archive_plan(c);
    no_nacp[0].nacp.reset();
    EXPECT_EQ(check_error(qel_packages(c), no_nacp), "QEL: base: NACP differs from the QEL");
}

TEST(QelCheck, ApplicationAndBudget) {
    const Content c;
    std::vector<QelPackageSpec> other = qel_packages(c);
    other.pop_back();
    // Clearing 0x800 gives application 0100000000020000, which the archive lacks. The add-on was
    // removed first, so the update is the one package that cannot be placed.
    other[1].title_id = 0x0100000000020800;
    EXPECT_EQ(check_error(other, archive_plan(c)),
              "QEL: update v65536: the archive has no application 0100000000020000");
    testing::ScratchDir dir;
    fixture::RegisteredBytes qel("budget.qel", fixture::build_qel(qel_packages(c)));
    ImportLimits limits;
    // The QEL has three packages, one more than this budget allows.
    limits.max_snapshots = 2;
    auto counts = check_qel(qel.path(), write_plan(dir, archive_plan(c)), false, limits, {});
    ASSERT_FALSE(counts);
    EXPECT_EQ(counts.error(),
              resource_limit_error("QEL has more packages than the snapshot budget"));
}

TEST(QelCheck, CorruptedArchiveBlock) {
    const Content c;
    testing::ScratchDir dir;
    fixture::RegisteredBytes qel("corrupt.qel", fixture::build_qel(qel_packages(c)));
    const std::string archive = write_plan(dir, archive_plan(c));
    // Damage the stored bytes of the base's compressible romfs/a.bin.
    auto summary = load_archive_summary(archive, WriterOptions{}, false);
    ASSERT_TRUE(summary);
    auto listing = snapshot_file_listing(archive, summary->applications[0].snapshots[0].identity,
                                         WriterOptions{}, false);
    ASSERT_TRUE(listing);
    const auto file = std::find_if(listing->begin(), listing->end(),
                                   [](const ListedFile& f) { return f.path == "romfs/a.bin"; });
    ASSERT_NE(file, listing->end());
    ASSERT_FALSE(file->blocks.empty());
    const ListedBlock block = file->blocks[0];
    {
        // The inner scope closes the stream, so the changed byte is in the file before check_qel
        // opens it.
        std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(block.offset + block.stored_size / 2));
        char byte = 0x55;
        f.write(&byte, 1);
    }
    auto counts = check_qel(qel.path(), archive, false, ImportLimits{}, {});
    ASSERT_FALSE(counts);
    // rfind with position 0 tests for a prefix. The text after it comes from the failed read and
    // is deliberately left open, while the prefix proves that the right snapshot and file are
    // named.
    EXPECT_EQ(counts.error().message.rfind("QEL: base: romfs/a.bin: ", 0), 0u)
        << counts.error().message;
}

TEST(QelCheck, FilesSharingTheirFirstBlockAreEachReadBack) {
    // Two files of one size whose first stored block is the same content:
    // the second file's own later block must still be decoded and checked.
    const Content c;
    const Bytes x = write_testing::random_bytes(600 * 1024, 21);
    Bytes y = x;
    // Changing the last byte leaves the earlier data equal, so the first blocks can be shared
    // while the last ones differ.
    y.back() ^= 1;
    std::vector<QelPackageSpec> packages = qel_packages(c);
    packages[0].files.push_back({"romfs/x.bin", x});
    packages[0].files.push_back({"romfs/y.bin", y});
    std::vector<Planned> plan = archive_plan(c);
    plan[0].files["romfs/x.bin"] = x;
    plan[0].files["romfs/y.bin"] = y;
    testing::ScratchDir dir;
    fixture::RegisteredBytes qel("shared.qel", fixture::build_qel(packages));
    const std::string archive = write_plan(dir, plan);
    auto summary = load_archive_summary(archive, WriterOptions{}, false);
    ASSERT_TRUE(summary);
    auto listing = snapshot_file_listing(archive, summary->applications[0].snapshots[0].identity,
                                         WriterOptions{}, false);
    ASSERT_TRUE(listing);
    const auto of = [&](const std::string& path) {
        return *std::find_if(listing->begin(), listing->end(),
                             [&](const ListedFile& f) { return f.path == path; });
    };
    const ListedFile fx = of("romfs/x.bin");
    const ListedFile fy = of("romfs/y.bin");
    // These three assertions establish the layout the test depends on. If the files had one block
    // each, or shared none, the rest would pass without testing anything about shared blocks.
    ASSERT_GT(fy.blocks.size(), 1u);
    ASSERT_EQ(fx.blocks.front().block_id, fy.blocks.front().block_id);
    ASSERT_NE(fx.blocks.back().block_id, fy.blocks.back().block_id);
    auto counts = check_qel(qel.path(), archive, false, ImportLimits{}, {});
    ASSERT_TRUE(counts) << counts.error().message;
    // The seven contents of the plain fixture plus x and y. Treating y as already read because of
    // its first block would give 8.
    EXPECT_EQ(counts->files_read, 9u);

    // This block belongs to y and not to x, so x still reads back and the error must name y.
    const ListedBlock last = fy.blocks.back();
    {
        std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(last.offset + last.stored_size / 2));
        char byte = 0;
        f.read(&byte, 1);
        // XOR with a nonzero mask is certain to change the byte, whatever it was. The second seek
        // is needed because the read moved the position, and a file stream requires a seek between
        // reading and writing.
        byte ^= 0x40;
        f.seekp(static_cast<std::streamoff>(last.offset + last.stored_size / 2));
        f.write(&byte, 1);
    }
    counts = check_qel(qel.path(), archive, false, ImportLimits{}, {});
    ASSERT_FALSE(counts);
    EXPECT_EQ(counts.error().message.rfind("QEL: base: romfs/y.bin: ", 0), 0u)
        << counts.error().message;
}

TEST(QelCheck, CancelledBeforeThePackages) {
    const Content c;
    WriterOptions options;
    // The token is set before the check starts, and writing the archive does not see it, so the
    // message can come from check_qel alone.
    set_cancelled(options.cancel);
    auto counts = run_check(qel_packages(c), archive_plan(c), false, options);
    ASSERT_FALSE(counts);
    // The first NPDM read meets the token; readers report it as an I/O error.
    EXPECT_EQ(counts.error().message, "import cancelled");
}

TEST(QelCheck, TreeEntryCeiling) {
    QelPackageTree tree;
    tree.directories = {"a", "b"};
    // Two entries bring the total to exactly 1,000,000, which is still accepted. A third would
    // make 1,000,001: the call fails and leaves the total as it was, so a refused tree is not
    // charged.
    uint64_t total = 999'998;
    EXPECT_TRUE(charge_tree_entries(total, tree));
    EXPECT_EQ(total, 1'000'000u);
    tree.directories.insert("c");
    total = 999'998;
    auto over = charge_tree_entries(total, tree);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message,
              "QEL packages resolve to more tree entries than the import ceiling");
    EXPECT_EQ(total, 999'998u);
}

}  // namespace
}  // namespace ordwick
