// The per-thread run context (progress sink, cancel token, display fallback),
// the run entry that installs it, and emit_line, through which every output
// line of every command goes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/options.h"
#include "cli/run_status.h"

namespace ordwick {

struct RunOptions;

// The stream kind of an output line.
enum class OutputStream : uint8_t {
    Stdout = 0,  // results, "@" lines, "PASS" lines, the usage text of "help"
    Stderr = 1,  // explanations, warnings and notes
};

// The host's progress callback and user data behind one lock, shared by every
// thread of a run.
class ProgressSink {
  public:
    using Callback = void (*)(void* user_data, uint8_t kind, const char* text);

    ProgressSink(Callback callback, void* user_data) : callback_(callback), user_data_(user_data) {}
    // Hands the host a zero-terminated copy of `text` with every zero byte turned
    // into a blank; the lock keeps the callback from being entered twice at once.
    void emit(uint8_t kind, std::string_view text);

  private:
    Callback callback_;
    void* user_data_;
    std::mutex lock_;
};
using SharedProgressSink = std::shared_ptr<ProgressSink>;

// Installs the three slots of the calling thread and puts the previous values
// back (sink, token, fallback) when it goes out of scope, also while unwinding.
class RunContextGuard {
  public:
    RunContextGuard(SharedProgressSink sink, CancelToken token,
                    std::optional<DisplayFallback> fallback);
    ~RunContextGuard();
    RunContextGuard(const RunContextGuard&) = delete;
    RunContextGuard& operator=(const RunContextGuard&) = delete;

  private:
    SharedProgressSink previous_sink_;
    CancelToken previous_token_;
    std::optional<DisplayFallback> previous_fallback_;
};

// The run entry of the C interface: a run without a display fallback of its own.
RunStatus run_arguments(std::vector<std::string> arguments, SharedProgressSink sink,
                        CancelToken token);
// Chooses the run's token (the given one; a new one when only a sink is given;
// none without either), installs the context and runs the command line.
RunStatus run_with_context(std::vector<std::string> arguments, SharedProgressSink sink,
                           CancelToken token, std::optional<DisplayFallback> fallback);

// The token a command obeys: the thread's token, or else a new one, watched by
// the standard-input watcher when the options carry "--frontend".
CancelToken run_cancel_token(const RunOptions& options);

// Copies of the calling thread's slots (empty outside a run).
SharedProgressSink current_progress_sink();
CancelToken current_cancel_token();
std::optional<DisplayFallback> current_display_fallback();

// Sends one line to the thread's progress sink, or else to standard output
// (Stdout) or standard error (Stderr) followed by a line feed. Never fails.
void emit_line(OutputStream kind, std::string_view text);

// emit_line through a given sink (none: the standard streams), for threads
// that do not carry the run's slots.
void emit_line_through(const SharedProgressSink& sink, OutputStream kind, std::string_view text);

// The archive views of a run of `command` (see reader/archive_views.h): the
// reading commands pin one generation per archive, and every command says its
// warnings on opening an archive on Stderr through the calling thread's sink.
std::shared_ptr<ArchiveViews> run_archive_views(std::string_view command);

// One "@" line on standard output: the tag and its fields, separated by tabs.
void emit_tagged(std::string_view tag, std::initializer_list<std::string_view> fields);

// A number of seconds with `decimals` digits after the point, as "PASS" lines print it.
std::string seconds_text(double seconds, int decimals);

// Outside text made safe for an output field: control characters (U+0000 to
// U+001F, U+007F to U+009F) become blanks and white space is trimmed at both ends.
std::string display_text(std::string_view text);

}  // namespace ordwick
