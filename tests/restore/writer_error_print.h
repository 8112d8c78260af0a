// Readable test failure output for error values: kind and message.
#pragma once

#include <ostream>

#include "base/error.h"

namespace ordwick {

inline void PrintTo(const WriterError& error, std::ostream* out) {
    *out << writer_error_kind_name(error.kind) << " \"" << error.message << "\"";
}

}  // namespace ordwick
