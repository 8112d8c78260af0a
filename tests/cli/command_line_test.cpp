// The command-line grammar: one table of command lines with their exact
// failures, and the options that parsing fills in.
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include "cli/line_capture.h"

namespace ordwick {
namespace {

using test::LineCapture;

// Runs command lines through parsing, option rules and dispatch, with probes in place of the real
// runners. The main table pairs each line with the one failure it must give; a line that passes
// the checks also ends in a failure, because the probe runner returns "reached" and the command
// word. kUsage marks rows that expect the whole usage text, and expected swaps it in. Later tests
// cover absent runners, version and help output, the order of notes and errors, and the options
// that parse_command_line fills in.
const std::string kUsage = "<usage>";

struct Case {
    std::vector<std::string> arguments;
    std::string failure;  // kUsage for the usage text
};

std::string expected(const Case& c) {
    return c.failure == kUsage ? usage_text() : c.failure;
}

// Fails on purpose, so that a line that reaches its runner can be compared in the same column as a
// rejected one. The failure also keeps the closing elapsed line away, so the capture stays empty.
RunStatus reached(CommandCall& call) {
    return fail_text("reached " + call.positional[0]);
}

RunStatus reached_input(const CommandInput& input) {
    return fail_text("reached " + input.positional[0]);
}

// Stands in for every runner, so that the table shows where dispatch leads.
struct AllRunnersReached {
    std::vector<std::unique_ptr<test::RunnerProbe>> probes;
    std::vector<std::unique_ptr<test::InputRunnerProbe>> input_probes;
    AllRunnersReached() {
        for (const char* name :
             {"pack", "recipe", "rebuild", "check-recipe", "scan", "contents", "extract-exefs",
              "extract", "extract-ncas", "restore", "add", "remove", "compact", "set-metadata",
              "add-tree", "pack-tree", "inspect-tree", "info", "verify"}) {
            probes.push_back(std::make_unique<test::RunnerProbe>(name, reached));
        }
        for (const char* name : {"pack-qel", "check-qel"})
            input_probes.push_back(std::make_unique<test::InputRunnerProbe>(name, reached_input));
        // The two-path form of pack-tree has runners under keys of their own, apart from the plain
        // pack-tree entry used by the four-path form. positional[0] is still the typed word, so
        // each of the three reports "reached pack-tree".
        probes.push_back(
            std::make_unique<test::RunnerProbe>(std::string(kPackTreeAutomatic), reached));
        probes.push_back(
            std::make_unique<test::RunnerProbe>(std::string(kPackTreeRestoration), reached));
    }
};

TEST(CommandLine, FailuresOfCommandLines) {
    AllRunnersReached runners;
    // Given when a value exceeds the option's type, for example 256 for --workers (limit 255),
    // 65536 for --min-gain-bp (limit 65535) or 2^64 for --max-nodes. A MiB value must also fit
    // once turned into bytes: 17592186044416 is 2^44, and 2^44 * 2^20 = 2^64 gives "budget
    // overflow", while one less passes.
    const std::string too_large = "number too large to fit in target type";
    // Covers a lone sign, a trailing letter and a minus sign on an unsigned option. --level is
    // signed and so has a lower limit with its own message, and an empty value has a separate
    // text.
    const std::string invalid_digit = "invalid digit found in string";
    // The rows fix which check speaks first. An unknown option takes the next word as its value,
    // so at the end of the line it lacks a value and otherwise gives the usage text. Option rules
    // come before the check for a command word: --omit-firmware with --no-recipe and no command
    // reports the option rule. Resource limits are checked even for help, and a missing
    // --fallback-icon file fails before the runner is reached. A chunk of 4194304 KiB fits its
    // type but is 2^32 bytes, which is refused.
    const std::vector<Case> cases = {
        {{}, kUsage},
        {{"--version", "x"}, kUsage},
        {{"-V", "x"}, kUsage},
        {{"x", "--version"}, "missing option value"},
        {{"info", "a.tq", "--bogus"}, "missing option value"},
        {{"info", "a.tq", "--bogus", "v"}, kUsage},
        {{"frobnicate"}, kUsage},
        {{"a", "--help"}, kUsage},
        {{"info", "a", "--workers", "256"}, too_large},
        {{"info", "a", "--workers", "-1"}, invalid_digit},
        {{"info", "a", "--level", "-2147483649"}, "number too small to fit in target type"},
        {{"info", "a", "--level", "2147483648"}, too_large},
        {{"info", "a", "--level", "-"}, invalid_digit},
        {{"info", "a", "--min-gain-bp", "+"}, invalid_digit},
        {{"info", "a", "--min-gain-bp", "65536"}, too_large},
        {{"info", "a", "--max-nodes", ""}, "cannot parse integer from empty string"},
        {{"info", "a", "--max-nodes", "18446744073709551616"}, too_large},
        {{"info", "a", "--update-version", "1x"}, invalid_digit},
        {{"info", "a", "--compressed-chunk-kib", "4294967296"}, too_large},
        {{"info", "a", "--memory-mib", "17592186044416"}, "budget overflow"},
        {{"info", "a", "--temp-mib", "+17592186044416"}, "budget overflow"},
        {{"info", "a", "--inventory-mib", "99999999999999999999"}, too_large},
        {{"extract", "a", "b", "--require-restore", "--no-restore"},
         "--require-restore applies to extract and cannot be combined with --no-restore"},
        {{"info", "a", "--require-restore"},
         "--require-restore applies to extract and cannot be combined with --no-restore"},
        {{"info", "a", "--ignore-restore"}, "--ignore-restore applies to pack-tree only"},
        {{"info", "a", "--no-restore", "--skip-dlc"}, "--no-restore applies to extract only"},
        {{"pack-tree", "p", "m", "o", "r", "--tree-root", "x"},
         "--tree-root applies to automatic pack-tree only"},
        {{"info", "a", "--omit-firmware"}, "--omit-firmware applies to native pack/add only"},
        {{"--omit-firmware", "--no-recipe"}, "--omit-firmware applies to native pack/add only"},
        {{"pack", "a", "b.tq", "--omit-firmware"},
         "--omit-firmware requires --no-recipe to skip exact source reconstruction"},
        {{"pack", "a", "b.tq", "--omit-firmware", "--no-recipe", "--recipe"},
         "--omit-firmware requires --no-recipe to skip exact source reconstruction"},
        {{"pack-qel", "a", "b", "--latest"}, kUsage},
        {{"pack-qel", "a", "b", "--dlc", "k"}, kUsage},
        {{"pack-qel", "a"}, kUsage},
        {{"check-qel", "a", "b", "c"}, kUsage},
        {{"contents", "a", "b"}, kUsage},
        {{"scan"}, kUsage},
        {{"set-metadata", "a", "0100000000010000"}, kUsage},
        {{"extract-exefs", "a", "b"}, kUsage},
        {{"compact", "a", "b"}, kUsage},
        {{"remove", "a", "b", "--platform", "switch1"}, kUsage},
        {{"scan", "a", "--latest"}, kUsage},
        {{"scan", "a", "--skip-dlc"}, kUsage},
        {{"compact", "a", "--no-recipe"}, "--recipe and --no-recipe apply to pack and add only"},
        {{"info", "a", "--recipe"}, "--recipe and --no-recipe apply to pack and add only"},
        {{"info", "a", "--skip-dlc"}, "--skip-dlc applies to pack-qel only"},
        {{"info", "a", "--no-trail"},
         "--no-trail applies to pack-qel, automatic pack-tree and add-tree"},
        {{"info", "a", "--platform", "switch1"},
         "--platform applies to pack-qel and automatic pack-tree only"},
        {{"pack-tree", "p", "m", "o", "r", "--dlc", "k", "--max-nodes", "10", "--inventory-mib",
          "8", "--memory-mib", "600"},
         "--dlc requires --latest"},
        {{"pack-tree", "p", "m", "o"}, kUsage},
        {{"info"}, kUsage},
        {{"info", "a", "b"}, kUsage},
        {{"verify", "a", "b"}, kUsage},
        {{"inspect-tree", "a"}, kUsage},
        {{"inspect-tree", "a", "b", "c", "d"}, kUsage},
        {{"help", "--max-nodes", "0"}, "unsupported import resource limits"},
        {{"help", "--inventory-mib", "2048"}, "unsupported import resource limits"},
        {{"info", "a", "--compressed-chunk-kib", "4194304"}, "--compressed-chunk-kib is too large"},
        {{"contents", "a", "--compressed-chunk-kib", "4194304"},
         "--compressed-chunk-kib is too large"},
        {{"info", "a", "--fallback-icon", "/nonexistent/icon.png"},
         "No such file or directory (os error 2)"},
        // The runner is reached only after every grammar check.
        {{"info", "a", "--memory-mib", "17592186044415"}, "reached info"},
        {{"pack", "a", "b.tq", "--omit-firmware", "--no-recipe"}, "reached pack"},
        {{"check-qel", "a", "b", "--skip-dlc"}, "reached check-qel"},
        {{"pack-qel", "a", "b", "--platform", "switch1"}, "reached pack-qel"},
        {{"verify", "a"}, "reached verify"},
        {{"inspect-tree", "a", "none"}, "reached inspect-tree"},
        {{"add-tree", "a", "b"}, "reached add-tree"},
        {{"pack-tree", "p", "o"}, "reached pack-tree"},
        {{"pack-tree", "p", "m", "o", "r", "--max-nodes", "10", "--inventory-mib", "8",
          "--memory-mib", "600"},
         "reached pack-tree"},
        {{"set-metadata", "a", "0100000000010000", "title=x"}, "reached set-metadata"},
        {{"extract", "a", "b", "--require-restore"}, "reached extract"},
    };
    for (const Case& c : cases) {
        LineCapture capture;
        // Brackets make empty arguments visible in a failure message.
        std::string args;
        for (const auto& a : c.arguments)
            args += " [" + a + "]";
        EXPECT_EQ(test::failure_text(test::run_line(capture, c.arguments)), expected(c)) << args;
        // Holds for the "reached" rows too, since the probe runners print nothing.
        EXPECT_TRUE(capture.lines().empty()) << args;
    }
}

TEST(CommandLine, MissingRunnerIsNamed) {
    // A null runner stands for a command without one.
    test::RunnerProbe info("info", nullptr);
    test::RunnerProbe pack("pack", nullptr);
    // "pack-tree p o.tq" takes the automatic key, yet the message must name the word that was
    // typed.
    test::RunnerProbe automatic(std::string(kPackTreeAutomatic), nullptr);
    LineCapture capture;
    EXPECT_EQ(test::failure_text(test::run_line(capture, {"info", "a.tq"})),
              "command not available in this build: info");
    EXPECT_EQ(test::failure_text(test::run_line(capture, {"pack", "a", "b.tq"})),
              "command not available in this build: pack");
    EXPECT_EQ(test::failure_text(test::run_line(capture, {"pack-tree", "p", "o.tq"})),
              "command not available in this build: pack-tree");
    EXPECT_TRUE(capture.lines().empty());
}

TEST(CommandLine, VersionAndHelp) {
    // The first element spells out its type so that the list type can be deduced; the other can
    // then be bare braces.
    for (std::vector<std::string> arguments : {std::vector<std::string>{"--version"}, {"-V"}}) {
        LineCapture capture;
        ASSERT_TRUE(test::run_line(capture, arguments));
        // The version is printed alone, with no elapsed line after it.
        EXPECT_EQ(capture.lines(), (std::vector<test::CapturedLine>{{0, "tessel 1.0.4"}}));
    }
    // Help accepts extra words and may follow options, but must be the first word that is not an
    // option: the table above rejects "a --help".
    for (std::vector<std::string> arguments : {std::vector<std::string>{"help"},
                                               {"help", "x", "y"},
                                               {"--help"},
                                               {"--frontend", "--help", "x"}}) {
        LineCapture capture;
        ASSERT_TRUE(test::run_line(capture, arguments));
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], (test::CapturedLine{0, usage_text()}));
        EXPECT_EQ(lines[1].kind, 0);
        EXPECT_TRUE(lines[1].text.starts_with("elapsed_s=")) << lines[1].text;
        // The dot and six decimals make 7 characters, as in "elapsed_s=0.001234": length 18, dot
        // at index 11.
        EXPECT_EQ(lines[1].text.size() - lines[1].text.find('.'), 7u) << lines[1].text;
    }
}

TEST(CommandLine, UsageTextHasTwentyNineLines) {
    const std::string& text = usage_text();
    // 29 lines joined by 28 newlines; the text has no newline at its end.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 28);
    EXPECT_TRUE(
        text.starts_with("tessel inspect-tree TREE 2048|3072|none\ntessel inspect-tree PACKAGE"));
    EXPECT_TRUE(text.ends_with("pack-tree and source verify size the inventory from the tree."));
}

TEST(CommandLine, IgnoreRestoreNoteComesBeforeLaterFailures) {
    LineCapture capture;
    // Four paths make this the manifest form, where --ignore-restore is allowed and --no-trail is
    // not. The note goes out once its own rule has passed, so it is seen even though the line
    // fails afterwards.
    auto status = test::run_line(
        capture, {"pack-tree", "p", "m", "o", "r", "--ignore-restore", "--no-trail"});
    EXPECT_EQ(test::failure_text(status),
              "--no-trail applies to pack-qel, automatic pack-tree and add-tree");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    // 1 is the standard error stream, so the note stays out of the regular output.
    EXPECT_EQ(lines[0].kind, 1);
    EXPECT_EQ(lines[0].text,
              "Ignoring restoration recipe by explicit request; normal tree import cannot preserve "
              "exact original "
              "TQ/package bytes or metadata available only in that recipe.");
}

TEST(CommandLine, ParsedOptions) {
    // Options and plain words are mixed on purpose: options may stand between the words, which
    // keep their order. A valued option takes the next word whatever it looks like, so --platform
    // consumes --frontend. After the command word, -V and --help are ordinary words.
    auto parsed = parse_command_line({"pack",
                                      "--memory-mib",
                                      "3",
                                      "a",
                                      "--temp-mib",
                                      "+4",
                                      "--max-nodes",
                                      "5",
                                      "--inventory-mib",
                                      "6",
                                      "--level",
                                      "-7",
                                      "--workers",
                                      "8",
                                      "--min-gain-bp",
                                      "9",
                                      "--compressed-chunk-kib",
                                      "128",
                                      "--update-version",
                                      "10",
                                      "--fallback-title",
                                      "T",
                                      "--fallback-icon",
                                      "i.png",
                                      "--platform",
                                      "--frontend",
                                      "--dlc",
                                      "b",
                                      "--dlc",
                                      "a",
                                      "--dlc",
                                      "b",
                                      "--tree-root",
                                      "r",
                                      "-V",
                                      "--help",
                                      "b.tq"});
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->positional, (std::vector<std::string>{"pack", "a", "-V", "--help", "b.tq"}));
    // Starting from the defaults also checks what must not change, such as the frontend flag,
    // whose word went to --platform.
    RunOptions want;
    // The MiB options are stored in bytes, despite the names of the fields.
    want.memory_mib = 3 * kMiB;
    want.temp_mib = 4 * kMiB;
    want.max_nodes = 5;
    want.inventory_mib = 6 * kMiB;
    want.level = -7;
    want.workers = 8;
    want.min_gain_bp = 9;
    want.compressed_chunk_kib = 128;
    want.update_version = 10;
    want.fallback_title = "T";
    want.fallback_icon = "i.png";
    want.platform = "--frontend";
    // Given as b, a, b: the duplicate is dropped and the result is in order.
    want.dlc = {"a", "b"};
    want.tree_root = {"r"};
    EXPECT_EQ(parsed->options, want);

    // Parsing alone accepts options that exclude each other, such as --require-restore with
    // --no-restore, and a line with no command; those rules are applied when the line is run.
    auto flags = parse_command_line({"--latest", "--paranoid", "--no-compress", "--frontend",
                                     "--omit-firmware", "--require-restore", "--ignore-restore",
                                     "--no-restore", "--no-trail", "--no-recipe", "--skip-dlc",
                                     "--level", "+13", "--level", "2"});
    ASSERT_TRUE(flags);
    EXPECT_TRUE(flags->positional.empty());
    const RunOptions& o = flags->options;
    EXPECT_TRUE(o.latest && o.paranoid && o.no_compress && o.frontend && o.omit_firmware &&
                o.require_restore && o.ignore_restore && o.no_restore && o.no_trail && o.skip_dlc);
    // --recipe and --no-recipe share this one field, so it is checked apart from the flags, and
    // the later of the two wins.
    EXPECT_EQ(o.recipe, RecipeChoice::Off);
    EXPECT_EQ(o.level, 2);  // a repeated valued option replaces the earlier value

    EXPECT_EQ(parse_command_line({"--recipe", "--no-recipe"})->options.recipe, RecipeChoice::Off);
    EXPECT_EQ(parse_command_line({"--no-recipe", "--recipe"})->options.recipe, RecipeChoice::On);
    EXPECT_EQ(parse_command_line({"x"})->options, RunOptions{});
    EXPECT_EQ(parse_command_line({"--level", "-2147483648"})->options.level, INT32_MIN);
    EXPECT_EQ(parse_command_line({"--workers", "255"})->options.workers, 255);
    // (2^44 - 1) * 2^20 = 2^64 - 2^20, the largest whole number of MiB that fits in 64 bits.
    EXPECT_EQ(parse_command_line({"--memory-mib", "17592186044415"})->options.memory_mib,
              UINT64_MAX - kMiB + 1);
}

}  // namespace
}  // namespace ordwick
