// The run context: thread slots restored after every run, the run's own token,
// emit_line to the sink or the standard streams, and display_text.
#include "cli/run_context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cli/line_capture.h"
#include "cli/run_options.h"

namespace ordwick {
namespace {

using test::LineCapture;
using test::RunnerProbe;

// Checks what a run sees in the thread's context slots, that the slots are put back afterwards,
// and how emitted text leaves the program. RunnerProbe puts take_tokens or throw_inside in place
// of a real command, so they execute inside run_arguments. The first stores the tokens it sees in
// g_tokens for the test to compare once the run has returned. The output tests call emit_line with
// a captured sink or with none, and in the second case capture_stream redirects the descriptors.
struct Tokens {
    CancelToken slot;
    CancelToken first;
    CancelToken second;
};
// Global because a runner receives just the CommandCall. Each run of take_tokens overwrites all
// three tokens, so they must be checked before the next run.
Tokens g_tokens;

RunStatus take_tokens(CommandCall& call) {
    g_tokens.slot = current_cancel_token();
    // Asking twice tells a token shared by the whole run from one made afresh per call.
    g_tokens.first = run_cancel_token(call.options);
    g_tokens.second = run_cancel_token(call.options);
    return {};
}

RunStatus throw_inside(CommandCall&) {
    // An exception leaves without a status, so the slots must be restored while the stack unwinds.
    throw std::runtime_error("broken");
}

TEST(RunContext, RunWithCallbackAndNoTokenHasItsOwnToken) {
    RunnerProbe probe("info", take_tokens);
    LineCapture capture;
    ASSERT_TRUE(test::run_line(capture, {"info", "a.tq"}));
    // run_line passes a null token, yet the slot is filled: a run with a callback gets a token of
    // its own.
    ASSERT_TRUE(g_tokens.slot);
    EXPECT_EQ(g_tokens.first, g_tokens.slot);
    EXPECT_EQ(g_tokens.second, g_tokens.slot);
    EXPECT_FALSE(is_cancelled(g_tokens.slot));

    CancelToken host = new_cancel_token();
    ASSERT_TRUE(run_arguments({"info", "a.tq"}, capture.sink(), host));
    EXPECT_EQ(g_tokens.first, host);

    // Without callback and token each call makes a fresh token.
    ASSERT_TRUE(run_arguments({"info", "a.tq"}, nullptr, nullptr));
    EXPECT_FALSE(g_tokens.slot);
    // Both must exist, since a null token and a set one would also compare as different.
    ASSERT_TRUE(g_tokens.first && g_tokens.second);
    EXPECT_NE(g_tokens.first, g_tokens.second);
}

TEST(RunContext, SlotsAreRestoredAfterEveryRun) {
    LineCapture outer;
    CancelToken outer_token = new_cancel_token();
    DisplayFallback fallback;
    fallback.fallback_title = "outer";
    RunContextGuard guard(outer.sink(), outer_token, fallback);
    // Read back from the slot because each call of sink() builds a new shared object, which would
    // not compare equal.
    SharedProgressSink outer_sink = current_progress_sink();

    RunnerProbe probe("contents", throw_inside);
    LineCapture inner;
    // Called after a success, a failed status and an exception. The ASSERT leaves just this
    // lambda, in time to keep the next line from using an empty fallback.
    auto check = [&] {
        EXPECT_EQ(current_progress_sink(), outer_sink);
        EXPECT_EQ(current_cancel_token(), outer_token);
        ASSERT_TRUE(current_display_fallback());
        EXPECT_EQ(current_display_fallback()->fallback_title, "outer");
    };
    ASSERT_TRUE(run_arguments({"--version"}, inner.sink(), nullptr));
    check();
    ASSERT_FALSE(run_arguments({"bogus"}, nullptr, new_cancel_token()));
    check();
    EXPECT_THROW((void)run_arguments({"contents", "a.tq"}, inner.sink(), nullptr),
                 std::runtime_error);
    check();
    EXPECT_EQ(inner.texts(), std::vector<std::string>{"tessel 1.0.4"});
    // No inner run wrote to the outer sink, not even the failing one that was started without a
    // sink.
    EXPECT_TRUE(outer.lines().empty());
}

TEST(RunContext, SinkTurnsZeroBytesIntoBlanks) {
    LineCapture capture;
    RunContextGuard guard(capture.sink(), nullptr, std::nullopt);
    // The explicit length 4 keeps both zero bytes in the string. The sink receives a plain C
    // string, which would otherwise end after "a".
    emit_line(OutputStream::Stderr, std::string("a\0b\0", 4));
    emit_line(OutputStream::Stdout, "two\nlines");
    EXPECT_EQ(capture.lines(), (std::vector<test::CapturedLine>{{1, "a b "}, {0, "two\nlines"}}));
}

// An invalid byte and a lead byte without its continuation each become U+FFFD, the bytes ef bf bd.
// Valid UTF-8 passes unchanged.
TEST(RunContext, LinesLeaveAsUtf8) {
    LineCapture capture;
    RunContextGuard guard(capture.sink(), nullptr, std::nullopt);
    emit_line(OutputStream::Stdout, "@SOURCE\tgame\xff.nsp");
    emit_line(OutputStream::Stderr, "caf\xc3");
    emit_line(OutputStream::Stdout, "caf\xc3\xa9");
    EXPECT_EQ(
        capture.lines(),
        (std::vector<test::CapturedLine>{
            {0, "@SOURCE\tgame\xef\xbf\xbd.nsp"}, {1, "caf\xef\xbf\xbd"}, {0, "caf\xc3\xa9"}}));
}

// Sends standard output or standard error to a file while `body` runs.
std::string capture_stream(int fd, const std::function<void()>& body) {
    // Flushes text buffered earlier to its old destination, so it does not end up in the file.
    std::fflush(nullptr);
    char path[] = "/tmp/ordwick-stream-XXXXXX";
    int file = ::mkstemp(path);
    int saved = ::dup(fd);
    ::dup2(file, fd);
    body();
    // Must come before the descriptor is put back, or text still buffered would go to the real
    // stream.
    std::fflush(nullptr);
    ::dup2(saved, fd);
    ::close(saved);
    ::close(file);
    // Opened anew by path because the redirected descriptor shares its offset with `file`, which
    // now stands at the end. The name must exist until this open.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    ::unlink(path);
    return text.str();
}

TEST(RunContext, WithoutSinkLinesGoToTheStandardStreams) {
    std::string err;
    // Standard error is captured inside the capture of standard output. The inner flushes cover
    // both streams, but descriptor 1 still leads to the outer file then.
    std::string out = capture_stream(1, [&] {
        err = capture_stream(2, [] {
            emit_line(OutputStream::Stdout, "result");
            emit_line(OutputStream::Stderr, "note");
            emit_line(OutputStream::Stdout, "@PROGRESS\t5");
        });
    });
    EXPECT_EQ(out, "result\n@PROGRESS\t5\n");
    EXPECT_EQ(err, "note\n");
}

TEST(RunContext, DisplayText) {
    // Control characters become blanks and white space is trimmed at both ends, so the first case
    // goes from two blanks, a, tab, b, newline to "a b". The literal with 7f is split because a
    // following B would be read as part of the hex escape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  a\tb\n", "a b"},
        {"", ""},
        {" \t\r\n ", ""},
        {"\xc2\xa0Title\xe3\x80\x80", "Title"},  // no-break space and ideographic space trimmed
        {"x\xc2\x85y", "x y"},                   // U+0085 is a control character
        {"A\x7f"
         "B",
         "A B"},
        {"caf\xc3\xa9 \xe2\x80\x83", "caf\xc3\xa9"},   // em space trimmed, accented letter kept
        {"in\xe2\x80\x8bside", "in\xe2\x80\x8bside"},  // zero-width space is not white space
        {"a\xff", "a\xff"},                            // a stray byte stays
    };
    for (const auto& [input, want] : cases)
        EXPECT_EQ(display_text(input), want) << input;
}

}  // namespace
}  // namespace ordwick
