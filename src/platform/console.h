// The process's standard streams: whole lines to standard output and standard
// error, flushing, and reading standard input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/file.h"

namespace ordwick {

// Writes `text` and one line feed while the stream's lock is held, so lines from
// several threads interleave only between whole lines. Standard output is passed
// on at every line feed; standard error is unbuffered. Write failures are ignored.
void write_stdout_line(std::string_view text);
void write_stderr_line(std::string_view text);
void flush_stdout();

// Reads up to buffer.size() bytes of standard input; 0 at its end. An
// interrupted read is retried.
IoResult<size_t> read_stdin(std::span<uint8_t> buffer);

}  // namespace ordwick
