// A whole command line through the exported ordwick_run: its result code, its
// failure message and every line it printed through the progress callback.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/line_capture.h"
#include "ordwick.h"

namespace ordwick::test {

struct ExportRun {
    int32_t result = -1;
    std::string message;
    std::vector<CapturedLine> lines;

    const CapturedLine* find_prefix(const std::string& prefix) const {
        for (const auto& line : lines)
            if (line.text.starts_with(prefix))
                return &line;
        return nullptr;
    }
    bool has_prefix(const std::string& prefix) const { return find_prefix(prefix) != nullptr; }
    bool has(const std::string& text) const {
        for (const auto& line : lines)
            if (line.text == text)
                return true;
        return false;
    }
    // The texts of every line, and of the standard-output lines, in order.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& line : lines)
            out.push_back(line.text);
        return out;
    }
    std::vector<std::string> stdout_texts() const {
        std::vector<std::string> out;
        for (const auto& line : lines)
            if (line.kind == ORDWICK_STREAM_STDOUT)
                out.push_back(line.text);
        return out;
    }
    // The last standard-output line, or "" when there is none.
    std::string last_stdout() const {
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->kind == ORDWICK_STREAM_STDOUT)
                return it->text;
        return {};
    }
};

inline void collect_export_line(void* user_data, uint8_t kind, const char* text) {
    static_cast<ExportRun*>(user_data)->lines.push_back({kind, text});
}

// Runs `arguments` with the given cancel token (none by default) and a 64 KiB
// failure buffer.
inline ExportRun run_export(const std::vector<std::string>& arguments,
                            const CancelHandle* cancel = nullptr) {
    std::vector<const char*> pointers;
    for (const std::string& argument : arguments)
        pointers.push_back(argument.c_str());
    ExportRun out;
    std::vector<char> buffer(1 << 16);
    out.result = ordwick_run(pointers.data(), pointers.size(), collect_export_line, &out, cancel,
                             buffer.data(), buffer.size());
    out.message = buffer.data();
    return out;
}

// Runs `arguments` with a cancel token that is set from the progress callback
// as soon as a line beginning with `prefix` is printed: a cancellation at a
// known step of the command.
inline ExportRun run_export_cancelled_at(const std::vector<std::string>& arguments,
                                         const std::string& prefix) {
    struct Watch {
        ExportRun run;
        CancelHandle* cancel = ordwick_cancel_new();
        std::string prefix;
    } watch;
    watch.prefix = prefix;
    auto collect = [](void* user_data, uint8_t kind, const char* text) {
        auto* w = static_cast<Watch*>(user_data);
        w->run.lines.push_back({kind, text});
        if (std::string_view(text).starts_with(w->prefix))
            ordwick_cancel_set(w->cancel);
    };
    std::vector<const char*> pointers;
    for (const std::string& argument : arguments)
        pointers.push_back(argument.c_str());
    std::vector<char> buffer(1 << 16);
    watch.run.result = ordwick_run(pointers.data(), pointers.size(), collect, &watch, watch.cancel,
                                   buffer.data(), buffer.size());
    watch.run.message = buffer.data();
    ordwick_cancel_free(watch.cancel);
    return watch.run;
}

// Runs `arguments` on a thread of its own and waits for it: the other process
// on the archive, started and finished inside the paused window.
inline ExportRun run_beside(const std::vector<std::string>& arguments) {
    ExportRun out;
    std::thread other([&] { out = run_export(arguments); });
    other.join();
    return out;
}

// Runs `arguments`; when the first line that starts with `prefix` is printed,
// `action` runs before the command goes on.
inline ExportRun run_paused_at(const std::vector<std::string>& arguments, const std::string& prefix,
                               const std::function<void()>& action) {
    struct Watch {
        ExportRun run;
        std::string prefix;
        std::function<void()> action;
        bool done = false;
    } watch{{}, prefix, action};
    auto collect = [](void* user_data, uint8_t kind, const char* text) {
        auto* w = static_cast<Watch*>(user_data);
        w->run.lines.push_back({kind, text});
        if (!w->done && std::string_view(text).starts_with(w->prefix)) {
            w->done = true;
            w->action();
        }
    };
    std::vector<const char*> pointers;
    for (const std::string& argument : arguments)
        pointers.push_back(argument.c_str());
    std::vector<char> buffer(1 << 16);
    watch.run.result = ordwick_run(pointers.data(), pointers.size(), collect, &watch, nullptr,
                                   buffer.data(), buffer.size());
    watch.run.message = buffer.data();
    return watch.run;
}

}  // namespace ordwick::test
