// Standard streams through C stdio (shared with the host) and read(2) for input.
#include "platform/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ordwick {

namespace {

// Sends whole lines to the C output streams and reads raw bytes from descriptor 0, bypassing any
// stdio input buffer. Both line writers share one helper that holds the stream's lock across the
// text, the line feed, the flush and the reset of the error flag.
void write_line(FILE* stream, std::string_view text) {
    ::flockfile(stream);
    // An empty view may carry a null data pointer, so only the line feed is written for it.
    if (!text.empty())
        ::fwrite_unlocked(text.data(), 1, text.size(), stream);
    ::fputc_unlocked('\n', stream);
    ::fflush_unlocked(stream);
    ::clearerr_unlocked(stream);
    ::funlockfile(stream);
}

}  // namespace

void write_stdout_line(std::string_view text) {
    write_line(stdout, text);
}
void write_stderr_line(std::string_view text) {
    write_line(stderr, text);
}

void flush_stdout() {
    std::fflush(stdout);
    std::clearerr(stdout);
}

IoResult<size_t> read_stdin(std::span<uint8_t> buffer) {
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (n >= 0)
            return static_cast<size_t>(n);
        if (errno != EINTR)
            return std::unexpected(IoError::from_os(errno));
    }
}

}  // namespace ordwick
