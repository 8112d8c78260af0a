// The "--frontend" progress reporter ("@TOTAL" and "@PROGRESS" lines every 500 ms
// from the run's counters or from the size of the file being produced) and the
// standard-input watcher through which closing standard input cancels a run.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "base/options.h"
#include "platform/thread.h"

namespace ordwick {

// Counter mode: reports the run's ProgressCounters.
struct CounterProgress {
    ProgressCounters counters;
};
// Directory mode: reports how far the watched file (or one of this process's
// temporary files beside it) has grown, plus a base count.
struct DirectoryProgress {
    std::string watched_path;
    uint64_t base = 0;
    // Count every temporary of this process in the folder, not only the
    // largest: for outputs that are written side by side.
    bool sum_temporaries = false;
};
using ProgressSource = std::variant<CounterProgress, DirectoryProgress>;

// The stop request shared with the reporter thread.
struct ReporterStop {
    CancelFlag flag;
    std::mutex lock;
    std::condition_variable wake;
};

// A running reporter (or an idle one when reporting is off); stopping or
// dropping it prints one last report and joins the thread.
class ProgressReporter {
  public:
    ProgressReporter() = default;
    ProgressReporter(std::shared_ptr<ReporterStop> stop, Thread thread)
        : stop_(std::move(stop)), thread_(std::move(thread)) {}
    ProgressReporter(ProgressReporter&&) = default;
    ProgressReporter& operator=(ProgressReporter&& other) noexcept;
    ~ProgressReporter() { stop(); }

    void stop();
    bool running() const { return thread_.joinable(); }

  private:
    std::shared_ptr<ReporterStop> stop_;
    Thread thread_;
};

// Starts a reporter thread when `enabled` (the "--frontend" flag); its lines go
// through the calling thread's progress sink. Never fails the command: a thread
// that cannot be started means no reports.
ProgressReporter start_progress_reporter(bool enabled, ProgressSource source);
ProgressReporter start_counter_progress(bool enabled, const ProgressCounters& counters);
ProgressReporter start_directory_progress(bool enabled, std::string watched_path, uint64_t base);
ProgressReporter start_directory_progress_zero(bool enabled, std::string watched_path);
// Directory mode over the folder of `watched_path`, summing the temporaries
// that this process writes there side by side.
ProgressReporter start_side_by_side_progress(bool enabled, std::string watched_path);

// Starts the detached watcher that reads standard input to its end and then
// sets `token`.
void start_stdin_watcher(CancelToken token);

}  // namespace ordwick
