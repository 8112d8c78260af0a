// The helper's run with a fake process, lock and message layer over real folders.
#include "helper_run.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace ordwick::update_helper {
namespace {

using testing::Operation;

// Drives run_update_helper from its argument list to its exit code, on real folders with a faked
// system around them. The fixture lays out version 1 in the installation and version 2 in a
// staging folder inside it. A test sets results on the fake system or a rule on the file
// operations, runs the helper, then checks the exit code, the log, the message boxes, the starts
// and the files. Recordings pile up in the fake, so a test that runs twice assigns a fresh one in
// between, which also drops the results set before.
class HelperRunTest : public ::testing::Test {
  protected:
    // The member initialisers have run by now, so the paths are ready. The staging gets no
    // manifest, which leaves the install to write one.
    HelperRunTest() {
        testing::write_file(installation + "/install-manifest.txt", "Vantrel\n");
        testing::write_file(installation + "/Vantrel", "program 1");
        testing::write_file(staging + "/Vantrel", "program 2");
    }

    int run(std::vector<std::string> arguments) {
        return run_update_helper(arguments, system, files, sleeper);
    }
    // The full command line has five entries, the program name included. The folders are read at
    // the call, so a test may point them elsewhere first; executable is built once and does not
    // follow.
    int run() { return run({"update-helper", "4242", staging, installation, executable}); }

    // A log that does not exist reads as empty text, not as a failure.
    std::vector<std::string> log_lines() const {
        return testing::lines_of(
            testing::read_file(installation + "/.update-helper.log").value_or(""));
    }
    std::string box_text() const { return system.boxes.empty() ? "" : system.boxes.front().text; }

    // Must stay the first member: the paths below are built from it, and it is destroyed last,
    // after the fakes.
    testing::TempFolder root;
    std::string installation = root / "install";
    std::string staging = installation + "/.update-staging";
    std::string executable = installation + "/Vantrel";
    testing::FakeHelperSystem system;
    testing::FaultyFileOperations files;
    testing::RecordingSleeper sleeper;
};

TEST_F(HelperRunTest, InstallsAndStartsTheProductInTheInstallationFolder) {
    // The same handle has to come back in closed_processes, which shows that the opened process is
    // closed after the wait.
    system.open_result = 3;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(system.opened_processes, std::vector<uint64_t>{4242});
    EXPECT_EQ(system.waits, std::vector<uint32_t>{120000});
    EXPECT_EQ(system.closed_processes, std::vector<ProcessHandle>{3});
    EXPECT_EQ(system.lock_paths, std::vector<std::string>{installation + "/.Vantrel.lock"});
    // The fake hands out lock handle 7 unless a test sets another; one entry here means that the
    // lock was closed exactly once.
    EXPECT_EQ(system.closed_locks, std::vector<LockHandle>{7});
    EXPECT_EQ(log_lines(), std::vector<std::string>{"Installed the staged update"});
    EXPECT_TRUE(system.boxes.empty());
    ASSERT_EQ(system.starts.size(), 1u);
    EXPECT_EQ(system.starts[0].executable, executable);
    EXPECT_EQ(system.starts[0].current_folder, installation);
    EXPECT_EQ(testing::read_file(executable), "program 2");
}

// No list, an empty one, one entry too few and one too many: five entries are needed. The
// installation folder is present in the last two cases, yet not even a log line is written there.
TEST_F(HelperRunTest, WrongArgumentCountsEndWithTwoAndLeaveNoTrace) {
    const std::vector<std::optional<std::vector<std::string>>> cases{
        std::nullopt,
        std::vector<std::string>{},
        std::vector<std::string>{"update-helper", "1", staging, installation},
        std::vector<std::string>{"update-helper", "1", staging, installation, executable, "x"},
    };
    for (const auto& arguments : cases) {
        EXPECT_EQ(run_update_helper(arguments, system, files, sleeper), 2);
    }
    EXPECT_TRUE(files.calls().empty());
    EXPECT_TRUE(system.boxes.empty());
    EXPECT_TRUE(system.opened_processes.empty());
    EXPECT_FALSE(testing::path_exists(installation + "/.update-helper.log"));
}

// The unreadable id is still passed on as 0; opening it gives nothing to wait for, and the update
// goes through.
TEST_F(HelperRunTest, AProcessIdThatIsNoNumberReadsAsZeroAndIsNotWaitedFor) {
    EXPECT_EQ(run({"update-helper", "not a number", staging, installation, executable}), 0);
    EXPECT_EQ(system.opened_processes, std::vector<uint64_t>{0});
    EXPECT_TRUE(system.waits.empty());
}

// A timeout and a failed wait are treated alike. The staging is deleted only under the exact name
// ".update-staging"; the same name in other letter case is kept.
TEST_F(HelperRunTest, AProductThatDoesNotEndInTimeStopsTheUpdateBeforeTheLock) {
    const struct {
        std::string staging_name;
        WaitResult wait;
        bool deleted;
    } cases[] = {
        {".update-staging", WaitResult::TimedOut, true},
        {".update-staging", WaitResult::Failed, true},
        {".Update-Staging", WaitResult::TimedOut, false},
        {"staging", WaitResult::TimedOut, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.staging_name);
        // Each case needs its own folders: a log left by the case before would add a second line,
        // and the staging may be gone.
        testing::TempFolder fresh;
        installation = fresh / "install";
        staging = fresh / c.staging_name;
        testing::write_file(installation + "/Vantrel", "program 1");
        testing::write_file(staging + "/Vantrel", "program 2");
        // Has to come before the two results below, since it resets them along with the
        // recordings.
        system = {};
        system.open_result = 3;
        system.wait_result = c.wait;
        EXPECT_EQ(run(), 1);
        EXPECT_EQ(log_lines(), std::vector<std::string>{std::string(kLogNotClosed)});
        ASSERT_EQ(system.boxes.size(), 1u);
        EXPECT_EQ(system.boxes[0].caption, "Vantrel update");
        EXPECT_EQ(system.boxes[0].text, kBoxNotClosed);
        EXPECT_EQ(system.boxes[0].icon, MessageIcon::Information);
        EXPECT_EQ(system.closed_processes, std::vector<ProcessHandle>{3});
        EXPECT_TRUE(system.lock_paths.empty());
        EXPECT_TRUE(system.starts.empty());
        EXPECT_EQ(testing::path_exists(staging), !c.deleted);
        EXPECT_EQ(testing::read_file(installation + "/Vantrel"), "program 1");
    }
}

// Unlike a wait that fails, a held lock keeps the staging even though it bears the deletable name.
// No lock was obtained, so none is closed.
TEST_F(HelperRunTest, AHeldLockStopsTheUpdateAndKeepsTheStaging) {
    system.lock_result = kInvalidHandle;
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(log_lines(), std::vector<std::string>{std::string(kLogLockHeld)});
    EXPECT_EQ(box_text(), kBoxLockHeld);
    EXPECT_EQ(system.boxes[0].icon, MessageIcon::Information);
    EXPECT_TRUE(system.closed_locks.empty());
    EXPECT_TRUE(testing::path_exists(staging + "/Vantrel"));
    EXPECT_EQ(testing::read_file(executable), "program 1");
    EXPECT_TRUE(system.starts.empty());
}

// The leftovers are found after the lock is taken, so this way out has to close it.
TEST_F(HelperRunTest, LeftoversStopTheUpdateAndAnEmptyBackupFolderDoesNot) {
    testing::write_file(installation + "/.update-backup.tmp/a.dll", "left over");
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(log_lines(), std::vector<std::string>{std::string(kLogLeftovers)});
    EXPECT_EQ(box_text(), kBoxLeftovers);
    EXPECT_EQ(system.boxes[0].icon, MessageIcon::Information);
    EXPECT_EQ(system.closed_locks, std::vector<LockHandle>{7});
    EXPECT_FALSE(testing::path_exists(staging));  // named ".update-staging"
    EXPECT_TRUE(system.starts.empty());

    std::filesystem::remove(installation + "/.update-backup.tmp/a.dll");
    // The first run deleted the staging, so the second needs a new one. The backup folder itself
    // is still there, now empty.
    testing::write_file(staging + "/Vantrel", "program 2");
    system = {};
    EXPECT_EQ(run(), 0);
    // Only the last line counts, because the log still holds the line of the refused run.
    EXPECT_EQ(log_lines().back(), kLogInstalled);
}

// The old program is already in the backup when the staged one fails to move, and comes back from
// there. The exit code is 1, but the product is started again because version 1 is whole.
TEST_F(HelperRunTest, AFailedInstallThatPutEverythingBackStartsTheProduct) {
    files.set_rule(testing::fail_always({{Operation::Rename, staging + "/Vantrel",
                                          std::make_error_code(std::errc::permission_denied)}}));
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(log_lines(),
              std::vector<std::string>{std::string(kLogPutBack) + "Permission denied"});
    EXPECT_EQ(box_text(), kBoxPutBack);
    EXPECT_EQ(system.boxes[0].icon, MessageIcon::Error);
    EXPECT_EQ(system.starts.size(), 1u);
    EXPECT_EQ(testing::read_file(executable), "program 1");
    EXPECT_TRUE(testing::path_exists(staging + "/Vantrel"));
}

TEST_F(HelperRunTest, AFailedInstallWithFilesLeftInTheBackupDoesNotStartTheProduct) {
    const std::string backup = installation + "/.update-backup.tmp";
    // "Vantrel" moves before "install-manifest.txt", as 'V' (0x56) sorts before 'i' (0x69). When
    // the manifest fails, the old program is therefore in the backup, and the second rule keeps it
    // there.
    files.set_rule(
        testing::fail_always({{Operation::Rename, staging + "/install-manifest.txt",
                               std::make_error_code(std::errc::device_or_resource_busy)},
                              {Operation::Rename, backup + "/Vantrel",
                               std::make_error_code(std::errc::device_or_resource_busy)}}));
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(log_lines(), std::vector<std::string>{std::string(kLogFilesLeftInBackup) +
                                                    "Device or resource busy"});
    EXPECT_EQ(box_text(), kBoxFilesLeftInBackup);
    EXPECT_EQ(system.boxes[0].icon, MessageIcon::Error);
    EXPECT_TRUE(system.starts.empty());
    EXPECT_EQ(testing::read_file(backup + "/Vantrel"), "program 1");
}

TEST_F(HelperRunTest, ABackupFolderWhoseStatusCannotBeReadCountsAsPresent) {
    // The install fails and puts everything back; afterwards the backup folder's status
    // cannot be read, so the helper cannot know that the previous version is whole.
    const std::string backup = installation + "/.update-backup.tmp";
    // The status may fail only after the install has: an unreadable backup folder at the start
    // would count as leftovers and end the run earlier.
    bool install_failed = false;
    files.set_rule([&](Operation operation, const std::string& path,
                       const std::string&) -> std::optional<std::error_code> {
        if (operation == Operation::Rename && path == staging + "/Vantrel") {
            install_failed = true;
            return std::make_error_code(std::errc::permission_denied);
        }
        if (operation == Operation::Status && path == backup && install_failed) {
            return std::make_error_code(std::errc::io_error);
        }
        return std::nullopt;
    });
    EXPECT_EQ(run(), 1);
    // The log names the error of the install, not the I/O error met when looking at the backup
    // folder.
    EXPECT_EQ(log_lines(),
              std::vector<std::string>{std::string(kLogFilesLeftInBackup) + "Permission denied"});
    EXPECT_EQ(box_text(), kBoxFilesLeftInBackup);
    EXPECT_TRUE(system.starts.empty());
}

// The install itself is complete, so its line comes first in the log and only the exit code and a
// second line tell of the failed start.
TEST_F(HelperRunTest, AProductThatCannotBeStartedEndsWithOneAndNoBox) {
    system.start_result = std::make_error_code(std::errc::permission_denied);
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{std::string(kLogInstalled), std::string(kLogNotStarted)}));
    EXPECT_TRUE(system.boxes.empty());
}

TEST_F(HelperRunTest, RunsAppendToTheSameLog) {
    testing::write_file(installation + "/.update-helper.log", "an earlier line\n");
    // A held lock leaves the staging in place, so the second run still has an update to install.
    system.lock_result = kInvalidHandle;
    EXPECT_EQ(run(), 1);
    system = {};
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"an earlier line", std::string(kLogLockHeld),
                                                     std::string(kLogInstalled)}));
}

}  // namespace
}  // namespace ordwick::update_helper
