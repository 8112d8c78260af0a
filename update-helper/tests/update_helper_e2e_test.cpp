// The update-helper program end to end: temporary installations, a product script that records
// its starts, and the helper binary itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "helper_run.h"
#include "platform/posix.h"
#include "test_support.h"

namespace ordwick::update_helper {
namespace {

using testing::Tree;

// Each test works in its own temporary root that holds the installation, the record of product
// starts and the captured helper output. The tests build an installation and a staging folder, run
// the real helper binary, then compare its exit code, log, output and the complete file tree.
class UpdateHelperEndToEnd : public ::testing::Test {
  protected:
    // A product that appends "version=V cwd=DIR argc=N args=..." to the record file when it
    // starts and then runs for as long as its hold file exists.
    std::string product_script(int version) const {
        // The paths go into the script in single quotes, so they must not contain one. The start
        // is recorded before the loop, so a line in the record means the script is running;
        // without a hold file it ends at once with code 0.
        return "#!/bin/sh\n"
               "printf 'version=%s cwd=%s argc=%s args=%s\\n' " +
               std::to_string(version) + " \"$(pwd -P)\" \"$#\" \"$*\" >> '" + record +
               "'\n"
               "while [ -e '" +
               hold(version) + "' ]; do sleep 0.02; done\n";
    }
    // One file per version, so a test can let the old product end while the new one keeps running.
    std::string hold(int version) const { return root / ("hold-" + std::to_string(version)); }
    // Matching this line shows that the product was started in the installation folder and without
    // arguments: for version 2 it ends in "argc=0 args=" with nothing after it.
    std::string started_line(int version) const {
        return "version=" + std::to_string(version) + " cwd=" + canonical(installation) +
               " argc=0 args=";
    }
    // Resolves symbolic links as "pwd -P" does in the script, so both sides agree even if the
    // temporary folder is reached through a link. The path must exist, otherwise this throws.
    static std::string canonical(const std::string& path) {
        return std::filesystem::canonical(path).string();
    }

    void place(const std::string& relative, const std::string& content) {
        testing::write_file(installation + "/" + relative, content);
    }
    void stage(const std::string& relative, const std::string& content) {
        testing::write_file(staging + "/" + relative, content);
    }
    void place_product(int version) {
        place("Vantrel", product_script(version));
        testing::make_executable(executable);
    }
    void stage_product(int version) {
        stage("Vantrel", product_script(version));
        testing::make_executable(staging + "/Vantrel");
    }

    // The helper takes exactly these four arguments in this order; the tests of wrong counts are
    // built around it.
    std::vector<std::string> helper_command(const std::string& process_id) const {
        return {UPDATE_HELPER_BINARY, process_id, staging, installation, executable};
    }
    // The default "0" serves the tests that have no running product to wait for.
    int run_helper(const std::string& process_id = "0") {
        return testing::run_program(helper_command(process_id), output);
    }
    std::string helper_output() const { return testing::read_file(output).value_or(""); }
    std::string log() const {
        return testing::read_file(installation + "/.update-helper.log").value_or("");
    }
    // The first start creates the record, so a missing file reads as no starts.
    std::vector<std::string> starts() const {
        return testing::lines_of(testing::read_file(record).value_or(""));
    }
    static std::string box(std::string_view kind, std::string_view text) {
        return "Vantrel update\t" + std::string(kind) + "\t" + std::string(text) + "\n";
    }
    // The installation as it was, with the files every run that takes the lock leaves.
    static Tree with_run_files(Tree tree, const std::string& log_text) {
        // The tree is taken by value, so the caller's snapshot stays unchanged. The lock file
        // remains after the run as an empty file.
        tree[".Vantrel.lock"] = "";
        tree[".update-helper.log"] = log_text;
        return tree;
    }

    // Must stay the first member: the paths below are initialised from it in order of declaration.
    testing::TempFolder root;
    std::string installation = root / "install";
    // Lies inside the installation, so snapshots of the installation include the staged files and
    // show whether a run kept or removed them.
    std::string staging = installation + "/.update-staging";
    std::string executable = installation + "/Vantrel";
    std::string record = root / "starts.txt";
    std::string output = root / "helper-output.txt";
};

TEST_F(UpdateHelperEndToEnd, WaitsForTheProductInstallsAndStartsTheNewVersion) {
    place("install-manifest.txt", "Vantrel\na.dll\nlib/b.dll\n");
    place_product(1);
    place("a.dll", "a 1");
    place("lib/b.dll", "b 1");
    place("user/settings.ini", "mine");
    place(".Vantrel.lock", "");  // left by an earlier run; does not block by itself
    // Against the installed manifest, a.dll is dropped, lib/b.dll is replaced and lib/c.dll is
    // new, so one update covers all three cases.
    stage("install-manifest.txt", "Vantrel\nlib/b.dll\nlib/c.dll\n");
    stage_product(2);
    stage("lib/b.dll", "b 2");
    stage("lib/c.dll", "c 2");
    // Not named in the staged manifest, so the user's own file of the same name must survive.
    stage("user/settings.ini", "never installed");
    const std::string old_product = product_script(1);
    const std::string new_product = product_script(2);

    // Both hold files must exist before the first start, or the product would end before the
    // helper could be seen waiting for it.
    testing::write_file(hold(1), "");
    testing::write_file(hold(2), "");
    const pid_t product = testing::spawn_program({executable}, root / "product-output.txt");
    ASSERT_TRUE(testing::wait_for_lines(record, 1));
    const Tree before = testing::read_tree(installation);

    const pid_t helper = testing::spawn_program(helper_command(std::to_string(product)), output);
    // Gives a helper that does not wait the time to end or change files before the two checks
    // below.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(testing::exit_code_if_ended(helper), std::nullopt) << "did not wait";
    EXPECT_EQ(testing::read_tree(installation), before);

    std::filesystem::remove(hold(1));
    // The product is a child of this test and keeps its process id until its exit code is
    // collected, so this comes before waiting for the helper.
    EXPECT_EQ(testing::wait_exit_code(product), 0);
    EXPECT_EQ(testing::wait_exit_code(helper), 0);
    // The helper may end before the new script has written its line, so the record is polled
    // rather than read at once.
    ASSERT_TRUE(testing::wait_for_lines(record, 2));
    EXPECT_EQ(starts().at(1), started_line(2));

    // The restarted product does not hold the helper's lock.
    PosixHelperSystem system;
    const LockHandle lock = system.open_lock_file(installation + "/.Vantrel.lock");
    EXPECT_TRUE(lock_handle_valid(lock));
    system.close_lock_handle(lock);
    // Removed only after the lock check, which proves something only while version 2 is still
    // running.
    std::filesystem::remove(hold(2));

    EXPECT_EQ(log(), "Installed the staged update\n");
    EXPECT_EQ(helper_output(), "");
    // Comparing the whole tree also shows that staging is gone, and that the backup holds the old
    // manifest and the files it names but not the user's settings.
    const Tree expected{
        {"install-manifest.txt", "Vantrel\nlib/b.dll\nlib/c.dll\n"},
        {"Vantrel", new_product},
        {"lib", "<dir>"},
        {"lib/b.dll", "b 2"},
        {"lib/c.dll", "c 2"},
        {"user", "<dir>"},
        {"user/settings.ini", "mine"},
        {".Vantrel.lock", ""},
        {".update-helper.log", "Installed the staged update\n"},
        {".update-backup", "<dir>"},
        {".update-backup/install-manifest.txt", "Vantrel\na.dll\nlib/b.dll\n"},
        {".update-backup/Vantrel", old_product},
        {".update-backup/a.dll", "a 1"},
        {".update-backup/lib", "<dir>"},
        {".update-backup/lib/b.dll", "b 1"},
    };
    EXPECT_EQ(testing::read_tree(installation), expected);
}

TEST_F(UpdateHelperEndToEnd, LeftoversFromAnEarlierRunStopTheUpdate) {
    place("install-manifest.txt", "Vantrel\n");
    place_product(1);
    place(".update-backup.tmp/a.dll", "kept by a failed update");
    stage_product(2);
    const Tree before = testing::read_tree(installation);
    Tree expected = before;
    // Drops the staging folder and everything below it from the expected tree: the refused update
    // is discarded, while the leftover backup must stay. Erasing returns the next position, so the
    // loop header does not advance.
    for (auto it = expected.begin(); it != expected.end();) {
        it = it->first.starts_with(".update-staging") ? expected.erase(it) : std::next(it);
    }

    EXPECT_EQ(run_helper(), 1);
    const std::string line = std::string(kLogLeftovers) + "\n";
    EXPECT_EQ(log(), line);
    EXPECT_EQ(helper_output(), box("information", kBoxLeftovers));
    EXPECT_EQ(testing::read_tree(installation), with_run_files(expected, line));
    EXPECT_TRUE(starts().empty());
}

TEST_F(UpdateHelperEndToEnd, ALockHeldByAnotherProcessStopsTheUpdate) {
    place("install-manifest.txt", "Vantrel\n");
    place_product(1);
    stage_product(2);
    PosixHelperSystem system;
    const LockHandle lock = system.open_lock_file(installation + "/.Vantrel.lock");
    ASSERT_TRUE(lock_handle_valid(lock));
    // Taken after the lock file was opened, so it already contains that file and only the log has
    // to be added below.
    const Tree before = testing::read_tree(installation);

    EXPECT_EQ(run_helper(), 1);
    system.close_lock_handle(lock);
    const std::string line = std::string(kLogLockHeld) + "\n";
    EXPECT_EQ(log(), line);
    EXPECT_EQ(helper_output(), box("information", kBoxLockHeld));
    Tree expected = before;
    expected[".update-helper.log"] = line;
    EXPECT_EQ(testing::read_tree(installation), expected);  // staging kept
    EXPECT_TRUE(starts().empty());
}

TEST_F(UpdateHelperEndToEnd, AMoveThatFailsPartWayIsRolledBackCompletely) {
    place("install-manifest.txt", "Vantrel\na.dll\nb.dll\nx.dll\n");
    place_product(1);
    place("a.dll", "a 1");
    place("b.dll", "b 1");
    // Named only in the old manifest, so the update would remove it; the rollback has to bring it
    // back.
    place("x.dll", "obsolete");
    place("c", "a file where the update needs a folder");
    stage("install-manifest.txt", "Vantrel\na.dll\nb.dll\nc/d.dll\n");
    stage_product(2);
    stage("a.dll", "a 2");
    stage("b.dll", "b 2");
    stage("c/d.dll", "d 2");
    const Tree before = testing::read_tree(installation);

    EXPECT_EQ(run_helper(), 1);
    const std::vector<std::string> log_lines = testing::lines_of(log());
    ASSERT_EQ(log_lines.size(), 1u);
    EXPECT_TRUE(log_lines[0].starts_with(kLogPutBack)) << log_lines[0];
    // The fixed text is followed by some detail, whose wording is left open here.
    EXPECT_GT(log_lines[0].size(), kLogPutBack.size());
    EXPECT_EQ(helper_output(), box("error", kBoxPutBack));
    // The snapshot includes staging, so the staged files must be back in place too.
    EXPECT_EQ(testing::read_tree(installation), with_run_files(before, log_lines[0] + "\n"));
    // Although the helper ends with 1, it starts the old version again after the rollback.
    ASSERT_TRUE(testing::wait_for_lines(record, 1));
    EXPECT_EQ(starts().at(0), started_line(1));
}

TEST_F(UpdateHelperEndToEnd, WrongArgumentCountsEndWithTwoAndLeaveNoTrace) {
    place_product(1);
    stage_product(2);
    const Tree before = testing::read_tree(installation);
    // These have 1, 4 and 6 entries, on both sides of the 5 that a valid command has.
    const std::vector<std::vector<std::string>> commands{
        {UPDATE_HELPER_BINARY},
        {UPDATE_HELPER_BINARY, "0", staging, installation},
        {UPDATE_HELPER_BINARY, "0", staging, installation, executable, "extra"},
    };
    for (const auto& command : commands) {
        EXPECT_EQ(testing::run_program(command, output), 2) << command.size();
    }
    EXPECT_EQ(helper_output(), "");
    // Not even a lock file or a log may appear.
    EXPECT_EQ(testing::read_tree(installation), before);
    EXPECT_TRUE(starts().empty());
}

TEST_F(UpdateHelperEndToEnd, AProductThatCannotBeStartedEndsWithOneAndNoBox) {
    for (const bool missing : {false, true}) {
        SCOPED_TRACE(missing ? "missing program" : "program that cannot be run");
        testing::TempFolder fresh;
        // The paths are plain strings computed once, so each one used here has to be set again for
        // the new folder.
        installation = fresh / "install";
        staging = installation + "/.update-staging";
        executable = installation + (missing ? "/Missing" : "/Vantrel");
        output = fresh / "helper-output.txt";
        place("install-manifest.txt", "Vantrel\n");
        // Neither copy is made executable, and the text is no program.
        place("Vantrel", "not a program");
        stage("Vantrel", "still not a program");

        EXPECT_EQ(run_helper(), 1);
        EXPECT_EQ(log(), std::string(kLogInstalled) + "\n" + std::string(kLogNotStarted) + "\n");
        EXPECT_EQ(helper_output(), "");
        // A failed start does not undo the update: the new file stays installed.
        EXPECT_EQ(testing::read_file(installation + "/Vantrel"), "still not a program");
    }
}

TEST_F(UpdateHelperEndToEnd, StagingOnAnotherFileSystemIsCopiedAcross) {
    struct stat shm {};
    struct stat tmp {};
    // A rename cannot cross file systems, so the test needs two different devices and is skipped
    // when either lookup fails or both are the same.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(root.path().c_str(), &tmp) != 0 ||
        shm.st_dev == tmp.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    testing::TempFolder other("/dev/shm");
    // Must be set before the stage calls, which write to whatever folder it names at that moment.
    staging = other / "stage";
    place("install-manifest.txt", "Vantrel\n");
    place_product(1);
    stage_product(2);
    // No manifest is staged here and the installed one does not name this file, yet it is expected
    // to be installed.
    stage("lib/b.dll", "b 2");

    EXPECT_EQ(run_helper(), 0);
    EXPECT_EQ(log(), "Installed the staged update\n");
    EXPECT_FALSE(testing::path_exists(staging));
    EXPECT_EQ(testing::read_file(installation + "/lib/b.dll"), "b 2");
    ASSERT_TRUE(testing::wait_for_lines(record, 1));
    EXPECT_EQ(starts().at(0), started_line(2));  // still a program after the copy
}

}  // namespace
}  // namespace ordwick::update_helper
