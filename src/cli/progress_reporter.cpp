// The progress reporter thread and the standard-input watcher.
#include "cli/progress_reporter.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "cli/run_context.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace ordwick {

namespace {

// Prints progress from a background thread until it is told to stop, taking each value from shared
// counters or from file sizes on disk. The starting functions pick the source and capture the
// caller's sink; the loop then reports, sleeps and checks a stop flag it shares with the
// ProgressReporter that owns the thread. Stopping wakes the loop early and waits for one final
// report. The standard-input watcher is separate: its thread is detached and touches only the
// cancel token.
constexpr auto kReportInterval = std::chrono::milliseconds(500);

// A file that cannot be examined, such as one not created yet, counts as empty.
uint64_t size_or_zero(const std::string& path) {
    auto info = path_info(path);
    return info ? info->size : 0;
}

// Built on the reporter thread; the starting size is fixed then, while value() reads the folder
// afresh on each call.
class DirectoryWatch {
  public:
    explicit DirectoryWatch(const DirectoryProgress& source)
        : path_(source.watched_path), base_(source.base), sum_(source.sum_temporaries) {
        folder_ = parent_path(path_);
        if (folder_.empty())
            folder_ = ".";
        start_size_ = size_or_zero(path_);
        // The dashes keep process IDs apart: "-42-" does not match a name that holds "-4242-".
        pattern_ = "-" + std::to_string(current_process_id()) + "-";
    }

    uint64_t value() const {
        uint64_t size = size_or_zero(path_);
        // Growth since the start: 100 bytes then and 250 now give 150. A file that shrank gives 0
        // instead of wrapping.
        uint64_t value = size > start_size_ ? size - start_size_ : 0;
        uint64_t sum = 0;
        if (auto names = list_directory(folder_)) {
            for (const std::string& name : *names) {
                if (name.find(pattern_) == std::string::npos || !name.ends_with(".tmp"))
                    continue;
                auto info = path_info(join_path(folder_, name));
                // A temporary can be renamed or removed between the listing and this call; it is
                // then left out.
                if (!info)
                    continue;
                value = std::max(value, info->size);
                sum += info->size;
            }
        }
        // With growth 10, temporaries of 30 and 50 and base 5, the sum mode gives 85 and the other
        // 55. The sum leaves out the watched file's own growth.
        return (sum_ ? sum : value) + base_;
    }

  private:
    std::string path_;
    uint64_t base_;
    bool sum_;
    std::string folder_;
    uint64_t start_size_ = 0;
    std::string pattern_;
};

// The value to report in counter mode: a front end shows it as a fraction of
// the announced totals, so the value never falls behind the fraction already
// shown when the total grows (work announced late, say a verification pass
// after the write), and never moves back; the done count then catches up.
uint64_t monotone_progress(uint64_t done, uint64_t reported, uint64_t previous_total,
                           uint64_t total) {
    uint64_t value = std::max(done, reported);
    // The first total has no earlier fraction to preserve, and this also avoids a division by
    // zero.
    if (previous_total > 0 && total > previous_total) {
        // Rounded up so the fraction cannot drop: 1 of 3 becomes 2 when the total grows to 4, as 1
        // of 4 would be less. The product of two 64-bit values needs 128 bits.
        const unsigned __int128 scaled =
            (static_cast<unsigned __int128>(reported) * total + previous_total - 1) /
            previous_total;
        value = std::max<uint64_t>(
            value, scaled > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(scaled));
    }
    return value;
}

void reporter_loop(ProgressSource source, std::shared_ptr<ReporterStop> stop,
                   SharedProgressSink sink) {
    RunContextGuard context(std::move(sink), nullptr, std::nullopt);
    std::optional<DirectoryWatch> watch;
    if (const auto* directory = std::get_if<DirectoryProgress>(&source))
        watch.emplace(*directory);
    uint64_t announced_total = 0;
    uint64_t reported = 0;
    for (;;) {
        // Read before the value, so the pass that sees the stop request still reports the counts
        // as they stand after it, and only then leaves the loop.
        bool stopping = stop->flag.is_set();
        uint64_t value;
        if (const auto* counter = std::get_if<CounterProgress>(&source)) {
            uint64_t total = counter->counters->total.load(std::memory_order_relaxed);
            const uint64_t previous_total = announced_total;
            // "@TOTAL" carries the increase, not the sum: totals of 100 and then 150 print 100 and
            // 50. A smaller total is ignored.
            if (total > announced_total) {
                emit_line(OutputStream::Stdout,
                          "@TOTAL\t" + std::to_string(total - announced_total));
                announced_total = total;
            }
            value = counter->counters->done.load(std::memory_order_relaxed);
            value = monotone_progress(value, reported, previous_total, announced_total);
            reported = value;
        } else {
            value = watch->value();
        }
        emit_line(OutputStream::Stdout, "@PROGRESS\t" + std::to_string(value));
        flush_stdout();
        if (stopping)
            break;
        // The predicate ends the wait at once if the flag is already set, and a spurious wake does
        // not shorten the interval.
        std::unique_lock lock(stop->lock);
        stop->wake.wait_for(lock, kReportInterval, [&] { return stop->flag.is_set(); });
    }
}

}  // namespace

ProgressReporter& ProgressReporter::operator=(ProgressReporter&& other) noexcept {
    if (this != &other) {
        // The old thread is stopped while its own stop state is still held; after the moves
        // nothing here could reach it.
        stop();
        stop_ = std::move(other.stop_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void ProgressReporter::stop() {
    if (!stop_)
        return;
    {
        // Setting the flag under the lock keeps it from falling between the loop's check and its
        // sleep, where the wake would be lost and stopping could take a whole interval.
        std::lock_guard guard(stop_->lock);
        stop_->flag.set();
    }
    stop_->wake.notify_all();
    thread_.join();
}

ProgressReporter start_progress_reporter(bool enabled, ProgressSource source) {
    auto stop = std::make_shared<ReporterStop>();
    if (!enabled)
        return ProgressReporter(std::move(stop), Thread());
    // The sink is fetched here, on the calling thread, and the shared stop state is copied so that
    // it lives as long as either side needs it.
    auto thread =
        Thread::start("", 0, [source = std::move(source), stop, sink = current_progress_sink()] {
            reporter_loop(source, stop, sink);
        });
    if (!thread)
        return ProgressReporter(std::move(stop), Thread());
    return ProgressReporter(std::move(stop), std::move(*thread));
}

ProgressReporter start_counter_progress(bool enabled, const ProgressCounters& counters) {
    return start_progress_reporter(enabled, CounterProgress{counters});
}

ProgressReporter start_side_by_side_progress(bool enabled, std::string watched_path) {
    return start_progress_reporter(enabled, DirectoryProgress{std::move(watched_path), 0, true});
}

ProgressReporter start_directory_progress(bool enabled, std::string watched_path, uint64_t base) {
    return start_progress_reporter(enabled, DirectoryProgress{std::move(watched_path), base});
}

ProgressReporter start_directory_progress_zero(bool enabled, std::string watched_path) {
    return start_directory_progress(enabled, std::move(watched_path), 0);
}

void start_stdin_watcher(CancelToken token) {
    auto thread = Thread::start("", 0, [token = std::move(token)] {
        std::array<uint8_t, 8192> buffer;
        for (;;) {
            // A read error ends the loop just as end of input does, so both cancel the run; the
            // bytes read are discarded.
            auto n = read_stdin(buffer);
            if (!n || *n == 0)
                break;
        }
        token->set();
    });
    // Nobody joins this thread, since its read may block for the whole run. If it cannot start,
    // the run goes on without this way to cancel.
    if (thread)
        thread->detach();
}

}  // namespace ordwick
