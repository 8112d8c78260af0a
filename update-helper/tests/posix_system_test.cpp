// The POSIX process, lock and message services of the update helper.
#include <gtest/gtest.h>

#include <csignal>

#include "platform/posix.h"
#include "test_support.h"

namespace ordwick::update_helper {
namespace {

// These tests run PosixHelperSystem against real child processes, real lock files and the captured
// standard error, and check split_command_line on a hand-built argument array. Handles from
// open_process and open_lock_file are separate from the child itself: each started child is still
// reaped with wait_exit_code.
TEST(PosixProcessWait, AnEndedProcessSignalsAndARunningOneTimesOut) {
    PosixHelperSystem system;
    testing::TempFolder folder;
    const std::string output = folder / "output.txt";

    // The child stays unreaped until wait_exit_code below, so its id remains valid for
    // open_process even if it has already ended.
    const pid_t ended = testing::spawn_program({"/bin/true"}, output);
    const ProcessHandle ended_handle = system.open_process(static_cast<uint64_t>(ended));
    ASSERT_NE(ended_handle, kInvalidHandle);
    // Signalled once the process has ended, reaped or not.
    EXPECT_EQ(system.wait_for_process(ended_handle, 30000), WaitResult::Signalled);
    system.close_process(ended_handle);
    // Code 0 also shows that waiting through the handle did not reap the child; otherwise waitpid
    // would fail and give -1.
    EXPECT_EQ(testing::wait_exit_code(ended), 0);

    const pid_t running = testing::spawn_program({"/bin/sleep", "30"}, output);
    const ProcessHandle running_handle = system.open_process(static_cast<uint64_t>(running));
    ASSERT_NE(running_handle, kInvalidHandle);
    // 20 ms is far shorter than the child's 30 seconds, so the wait must run out first.
    EXPECT_EQ(system.wait_for_process(running_handle, 20), WaitResult::TimedOut);
    system.close_process(running_handle);
    ::kill(running, SIGKILL);
    // Reaps the killed child so that no zombie is left; the result, 128 + 9 = 137, is of no
    // interest.
    testing::wait_exit_code(running);
}

TEST(PosixProcessWait, IdsThatNameNoProcessCannotBeOpened) {
    PosixHelperSystem system;
    // The two large ids do not fit a signed 32-bit pid_t: narrowed, they would become -2147483648
    // and -1, which kill() takes as process groups or all processes, as it takes 0 for the
    // caller's own group.
    for (const uint64_t id : {uint64_t{0}, uint64_t{0x80000000u}, ~uint64_t{0}}) {
        EXPECT_EQ(system.open_process(id), kInvalidHandle) << id;
    }
    testing::TempFolder folder;
    const pid_t reaped = testing::spawn_program({"/bin/true"}, folder / "output.txt");
    // Until it is reaped, an ended child still holds its id; only after this call does the id name
    // nothing.
    testing::wait_exit_code(reaped);
    EXPECT_EQ(system.open_process(static_cast<uint64_t>(reaped)), kInvalidHandle);
}

TEST(PosixLockFile, ASecondOpenerFailsUntilTheFirstCloses) {
    PosixHelperSystem system;
    testing::TempFolder folder;
    const std::string path = folder / ".Vantrel.lock";
    const LockHandle first = system.open_lock_file(path);
    ASSERT_TRUE(lock_handle_valid(first));
    // Both opens come from the same process, so the lock has to conflict between two opens, not
    // just between two processes.
    EXPECT_FALSE(lock_handle_valid(system.open_lock_file(path)));
    system.close_lock_handle(first);
    EXPECT_TRUE(testing::path_exists(path));  // the file stays

    const LockHandle again = system.open_lock_file(path);
    EXPECT_TRUE(lock_handle_valid(again));
    system.close_lock_handle(again);
    // The parent folder does not exist and is not created for the lock.
    EXPECT_FALSE(lock_handle_valid(system.open_lock_file(folder / "missing/.Vantrel.lock")));
}

TEST(PosixMessageBox, WritesOneLineWithCaptionKindAndText) {
    PosixHelperSystem system;
    ::testing::internal::CaptureStderr();
    system.show_message_box("Vantrel update", "Something went wrong.", MessageIcon::Error);
    system.show_message_box("Vantrel update", "Nothing changed.", MessageIcon::Information);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Vantrel update\terror\tSomething went wrong.\n"
              "Vantrel update\tinformation\tNothing changed.\n");
}

TEST(PosixCommandLine, SplitsIntoItsArguments) {
    char program[] = "update-helper";
    char first[] = "12";
    char* argv[] = {program, first, nullptr};
    EXPECT_EQ(split_command_line(2, argv), (std::vector<std::string>{"update-helper", "12"}));
    EXPECT_EQ(split_command_line(1, nullptr), std::nullopt);
}

}  // namespace
}  // namespace ordwick::update_helper
