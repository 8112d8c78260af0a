// Test helpers of the command layer: a progress sink that collects lines, a run
// of a command line through it, and runner probes that are put back afterwards.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/command_registry.h"
#include "cli/run_context.h"

namespace ordwick::test {

struct CapturedLine {
    uint8_t kind;
    std::string text;
    bool operator==(const CapturedLine&) const = default;
};

class LineCapture {
  public:
    SharedProgressSink sink() {
        return std::make_shared<ProgressSink>(&LineCapture::collect, this);
    }

    std::vector<CapturedLine> lines() {
        std::lock_guard guard(lock_);
        return lines_;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (auto& line : lines())
            out.push_back(line.text);
        return out;
    }
    // Waits until a line with `text` has arrived.
    void wait_for(const std::string& text) {
        std::unique_lock lock(lock_);
        arrived_.wait(lock, [&] {
            for (auto& line : lines_) {
                if (line.text == text)
                    return true;
            }
            return false;
        });
    }

  private:
    static void collect(void* user_data, uint8_t kind, const char* text) {
        auto* self = static_cast<LineCapture*>(user_data);
        {
            std::lock_guard guard(self->lock_);
            self->lines_.push_back({kind, text});
        }
        self->arrived_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<CapturedLine> lines_;
};

// Runs a command line with a collecting sink and no token.
inline RunStatus run_line(LineCapture& capture, std::vector<std::string> arguments) {
    return run_arguments(std::move(arguments), capture.sink(), nullptr);
}

// The failure text of a run, or "" on success.
inline std::string failure_text(const RunStatus& status) {
    return status ? std::string() : status.error().display();
}

// Stands a runner in for a command for the length of a test.
class RunnerProbe {
  public:
    RunnerProbe(std::string name, CommandRunner runner) : override_(std::move(name), runner) {}

  private:
    RunnerOverride override_;
};

// The same for a runner that is handed only the command line.
class InputRunnerProbe {
  public:
    InputRunnerProbe(std::string name, InputRunner runner) : override_(std::move(name), runner) {}

  private:
    RunnerOverride override_;
};

}  // namespace ordwick::test
