// Operands that name something other than a regular file (a FIFO, a device, a
// folder, a link to a FIFO) or nothing at all, over every command that reads
// one: each run ends with a clear message, and none waits. Every run happens in
// a child process with a time limit, so a run that waits fails the test
// instead of hanging it.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "edit/edit_fixture.h"
#include "export_run.h"

namespace ordwick {
namespace {

namespace fs = std::filesystem;

// The defaults double as the failure value: a failed pipe or fork, a timeout and a child that dies
// without a report all come back with `finished` false, so callers check it before they read
// `result` or `message`.
struct TimedRun {
    bool finished = false;  // false: the run was still going at the time limit
    int32_t result = -1;
    std::string message;
};

// Runs one command line through ordwick_run in a child process; the child is
// killed when it has not reported within `limit`.
TimedRun run_within(const std::vector<std::string>& arguments, std::chrono::seconds limit) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0)
        return {};
    const pid_t child = ::fork();
    if (child < 0)
        return {};
    // The command runs in the child, so an open that blocks on a FIFO holds up the child while the
    // parent keeps watching the clock.
    if (child == 0) {
        ::close(pipe_ends[0]);
        const test::ExportRun run = test::run_export(arguments);
        // The report is the result in decimal, a newline, then the message: a result of 1 with
        // "File exists (os error 17)" travels as "1", a newline and that text. The parent splits
        // at the first newline, so later newlines stay in the message.
        const std::string report = std::to_string(run.result) + "\n" + run.message;
        size_t written = 0;
        // A pipe may take fewer bytes than offered, so the loop goes on from the first unwritten
        // byte.
        while (written < report.size()) {
            const ssize_t n =
                ::write(pipe_ends[1], report.data() + written, report.size() - written);
            if (n <= 0)
                break;
            written += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    // The parent has just closed its own write end; with it open, the read below would not see end
    // of file when the child exits. The deadline is fixed once, so interrupted polls and partial
    // reads do not extend the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string report;
    bool ended = false;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Leaving at zero or below also keeps a negative timeout away from poll, which would take
        // it as a wait without end.
        if (left.count() <= 0)
            break;
        pollfd ready{pipe_ends[0], POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        // A signal cut the wait short; going round again recomputes the time that is left.
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            break;
        char piece[4096];
        const ssize_t n = ::read(pipe_ends[0], piece, sizeof piece);
        // Zero bytes means that the child closed its end, which it does by exiting, so the report
        // is complete.
        if (n <= 0)
            ended = true;
        else
            report.append(piece, static_cast<size_t>(n));
    }
    ::close(pipe_ends[0]);
    // A child that is still running has to be killed before waitpid, or the parent would wait for
    // it without a limit.
    if (!ended)
        ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    TimedRun out;
    const size_t newline = report.find('\n');
    // A child that crashed closes the pipe with no newline sent, so it counts as unfinished as
    // well.
    if (!ended || newline == std::string::npos)
        return out;
    out.finished = true;
    out.result = std::stoi(report.substr(0, newline));
    out.message = report.substr(newline + 1);
    return out;
}

// The limit holds for one run, not for a whole test. A run that ends is noticed at once, so the
// full minute is spent on a run that waits.
constexpr std::chrono::seconds kLimit{60};

class OperandKinds : public ::testing::Test {
  protected:
    void SetUp() override {
        edit_testing::write_fixture(edit_testing::edit_input(content), archive);
        fs::create_directory(package);
        fs::create_directory(folder);
        // No process holds the FIFO open, so a blocking open of it for reading or for writing
        // would wait. That is how a command that opens its operand too early shows up here.
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        fs::create_symlink(fifo, link);
    }

    // The paths below are initialised from `dir`, so it must stay declared before them.
    testing::ScratchDir dir;
    edit_testing::FixtureContent content;
    std::string archive = dir.file("game.tq");
    std::string package = dir.file("package");
    // Named as recipe files, so that "recipe" reads each of them as one.
    std::string fifo = dir.file("fifo.tqrecipe");
    std::string folder = dir.file("folder.tqrecipe");
    std::string link = dir.file("link.tqrecipe");
    // SetUp does not create this one, so the path names nothing.
    std::string missing = dir.file("missing.tqrecipe");
};

TEST_F(OperandKinds, EveryReadOperandIsRefusedWithoutWaiting) {
    struct Operand {
        std::string path;
        std::string message;
    };
    const std::string not_regular = " is not a regular file";
    // The expected message depends on the operand and not on the command. For the link it names
    // the link's own path, not the FIFO behind it.
    const std::vector<Operand> operands = {
        {fifo, fifo + not_regular},
        {"/dev/zero", "/dev/zero" + not_regular},
        {folder, folder + not_regular},
        {link, link + not_regular},
        {missing, "No such file or directory (os error 2)"},
    };
    const std::string identity(64, '0');
    const std::string fresh = dir.file("fresh");
    using Command = std::function<std::vector<std::string>(const std::string&)>;
    // Each entry puts the operand in one argument position. The lambdas capture the locals above
    // by reference, so they must not outlive this test.
    const std::vector<Command> commands = {
        [&](const std::string& x) {
            return std::vector<std::string>{"info", x};
        },
        [&](const std::string& x) {
            return std::vector<std::string>{"contents", x};
        },
        [&](const std::string& x) {
            return std::vector<std::string>{"verify", x};
        },
        [&](const std::string& x) {
            return std::vector<std::string>{"check-recipe", x};
        },
        [&](const std::string& x) {
            return std::vector<std::string>{"rebuild", x, package};
        },
        [&](const std::string& x) {
            return std::vector<std::string>{"extract", x, fresh};
        },
        [&](const std::string& x) {
            return std::vector<std::string>{"extract-exefs", x, identity, fresh};
        },
        [&](const std::string& x) {
            return std::vector<std::string>{"remove", x, identity};
        },
        [&](const std::string& x) {
            return std::vector<std::string>{"compact", x};
        },
        [&](const std::string& x) {
            return std::vector<std::string>{"set-metadata", x, "0100000000001000", "title=t"};
        },
        // A receipt, a manifest, a recipe file and a fallback icon.
        [&](const std::string& x) {
            // The archive and the package folder in front of `x` exist, so the operand under test
            // is the one that gets refused.
            return std::vector<std::string>{"verify", archive, package, x};
        },
        [&](const std::string& x) {
            return std::vector<std::string>{"inspect-tree", package, x, "game"};
        },
        [&](const std::string& x) {
            return std::vector<std::string>{"pack-tree", package, x, dir.file("out.tq"),
                                            dir.file("out.receipt")};
        },
        [&](const std::string& x) {
            return std::vector<std::string>{"recipe", archive, x};
        },
        [&](const std::string& x) {
            return std::vector<std::string>{"info", archive, "--fallback-icon", x};
        },
    };
    const Bytes before = testing::read_file_bytes(archive);
    for (const Command& command : commands) {
        for (const Operand& operand : operands) {
            const std::vector<std::string> arguments = command(operand.path);
            // Without the recipe file extension the device is a source
            // package to "recipe", which the source scan refuses in its own words.
            if (arguments.front() == "recipe" && !operand.path.ends_with(".tqrecipe"))
                continue;
            SCOPED_TRACE(arguments.front() + " " + operand.path);
            const TimedRun run = run_within(arguments, kLimit);
            // Stopping at the first run that waits costs one time limit instead of one for each
            // remaining combination.
            ASSERT_TRUE(run.finished) << "the run waited on its operand";
            EXPECT_EQ(run.result, 1);
            EXPECT_EQ(run.message, operand.message);
        }
    }
    // The destinations checked below did not exist at the start, so a command that created its
    // output before it looked at its operand would leave one of them behind.
    EXPECT_EQ(testing::read_file_bytes(archive), before);
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(dir.file("out.tq")));
    EXPECT_FALSE(fs::exists(dir.file("out.receipt")));
    EXPECT_FALSE(dir.has_temporary());
}

// Opening a FIFO for writing waits for a reader, so finishing in time shows that the command
// judged the destination by its path. The destination is the last argument in each case, which is
// why the trace prints `back()`.
TEST_F(OperandKinds, DestinationsThatExistAreNeverOpened) {
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"extract", archive, fifo}, "File exists (os error 17)"},
        {{"restore", package, fifo}, "restoration output already exists"},
        {{"rebuild", archive, fifo}, "the rebuild folder does not exist"},
        {{"pack-tree", package, fifo}, fifo + " already exists"},
        {{"pack-tree", package, link}, link + " already exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
        const TimedRun run = run_within(c.arguments, kLimit);
        ASSERT_TRUE(run.finished) << "the run waited on its destination";
        EXPECT_EQ(run.result, 1);
        EXPECT_EQ(run.message, c.message);
    }
    // The refused runs must leave the special files themselves in place, not replace them with
    // regular output. The link is checked as a link, without following it.
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_symlink(link));
}

}  // namespace
}  // namespace ordwick
