// The result types of the command layer: success or a RunError.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/options.h"

namespace ordwick {

template <typename T>
using RunResult = std::expected<T, RunError>;
using RunStatus = RunResult<void>;

// A plain-text failure of the command layer.
inline std::unexpected<RunError> fail_text(std::string text) {
    return std::unexpected(RunError::text(std::move(text)));
}

// A failure while the run's cancellation is requested is the cancellation of
// the command's work: the Cancelled error "{work} cancelled", whatever step
// noticed it first. A failure that already names the work as cancelled (and
// says more) stays as it is.
inline RunStatus name_cancelled_work(RunStatus result, const CancelToken& token,
                                     std::string_view work) {
    if (result || !is_cancelled(token))
        return result;
    std::string text = std::string(work) + " cancelled";
    const WriterError* error = result.error().writer_error();
    if (error && error->kind == WriterErrorKind::Cancelled && error->message.starts_with(text))
        return result;
    return std::unexpected(RunError(make_error(WriterErrorKind::Cancelled, std::move(text))));
}

}  // namespace ordwick
