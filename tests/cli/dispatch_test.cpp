// Dispatch of run_command and the archive-command runner: which runner a line
// reaches, with which limits and options, and the closing "elapsed_s=" line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "cli/archive_command.h"
#include "cli/command_line.h"
#include "cli/line_capture.h"

namespace ordwick {
namespace {

using test::LineCapture;
using test::RunnerProbe;

// What the last probe saw.
struct Seen {
    std::vector<std::string> positional;
    ImportLimits limits;
    WriterOptions writer;
    double start_seconds = 0;
    // The token current on the runner's own thread, for comparison with the one in writer.
    CancelToken thread_token;
    int calls = 0;
};
// The recorders are plain functions, so what they saw goes through this global; DispatchTest
// clears it before each test.
Seen g_seen;

// Copies what dispatch prepared and prints one line, so a test can check both the call and the
// order of output. It returns success, which lets a closing line follow.
RunStatus record(CommandCall& call) {
    g_seen.positional = call.positional;
    g_seen.limits = call.limits;
    g_seen.writer = call.writer;
    g_seen.start_seconds = call.start_seconds;
    g_seen.thread_token = current_cancel_token();
    g_seen.calls++;
    emit_line(OutputStream::Stdout, "ran " + call.positional[0]);
    return {};
}

// The same for a runner that is handed only the command line.
RunStatus record_input(const CommandInput& input) {
    // limits, writer and start_seconds stay at their reset values here.
    g_seen.positional = input.positional;
    g_seen.thread_token = current_cancel_token();
    g_seen.calls++;
    emit_line(OutputStream::Stdout, "ran " + input.positional[0]);
    return {};
}

// Prints before it fails, so the test can tell the runner's own line from a closing line that must
// not appear.
RunStatus record_and_fail(CommandCall& call) {
    OW_TRY(record(call));
    return fail_text("runner failed");
}

// The automatic pack-tree import: brings a measurement and rewrites the line
// into the manifest form.
RunStatus automatic_import(CommandCall& call) {
    // The measured tree size from which the budgets are worked out after this runner returns.
    SourceTreeSize measured;
    measured.entries = 200'000;
    measured.inventory_estimate = 300 * kMiB;
    call.measurement = measured;
    // The new list is built in full before the assignment, so it can still read elements 1 and 2
    // of the old one. The output path moves from index 2 to index 3.
    call.positional = {"pack-tree", call.positional[1], "derived.tqimport", call.positional[2],
                       "out.tqreceipt"};
    emit_line(OutputStream::Stderr, "derived");
    return {};
}

// The dot must be seventh from the end, which leaves six decimals.
bool is_elapsed(const std::string& text) {
    return text.starts_with("elapsed_s=") && text.find('.') == text.size() - 7;
}

class DispatchTest : public ::testing::Test {
  protected:
    void SetUp() override { g_seen = Seen{}; }
};

TEST_F(DispatchTest, CommandsWithAClosingLine) {
    for (std::vector<std::string> line : {std::vector<std::string>{"info", "a.tq"},
                                          {"verify", "a.tq"},
                                          {"inspect-tree", "t", "none"},
                                          {"inspect-tree", "p", "m", "k"},
                                          {"contents", "a.tq"},
                                          {"scan", "a", "b"},
                                          {"rebuild", "a.tq", "f"}}) {
        RunnerProbe probe(line[0], record);
        LineCapture capture;
        ASSERT_TRUE(test::run_line(capture, line)) << line[0];
        auto texts = capture.texts();
        ASSERT_EQ(texts.size(), 2u) << line[0];
        EXPECT_EQ(texts[0], "ran " + line[0]);
        EXPECT_TRUE(is_elapsed(texts[1])) << texts[1];
        EXPECT_EQ(g_seen.positional, line);
        // The fixture resets this to 0, so a positive value shows that dispatch filled it in.
        EXPECT_GT(g_seen.start_seconds, 0);
    }
}

TEST_F(DispatchTest, CommandsWithoutAClosingLine) {
    for (std::vector<std::string> line : {std::vector<std::string>{"pack-qel", "a.qel", "b.tq"},
                                          {"check-qel", "a.qel", "b.tq"},
                                          {"add-tree", "a.tq", "p"}}) {
        // The QEL commands build their own limits and writer options and are
        // handed none.
        std::optional<RunnerProbe> probe;
        // Two optionals, so that one probe of the fitting kind is made and lasts until the end of
        // the iteration.
        std::optional<test::InputRunnerProbe> input_probe;
        if (line[0] == "add-tree")
            probe.emplace(line[0], record);
        else
            input_probe.emplace(line[0], record_input);
        LineCapture capture;
        ASSERT_TRUE(test::run_line(capture, line)) << line[0];
        // The runner succeeded, yet no elapsed line may follow for these commands.
        EXPECT_EQ(capture.texts(), std::vector<std::string>{"ran " + line[0]});
    }
}

TEST_F(DispatchTest, FailedCommandsPrintNoClosingLine) {
    for (std::vector<std::string> line :
         {std::vector<std::string>{"info", "a.tq"}, {"compact", "a.tq"}}) {
        RunnerProbe probe(line[0], record_and_fail);
        LineCapture capture;
        EXPECT_EQ(test::failure_text(test::run_line(capture, line)), "runner failed");
        EXPECT_EQ(capture.texts(), std::vector<std::string>{"ran " + line[0]});
    }
}

TEST_F(DispatchTest, RunnersGetTheOptionsApplied) {
    RunnerProbe info("info", record);
    LineCapture capture;
    ASSERT_TRUE(test::run_line(capture, {"info", "a.tq", "--workers", "3", "--paranoid",
                                         "--temp-mib", "7", "--no-compress", "--max-nodes", "12"}));
    EXPECT_EQ(g_seen.writer.workers, 3);
    EXPECT_EQ(g_seen.writer.temp_disk_budget, 7 * kMiB);
    // --no-compress is stored as 0 in the inverse field; --omit-firmware works the same way on
    // keep_firmware, which is 1 when the option is absent.
    EXPECT_EQ(g_seen.writer.compress, 0);
    EXPECT_EQ(g_seen.limits.paranoid, 1);
    EXPECT_EQ(g_seen.limits.max_nodes, 12u);
    EXPECT_EQ(g_seen.writer.keep_firmware, 1);
}

TEST_F(DispatchTest, ArchiveCommandsTakeTheRunTokenAndFirmwareFlag) {
    RunnerProbe pack("pack", record);
    CancelToken host = new_cancel_token();
    LineCapture capture;
    ASSERT_TRUE(
        run_arguments({"pack", "a", "b.tq", "--no-recipe", "--omit-firmware", "--level", "9"},
                      capture.sink(), host));
    // The same token, not a new one, must reach the writer, or the host's cancellation would not
    // be seen there.
    EXPECT_EQ(g_seen.writer.cancel, host);
    EXPECT_EQ(g_seen.writer.keep_firmware, 0);
    EXPECT_EQ(g_seen.writer.zstd_level, 9);

    // With a callback and no token the run has a token of its own.
    ASSERT_TRUE(test::run_line(capture, {"pack", "a", "b.tq"}));
    // Checked before the comparison, since two null tokens would be equal as well.
    ASSERT_TRUE(g_seen.thread_token);
    EXPECT_EQ(g_seen.writer.cancel, g_seen.thread_token);
    EXPECT_FALSE(is_cancelled(g_seen.writer.cancel));
    // The firmware choice of the run before must not carry over.
    EXPECT_EQ(g_seen.writer.keep_firmware, 1);
}

TEST_F(DispatchTest, RestorationRecipeRoute) {
    // mkdtemp overwrites the X characters in place, so the pattern must be a writable string; it
    // then holds the real path.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ordwick-dispatch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    std::filesystem::path dir = pattern;
    // An empty file is enough: its presence in the package directory picks the restoration route,
    // and the probe does not read it.
    std::FILE* recipe = std::fopen((dir / ".tqrestore.zst").c_str(), "w");
    ASSERT_NE(recipe, nullptr);
    std::fclose(recipe);
    // One probe for each way the line can go, so the output shows which was taken: restoration
    // prints "ran" at once, while automatic prints "derived" first.
    RunnerProbe restoration(std::string(kPackTreeRestoration), record);
    RunnerProbe automatic(std::string(kPackTreeAutomatic), automatic_import);
    RunnerProbe manifest_form("pack-tree", record);

    LineCapture capture;
    ASSERT_TRUE(test::run_line(capture, {"pack-tree", dir.string(), "out.tq"}));
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"ran pack-tree"});  // no closing line

    LineCapture ignoring;
    ASSERT_TRUE(
        test::run_line(ignoring, {"pack-tree", dir.string(), "out.tq", "--ignore-restore"}));
    auto lines = ignoring.lines();
    // The note, the import's own line, the budgets, the manifest runner and the closing line, in
    // that order.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(lines[0].text.starts_with("Ignoring restoration recipe by explicit request;"));
    EXPECT_EQ(lines[1].text, "derived");
    EXPECT_EQ(lines[2].kind, 1);
    EXPECT_TRUE(lines[2].text.starts_with("BUDGETS "));
    EXPECT_EQ(lines[3].text, "ran pack-tree");
    EXPECT_TRUE(is_elapsed(lines[4].text));
    std::filesystem::remove_all(dir);
}

TEST_F(DispatchTest, AutomaticImportContinuesAsTheManifestForm) {
    RunnerProbe automatic(std::string(kPackTreeAutomatic), automatic_import);
    RunnerProbe manifest_form("pack-tree", record);
    LineCapture capture;
    // --no-trail and --platform are refused on a typed manifest form, so they must be judged
    // against the line as typed, not as the import rewrites it.
    ASSERT_TRUE(test::run_line(
        capture, {"pack-tree", "pkg", "out.tq", "--no-trail", "--platform", "switch2"}));
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], (test::CapturedLine{1, "derived"}));
    // 200,000 + 4096 entries; 300 MiB / 4 × 5 + 16 MiB = 391 MiB; 2 × 391 + 512 MiB.
    EXPECT_EQ(lines[1], (test::CapturedLine{
                            1, "BUDGETS max_nodes=204096 inventory_mib=391 memory_mib=1294"}));
    EXPECT_EQ(lines[2].text, "ran pack-tree");
    EXPECT_TRUE(is_elapsed(lines[3].text));
    EXPECT_EQ(g_seen.positional, (std::vector<std::string>{"pack-tree", "pkg", "derived.tqimport",
                                                           "out.tq", "out.tqreceipt"}));
    // The printed budgets must be the ones the manifest runner works with: max_nodes in limits,
    // and memory in writer as bytes.
    EXPECT_EQ(g_seen.limits.max_nodes, 204'096u);
    EXPECT_EQ(g_seen.writer.memory_limit, 1294 * kMiB);

    // The manifest form's own rule comes after the budgets line.
    LineCapture dlc;
    EXPECT_EQ(test::failure_text(test::run_line(dlc, {"pack-tree", "pkg", "out.tq", "--dlc", "k"})),
              "--dlc requires --latest");
    // "derived" and the budgets; the manifest runner's line is absent because the rule fails
    // first.
    ASSERT_EQ(dlc.lines().size(), 2u);
    EXPECT_TRUE(dlc.lines()[1].text.starts_with("BUDGETS "));
}

}  // namespace
}  // namespace ordwick
