// Test helpers of the block store: an output file in a scratch directory,
// deterministic block contents, and the compression workers alive right now.
#pragma once

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "archive/output_writer.h"
#include "base/bytes.h"
#include "platform/file.h"
#include "scratch_dir.h"

namespace ordwick::testing {

inline WriterError error(WriterErrorKind kind, std::string message) {
    return WriterError{kind, std::move(message)};
}

// An output file with a writer over it.
struct OutputFixture {
    ScratchDir dir;
    std::string path = dir.file("output.tq");
    File file = File::open(path, OpenMode::CreateOrTruncate).value();
    OutputWriter writer{file};

    Bytes file_bytes() const { return read_file_bytes(path); }
};

inline Bytes random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes out(n);
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v = rng();
        for (size_t k = 0; k < 8 && i + k < n; ++k)
            out[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    return out;
}

// Words drawn from a small vocabulary: compresses to roughly a third.
inline Bytes text_bytes(size_t n, uint64_t seed) {
    static const char* const kWords[] = {
        "archive", "block", "frame",  "snapshot", "title",  "the",   "of",      "and", "update",
        "content", "data",  "stream", "version",  "record", "index", "program", "a",   "to"};
    std::mt19937_64 rng(seed);
    Bytes out;
    out.reserve(n + 16);
    while (out.size() < n) {
        const char* w = kWords[rng() % std::size(kWords)];
        out.insert(out.end(), w, w + std::strlen(w));
        out.push_back(rng() % 11 == 0 ? '\n' : ' ');
    }
    out.resize(n);
    return out;
}

// Threads of this process whose name starts with `prefix`.
inline int threads_named(const std::string& prefix) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind(prefix, 0) == 0)
            ++count;
    }
    return count;
}

// Threads named `prefix`... once the count settles at `expected`, or the last
// count seen after a few seconds. A joined thread may linger in /proc for a
// moment after its join returned, and a new thread names itself once running.
inline int settled_threads_named(const std::string& prefix, int expected) {
    int count = threads_named(prefix);
    for (int i = 0; i < 500 && count != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count = threads_named(prefix);
    }
    return count;
}

}  // namespace ordwick::testing
