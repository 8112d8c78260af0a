// Probe runners compiled only into the test build of the library: they stand in
// for real commands so that a C program can reach an internal failure, a run
// that waits for cancellation, virtual-source reads and chosen messages.
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/virtual_source.h"
#include "cli/command_registry.h"
#include "cli/run_context.h"

namespace ordwick {
namespace {

// "contents ARCHIVE": breaks an invariant.
RunStatus fail_internally(CommandCall&) {
    throw std::logic_error("invariant broken for a test");
}

// "pack SOURCE... OUTPUT": announces itself, then waits (boundedly) for the
// run's token.
RunStatus wait_for_cancel(CommandCall& call) {
    emit_line(OutputStream::Stdout, "@WAITING");
    for (int i = 0; i < 30000; ++i) {
        OW_TRY(check_write_cancelled(call.writer));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return fail_text("probe was not cancelled");
}

// "scan SOURCE...": reads every source whole and prints "@READ", its size and
// its bytes as text.
RunStatus read_sources(CommandCall& call) {
    for (size_t i = 1; i < call.positional.size(); ++i) {
        auto reader = open_source_or_file(call.positional[i]);
        if (!reader)
            return std::unexpected(RunError(reader.error()));
        std::string text;
        uint8_t buffer[7];
        for (;;) {
            auto n = reader->read(buffer);
            if (!n)
                return std::unexpected(RunError(n.error()));
            if (*n == 0)
                break;
            text.append(reinterpret_cast<const char*>(buffer), *n);
        }
        emit_line(OutputStream::Stdout, "@READ\t" + std::to_string(text.size()) + "\t" + text);
    }
    return {};
}

// "remove MESSAGE LINE": prints LINE on standard error with a zero byte in its
// middle, then fails with MESSAGE.
RunStatus fail_with_message(CommandCall& call) {
    std::string line = call.positional[2];
    line.insert(line.size() / 2, 1, '\0');
    emit_line(OutputStream::Stderr, line);
    return fail_text(call.positional[1]);
}

const RunnerOverride probes[] = {
    {"contents", fail_internally},
    {"pack", wait_for_cancel},
    {"scan", read_sources},
    {"remove", fail_with_message},
};

}  // namespace
}  // namespace ordwick
