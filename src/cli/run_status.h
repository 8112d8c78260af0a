// The result types of the command layer: success or a RunError.
#pragma once

#include <expected>

#include "base/error.h"

namespace ordwick {

template <typename T>
using RunResult = std::expected<T, RunError>;
using RunStatus = RunResult<void>;

// A plain-text failure of the command layer.
inline std::unexpected<RunError> fail_text(std::string text) {
    return std::unexpected(RunError::text(std::move(text)));
}

}  // namespace ordwick
