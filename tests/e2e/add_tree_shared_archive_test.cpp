// "add-tree" on an archive that other runs share: a failed addition never takes
// back what another process committed meanwhile, its roll-back over bytes past
// the committed end, a retry after a kill between the commit and the receipt,
// the sweep of a dead run's review files, and an archive named through a link.
// The window between a wave's commit and the final checks is held open by the
// extension's wave hook.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "e2e/tree_dump_fixture.h"
#include "import/tree_conversion.h"
#include "reader/archive_queries.h"
#include "support/dead_process.h"

namespace ordwick {
namespace {

namespace fs = std::filesystem;
using testing::run_tessel;
using testing::TreeDump;
using testing::TreeRun;

constexpr uint64_t kGame = 0x0100000000010000;

// Clears the extension's wave hook when the test ends.
struct WaveHook {
    explicit WaveHook(std::function<void()> hook) { set_extension_wave_hook(std::move(hook)); }
    ~WaveHook() { set_extension_wave_hook({}); }
};

// An archive of the base game with its NACP, and the names beside it.
struct Scene {
    TreeDump base;
    std::string archive = base.beside("game.tq");

    Scene() {
        base.executable("base", kGame);
        base.nacp("base");
        TreeRun r = run_tessel({"pack-tree", base.package(), archive, "--no-trail"});
        EXPECT_EQ(r.result, 0) << r.message;
    }
    std::vector<std::string> review_files() const {
        std::vector<std::string> out;
        for (const std::string& name : base.dir().names())
            if (name.starts_with(".tq") || name.find(".added-") != std::string::npos)
                out.push_back(name);
        return out;
    }
};

// An update tree of `version` whose RomFS holds `size` bytes that do not compress.
struct UpdateTree {
    TreeDump dump;
    std::string folder;

    UpdateTree(uint32_t version, size_t size) : folder("updates/" + std::to_string(version)) {
        dump.executable(folder, kGame);
        dump.write(folder + "/romfs/payload.bin", fixture::pattern_bytes(size, version));
    }
    // A change that the final namespace check of the conversion notices.
    void touch() const {
        dump.write(folder + "/romfs/payload.bin", fixture::pattern_bytes(1000, 1));
    }
};

ArchiveSummary summary_of(const std::string& archive) {
    auto summary = load_archive_summary(archive, WriterOptions{}, false);
    EXPECT_TRUE(summary) << (summary ? "" : summary.error().message);
    return summary ? *summary : ArchiveSummary{};
}

std::vector<uint32_t> update_versions(const std::string& archive) {
    std::vector<uint32_t> out;
    for (const ApplicationSummary& app : summary_of(archive).applications)
        for (const SnapshotSummary& s : app.snapshots)
            if (is_update_type(s.snapshot_type))
                out.push_back(s.version);
    return out;
}

std::string identity_of_update(const std::string& archive, uint32_t version) {
    for (const ApplicationSummary& app : summary_of(archive).applications)
        for (const SnapshotSummary& s : app.snapshots)
            if (is_update_type(s.snapshot_type) && s.version == version)
                return to_hex(s.identity);
    return "";
}

int wait_for(pid_t child) {
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return status;
}

TEST(AddTreeSharedArchive, AFailedAdditionKeepsWhatAnotherProcessCommitted) {
    Scene scene;
    UpdateTree first(65536, 600'000);
    ASSERT_EQ(run_tessel({"add-tree", scene.archive, first.dump.package(), "--no-trail"}).result,
              0);
    const std::string first_identity = identity_of_update(scene.archive, 65536);
    ASSERT_FALSE(first_identity.empty());

    // The other process waits for the window, then renames the game and
    // removes the first update, reclaiming its blocks.
    int go[2], done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t other = ::fork();
    if (other == 0) {
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1)
            ::_exit(90);
        TreeRun renamed =
            run_tessel({"set-metadata", scene.archive, hex_u64(kGame), "title=Renamed"});
        TreeRun removed = run_tessel({"remove", scene.archive, first_identity});
        bool reclaimed = false;
        for (const std::string& line : removed.out)
            reclaimed |= line.starts_with("@RECLAIMED\t") && line != "@RECLAIMED\t0";
        const int code = renamed.result != 0 ? 91 : removed.result != 0 ? 92 : !reclaimed ? 93 : 0;
        (void)::write(done[1], &byte, 1);
        ::_exit(code);
    }

    UpdateTree second(131072, 1000);
    int other_status = -1;
    WaveHook hook([&] {
        char byte = 1;
        ASSERT_EQ(::write(go[1], &byte, 1), 1);
        ASSERT_EQ(::read(done[0], &byte, 1), 1);
        other_status = wait_for(other);
        second.touch();
    });
    TreeRun added = run_tessel({"add-tree", scene.archive, second.dump.package()});
    ASSERT_TRUE(WIFEXITED(other_status)) << other_status;
    ASSERT_EQ(WEXITSTATUS(other_status), 0);
    EXPECT_EQ(added.result, 1);
    EXPECT_EQ(added.message,
              "source namespace changed during conversion (the archive keeps what was added: "
              "another edit was committed after this addition)");

    // Both edits of the other process stand, and so does the addition.
    EXPECT_EQ(run_tessel({"verify", scene.archive}).result, 0);
    EXPECT_EQ(update_versions(scene.archive), std::vector<uint32_t>{131072});
    const ArchiveSummary summary = summary_of(scene.archive);
    ASSERT_EQ(summary.applications.size(), 1u);
    ASSERT_TRUE(summary.applications[0].metadata_source);
    auto shown = read_snapshot_presentation(scene.archive, WriterOptions{},
                                            *summary.applications[0].metadata_source, false);
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_EQ(shown->title, std::optional<std::string>("Renamed"));
    EXPECT_EQ(scene.review_files(), std::vector<std::string>{});
    for (int fd : {go[0], go[1], done[0], done[1]})
        ::close(fd);
}

TEST(AddTreeSharedArchive, TheRollBackCutsBytesPastTheCommittedEnd) {
    Scene scene;
    const Bytes committed = testing::read_file_bytes(scene.archive);
    {
        // What a killed edit leaves: bytes past the committed end.
        std::ofstream tail(scene.archive, std::ios::binary | std::ios::app);
        const std::string junk(3 << 20, 'x');
        tail.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    UpdateTree update(65536, 300'000);
    WaveHook hook([&] { update.touch(); });
    TreeRun added = run_tessel({"add-tree", scene.archive, update.dump.package()});
    EXPECT_EQ(added.result, 1);
    EXPECT_EQ(added.message, "source namespace changed during conversion");
    EXPECT_TRUE(testing::read_file_bytes(scene.archive) == committed);
    EXPECT_EQ(run_tessel({"verify", scene.archive}).result, 0);
    EXPECT_EQ(scene.review_files(), std::vector<std::string>{});
}

TEST(AddTreeSharedArchive, AnAdditionKilledAfterItsCommitIsCompletedByTheRetry) {
    Scene scene;
    UpdateTree update(65536, 300'000);
    const pid_t child = ::fork();
    if (child == 0) {
        set_extension_wave_hook([] { ::raise(SIGKILL); });
        (void)run_tessel({"add-tree", scene.archive, update.dump.package()});
        ::_exit(99);
    }
    const int status = wait_for(child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The update is committed without a receipt; the review files stay.
    EXPECT_EQ(update_versions(scene.archive), std::vector<uint32_t>{65536});
    const std::string dead = "-" + std::to_string(child) + "-";
    std::vector<std::string> left = scene.review_files();
    ASSERT_FALSE(left.empty());
    for (const std::string& name : left)
        EXPECT_NE(name.find(dead), std::string::npos) << name;

    // The same command again completes the addition: one copy of the update,
    // a receipt that verifies against the tree, and no file of the dead run.
    TreeRun retried = run_tessel({"add-tree", scene.archive, update.dump.package()});
    ASSERT_EQ(retried.result, 0) << retried.message;
    EXPECT_EQ(retried.out.at(0), "@ADDED\tupdate\t" + hex_u64(kGame) + "\t65536");
    EXPECT_EQ(update_versions(scene.archive), std::vector<uint32_t>{65536});
    std::vector<std::string> files = scene.review_files();
    ASSERT_EQ(files.size(), 3u);
    std::string receipt;
    for (const std::string& name : files) {
        EXPECT_EQ(name.find(dead), std::string::npos) << name;
        if (name.ends_with(".tqreceipt"))
            receipt = scene.base.beside(name);
    }
    ASSERT_FALSE(receipt.empty());
    TreeRun verified = run_tessel({"verify", scene.archive, update.dump.package(), receipt});
    EXPECT_EQ(verified.result, 0) << verified.message;
}

TEST(AddTreeSharedArchive, TheNextAdditionSweepsOnlyTheReviewFilesOfDeadRuns) {
    Scene scene;
    const std::string dead = std::to_string(testing::ended_process_id());
    const std::string live = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool swept;
    };
    const std::vector<Case> cases = {
        {"game.tq.added-1-" + dead + "-0.tqimport", true},
        {"game.tq.added-1-" + dead + "-0.assumptions.txt", true},
        // A run that finished: its receipt keeps its review files.
        {"game.tq.added-2-" + dead + "-0.tqimport", false},
        {"game.tq.added-2-" + dead + "-0.tqreceipt", false},
        // A run that is still going, names of another shape, another archive.
        {"game.tq.added-3-" + live + "-0.tqimport", false},
        {"game.tq.added-4.tqimport", false},
        {"game.tq.added-5-" + dead + "-0-1.tqimport", false},
        {"game.tq.added-6-" + dead + "-0.txt", false},
        {"other.tq.added-7-" + dead + "-0.tqimport", false},
    };
    for (const Case& c : cases)
        testing::write_file_bytes(scene.base.beside(c.name), Bytes(4, 1));
    UpdateTree update(65536, 1000);
    TreeRun added = run_tessel({"add-tree", scene.archive, update.dump.package(), "--no-trail"});
    ASSERT_EQ(added.result, 0) << added.message;
    for (const Case& c : cases)
        EXPECT_EQ(fs::exists(scene.base.beside(c.name)), !c.swept) << c.name;
}

TEST(AddTreeSharedArchive, AnArchiveNamedThroughALinkIsExtended) {
    Scene scene;
    const std::string link = scene.base.beside("link.tq");
    fs::create_symlink("game.tq", link);
    UpdateTree update(65536, 1000);
    TreeRun added = run_tessel({"add-tree", link, update.dump.package(), "--no-trail"});
    ASSERT_EQ(added.result, 0) << added.message;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(update_versions(scene.archive), std::vector<uint32_t>{65536});
    EXPECT_NE(added.out.at(1).find(" tq_bytes=" + std::to_string(fs::file_size(scene.archive))),
              std::string::npos)
        << added.out.at(1);
}

}  // namespace
}  // namespace ordwick
