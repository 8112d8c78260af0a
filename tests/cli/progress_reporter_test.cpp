// The progress reporter's lines from live counters and from a watched file, and
// the standard-input watcher.
#include "cli/progress_reporter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cli/line_capture.h"
#include "cli/run_options.h"
#include "platform/process.h"

namespace ordwick {
namespace {

using test::LineCapture;

// Runs progress reporters and the standard-input watcher for real and checks the lines a
// LineCapture collects and the state of the cancel tokens. The reporter tests install the
// capture's sink with a RunContextGuard before they start a reporter, since that is where its
// lines go. They then change counters or files and end the reporter with stop or by dropping it
// before they read the last line. Where an intermediate state must have been seen first, wait_for
// blocks until its line arrives. The watcher tests put a pipe on descriptor 0 before they ask
// run_cancel_token for a token.
std::vector<std::string> with_prefix(const std::vector<std::string>& texts,
                                     const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& t : texts) {
        if (t.starts_with(prefix))
            out.push_back(t);
    }
    return out;
}

TEST(ProgressReporter, DisabledStartsNothing) {
    LineCapture capture;
    RunContextGuard guard(capture.sink(), nullptr, std::nullopt);
    auto counters = new_progress_counters();
    // A nonzero total would be announced by an enabled reporter, so the empty capture below shows
    // that nothing ran.
    counters->total = 10;
    ProgressReporter reporter = start_counter_progress(false, counters);
    EXPECT_FALSE(reporter.running());
    reporter.stop();
    ProgressReporter directory = start_directory_progress_zero(false, "out.tq");
    EXPECT_FALSE(directory.running());
    EXPECT_TRUE(capture.lines().empty());
}

// Totals are sent as increments and done counts as absolute values: going from 100 to 150 sends
// 50, while the last progress line carries the full 120.
TEST(ProgressReporter, CounterModeAnnouncesGrowthOfTheTotal) {
    LineCapture capture;
    RunContextGuard guard(capture.sink(), nullptr, std::nullopt);
    auto counters = new_progress_counters();
    counters->total = 100;
    counters->done = 40;
    ProgressReporter reporter = start_counter_progress(true, counters);
    ASSERT_TRUE(reporter.running());
    // Without this wait the first cycle could already see 150, and a single total line would
    // replace the two expected below.
    capture.wait_for("@PROGRESS\t40");  // the first cycle runs at once
    counters->total = 150;
    counters->done = 120;
    reporter.stop();
    auto texts = capture.texts();
    EXPECT_EQ(with_prefix(texts, "@TOTAL"),
              (std::vector<std::string>{"@TOTAL\t100", "@TOTAL\t50"}));
    EXPECT_EQ(texts.back(), "@PROGRESS\t120");
    for (const auto& line : capture.lines())
        EXPECT_EQ(line.kind, 0);
}

// The fraction of the summed totals that the progress lines give, line by line.
std::vector<double> progress_fractions(const std::vector<std::string>& texts) {
    // Total lines carry increments, so they are summed. Totals 100 and 100 with progress 60 and
    // 120 give 0.6 twice. Progress lines before the first total are skipped, which also avoids a
    // division by zero.
    std::vector<double> fractions;
    uint64_t total = 0;
    for (const auto& t : texts) {
        if (t.starts_with("@TOTAL\t"))
            total += std::stoull(t.substr(7));
        else if (t.starts_with("@PROGRESS\t") && total > 0)
            fractions.push_back(std::stod(t.substr(10)) / static_cast<double>(total));
    }
    return fractions;
}

// Work announced late (a second and a third total) never moves the shown
// fraction back: the value is held up to it until the done count catches up.
TEST(ProgressReporter, FractionOfTheTotalsNeverMovesBack) {
    LineCapture capture;
    RunContextGuard guard(capture.sink(), nullptr, std::nullopt);
    auto counters = new_progress_counters();
    counters->total = 100;
    counters->done = 60;
    ProgressReporter reporter = start_counter_progress(true, counters);
    capture.wait_for("@PROGRESS\t60");
    // The total has to grow before the done count. A cycle between the two stores sees 60 of 200
    // and one after them 70 of 200, and both are held at 60%, which is 120. With the stores
    // swapped, a cycle could show 70 of 100, the held value would become 140, and wait_for, which
    // has no timeout, would never return.
    counters->total = 200;  // 60 of 200 would show 30% after 60%
    counters->done = 70;
    capture.wait_for("@PROGRESS\t120");
    counters->total = 400;  // 60% of 400
    counters->done = 150;   // below the held value
    capture.wait_for("@PROGRESS\t240");
    counters->done = 400;
    reporter.stop();
    const auto texts = capture.texts();
    EXPECT_EQ(with_prefix(texts, "@TOTAL"),
              (std::vector<std::string>{"@TOTAL\t100", "@TOTAL\t100", "@TOTAL\t200"}));
    EXPECT_EQ(texts.back(), "@PROGRESS\t400");
    const std::vector<double> fractions = progress_fractions(texts);
    // An empty vector would make the unsigned loop pass without a check and back() below
    // undefined.
    ASSERT_FALSE(fractions.empty());
    for (size_t i = 1; i < fractions.size(); ++i)
        EXPECT_GE(fractions[i], fractions[i - 1]) << i;
    EXPECT_EQ(fractions.back(), 1.0);
}

TEST(ProgressReporter, StoppedAtOnceStillReportsTheLastState) {
    LineCapture capture;
    RunContextGuard guard(capture.sink(), nullptr, std::nullopt);
    auto counters = new_progress_counters();
    {
        ProgressReporter reporter = start_counter_progress(true, counters);
        counters->done = 7;
    }  // dropping the reporter stops it
    // Read after the scope has closed, when the final line is in. Whether an earlier cycle saw 0
    // or 7 depends on timing, so just the last line is compared. The total stays unset, so no
    // total line may appear.
    auto texts = capture.texts();
    ASSERT_FALSE(with_prefix(texts, "@PROGRESS").empty());
    EXPECT_EQ(texts.back(), "@PROGRESS\t7");
    EXPECT_TRUE(with_prefix(texts, "@TOTAL").empty());
}

TEST(ProgressReporter, DirectoryModeCountsThisProcessTemporaryFiles) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ordwick-progress-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string must be writable and is copied to
    // dir afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    std::filesystem::path dir = pattern;
    auto write = [&](const std::string& name, size_t size) {
        // The temporary stream truncates the file and closes it at the end of the statement, so
        // the full size is on disk when write returns.
        std::ofstream(dir / name) << std::string(size, 'x');
    };
    write("archive.tq", 100);
    std::string pid = std::to_string(current_process_id());
    std::string other = std::to_string(current_process_id() + 1);

    LineCapture capture;
    RunContextGuard guard(capture.sink(), nullptr, std::nullopt);
    ProgressReporter reporter = start_directory_progress(true, (dir / "archive.tq").string(), 1000);
    // A finished cycle before the writes makes the 100 bytes already in archive.tq the starting
    // point rather than progress.
    capture.wait_for("@PROGRESS\t1000");  // nothing grown yet
    write(".tq-repack-output-" + pid + "-1-2-0.tmp", 60);
    write(".tq-repack-output-" + other + "-1-2-0.tmp", 500);  // another process
    write("x-" + pid + "-1.part", 700);                       // not a temporary name
    write("archive.tq", 130);
    reporter.stop();
    // Adding the growth to the temporary file would give 1090. Counting the other process's file
    // would give at least 1500, and counting the .part file at least 1700.
    EXPECT_EQ(capture.texts().back(), "@PROGRESS\t1060");  // max(130 - 100, 60) + 1000
    EXPECT_TRUE(with_prefix(capture.texts(), "@TOTAL").empty());
    std::filesystem::remove_all(dir);
}

// A bare file name has an empty parent path. The reporter must still produce a line, and a missing
// output counts as 0.
TEST(ProgressReporter, DirectoryModeWithoutParentWatchesTheCurrentFolder) {
    LineCapture capture;
    RunContextGuard guard(capture.sink(), nullptr, std::nullopt);
    ProgressReporter reporter = start_directory_progress_zero(true, "ordwick-no-such-output.tq");
    reporter.stop();
    EXPECT_EQ(capture.texts().back(), "@PROGRESS\t0");
}

// Puts a pipe on standard input for the length of a test.
class StdinPipe {
  public:
    StdinPipe() {
        int fds[2];
        // A fatal ASSERT returns from the function, which a constructor does not allow, so this
        // check is a non-fatal one.
        EXPECT_EQ(::pipe(fds), 0);
        saved_ = ::dup(0);
        ::dup2(fds[0], 0);
        ::close(fds[0]);
        // From here descriptor 0 is the pipe's read end and write_end_ its one write end, so
        // closing write_end_ gives readers end of file.
        write_end_ = fds[1];
    }
    ~StdinPipe() {
        // Closing the write end before descriptor 0 is put back lets a reader still blocked on the
        // pipe see end of file.
        close_write_end();
        ::dup2(saved_, 0);
        ::close(saved_);
    }
    void write(const std::string& text) {
        EXPECT_EQ(::write(write_end_, text.data(), text.size()), ssize_t(text.size()));
    }
    void close_write_end() {
        if (write_end_ >= 0)
            ::close(write_end_);
        // Marks the end as closed, so the destructor's second call does nothing and cannot close a
        // descriptor number that has been reused.
        write_end_ = -1;
    }

  private:
    int saved_ = -1;
    int write_end_ = -1;
};

// Polls for at least ten seconds before giving up. The token is read once more at the end, so a
// cancel during the last sleep still counts.
bool wait_until_set(const CancelToken& token) {
    for (int i = 0; i < 10000 && !is_cancelled(token); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return is_cancelled(token);
}

TEST(StdinWatcher, ClosingStandardInputCancelsAFrontendRun) {
    StdinPipe input;
    RunContextGuard guard(nullptr, nullptr, std::nullopt);  // neither callback nor token
    RunOptions frontend;
    frontend.frontend = true;
    CancelToken first = run_cancel_token(frontend);
    CancelToken second = run_cancel_token(frontend);  // one watcher per call
    CancelToken plain = run_cancel_token(RunOptions{});
    input.write(std::string(20000, 'y'));  // input is read and discarded
    EXPECT_FALSE(is_cancelled(first));
    input.close_write_end();
    EXPECT_TRUE(wait_until_set(first));
    // End of file on a pipe is seen by each reader, so one close reaches both watchers.
    EXPECT_TRUE(wait_until_set(second));
    // Checked last, when the close has demonstrably been handled by the other two.
    EXPECT_FALSE(is_cancelled(plain));
}

TEST(StdinWatcher, NotStartedWhenTheHostGaveAToken) {
    StdinPipe input;
    CancelToken host = new_cancel_token();
    RunContextGuard guard(nullptr, host, std::nullopt);
    RunOptions frontend;
    frontend.frontend = true;
    EXPECT_EQ(run_cancel_token(frontend), host);
    input.close_write_end();
    // A cancel that must not happen cannot be waited for, so a fixed pause gives a wrongly started
    // watcher time to act.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(is_cancelled(host));
}

}  // namespace
}  // namespace ordwick
