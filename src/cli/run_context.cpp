// Thread slots of the run context, the run entry, output lines and display text.
#include "cli/run_context.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

#include "base/utf8.h"
#include "cli/command_line.h"
#include "cli/progress_reporter.h"
#include "cli/run_options.h"
#include "platform/console.h"
#include "reader/archive_views.h"

namespace ordwick {

namespace {

thread_local SharedProgressSink t_progress_sink;
thread_local CancelToken t_cancel_token;
thread_local std::optional<DisplayFallback> t_display_fallback;

}  // namespace

void ProgressSink::emit(uint8_t kind, std::string_view text) {
    std::string copy(text);
    for (char& c : copy) {
        if (c == '\0')
            c = ' ';
    }
    std::lock_guard guard(lock_);
    callback_(user_data_, kind, copy.c_str());
}

RunContextGuard::RunContextGuard(SharedProgressSink sink, CancelToken token,
                                 std::optional<DisplayFallback> fallback)
    : previous_sink_(std::exchange(t_progress_sink, std::move(sink))),
      previous_token_(std::exchange(t_cancel_token, std::move(token))),
      previous_fallback_(std::exchange(t_display_fallback, std::move(fallback))) {}

RunContextGuard::~RunContextGuard() {
    t_progress_sink = std::move(previous_sink_);
    t_cancel_token = std::move(previous_token_);
    t_display_fallback = std::move(previous_fallback_);
}

RunStatus run_arguments(std::vector<std::string> arguments, SharedProgressSink sink,
                        CancelToken token) {
    return run_with_context(std::move(arguments), std::move(sink), std::move(token), std::nullopt);
}

RunStatus run_with_context(std::vector<std::string> arguments, SharedProgressSink sink,
                           CancelToken token, std::optional<DisplayFallback> fallback) {
    // A run with a callback but no token gets one of its own that nothing sets.
    if (!token && sink)
        token = new_cancel_token();
    RunContextGuard guard(std::move(sink), std::move(token), std::move(fallback));
    return run_command(std::move(arguments));
}

CancelToken run_cancel_token(const RunOptions& options) {
    if (t_cancel_token)
        return t_cancel_token;
    CancelToken token = new_cancel_token();
    if (options.frontend)
        start_stdin_watcher(token);
    return token;
}

SharedProgressSink current_progress_sink() {
    return t_progress_sink;
}
CancelToken current_cancel_token() {
    return t_cancel_token;
}
std::optional<DisplayFallback> current_display_fallback() {
    return t_display_fallback;
}

void emit_line(OutputStream kind, std::string_view text) {
    emit_line_through(t_progress_sink, kind, text);
}

void emit_line_through(const SharedProgressSink& sink, OutputStream kind, std::string_view text) {
    // Every line leaves as UTF-8: a file name that is not is shown with each
    // ill-formed sequence as U+FFFD.
    std::string decoded;
    if (!is_valid_utf8(text)) {
        decoded = lossy_utf8_text(text);
        text = decoded;
    }
    if (sink) {
        sink->emit(static_cast<uint8_t>(kind), text);
    } else if (kind == OutputStream::Stdout) {
        write_stdout_line(text);
    } else {
        write_stderr_line(text);
    }
}

std::shared_ptr<ArchiveViews> run_archive_views(std::string_view command) {
    // The commands that only read the archives they name; each reads one
    // generation of an archive from its start to its end.
    constexpr std::string_view kReading[] = {"info",    "verify",       "contents",
                                             "extract", "extract-ncas", "extract-exefs",
                                             "rebuild", "check-recipe", "check-qel"};
    const bool reading =
        std::find(std::begin(kReading), std::end(kReading), command) != std::end(kReading);
    // Warnings may be said on any thread of the run: they go to the run's sink.
    return std::make_shared<ArchiveViews>(reading, [sink = t_progress_sink](std::string_view text) {
        emit_line_through(sink, OutputStream::Stderr, text);
    });
}

void emit_tagged(std::string_view tag, std::initializer_list<std::string_view> fields) {
    std::string line(tag);
    for (std::string_view field : fields) {
        line += '\t';
        line += field;
    }
    emit_line(OutputStream::Stdout, line);
}

std::string seconds_text(double seconds, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, seconds);
    return text;
}

std::string display_text(std::string_view text) {
    std::string blanked;
    blanked.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        auto [c, length] = decode_utf8_at(text, pos);
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
            blanked.push_back(' ');
        } else {
            blanked.append(text.substr(pos, length));
        }
        pos += length;
    }
    return std::string(trim_white_space(blanked));
}

}  // namespace ordwick
