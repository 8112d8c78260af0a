// The nine exported functions: argument checks at the boundary, then into the
// command layer; anything that escapes a run is reported as an internal error.
#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "base/virtual_source.h"
#include "cli/run_context.h"
#include "ordwick.h"

// Offers the command layer to C callers through opaque handles and plain result codes. A caller
// may create a cancel handle and register sources, pass a source's path among the arguments, and
// then call ordwick_run, which checks the arguments, runs them and turns the outcome into a code
// with an optional message. Handles belong to the caller and are released with the matching free
// function.
struct CancelHandle {
    ordwick::CancelToken token;
};

struct SourceHandle {
    std::unique_ptr<ordwick::SourceRegistration> registration;
    // Kept as a member so that the pointer from ordwick_source_path stays valid until the handle
    // is freed.
    std::string path;
};

namespace {

// Copies at most size - 1 bytes, cut back to a character boundary, and a zero.
void copy_error_message(char* buffer, size_t size, const std::string& text) {
    if (buffer == nullptr || size == 0)
        return;
    size_t n = std::min(text.size(), size - 1);
    // Steps back while the first byte left out is a UTF-8 continuation byte. For the bytes 61 C3
    // A9 and a size of 3, n goes from 2 to 1, so only the first character is copied and not half
    // of the second.
    while (n > 0 && n < text.size() && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80)
        --n;
    text.copy(buffer, n);
    buffer[n] = '\0';
}

int32_t refuse(char* buffer, size_t size, const std::string& text) {
    copy_error_message(buffer, size, text);
    return ORDWICK_RESULT_INVALID_ARGUMENTS;
}

}  // namespace

extern "C" {

ORDWICK_API uint32_t ordwick_abi_version(void) {
    return 1;
}

ORDWICK_API const char* ordwick_version(void) {
    return ORDWICK_VERSION_TEXT;
}

ORDWICK_API CancelHandle* ordwick_cancel_new(void) {
    return new CancelHandle{ordwick::new_cancel_token()};
}

ORDWICK_API void ordwick_cancel_set(CancelHandle* handle) {
    if (handle != nullptr)
        ordwick::set_cancelled(handle->token);
}

ORDWICK_API void ordwick_cancel_free(CancelHandle* handle) {
    delete handle;
}

ORDWICK_API SourceHandle* ordwick_source_new(const char* name, uint64_t size, ReadCallback read,
                                             void* user_data) {
    if (name == nullptr || read == nullptr)
        return nullptr;
    std::string text(name);
    if (!ordwick::is_valid_utf8(text))
        return nullptr;
    // A failed registration becomes a null result, since a C caller cannot catch an exception.
    try {
        auto handle = std::make_unique<SourceHandle>();
        handle->registration = ordwick::register_source(text, size, read, user_data);
        handle->path = handle->registration->path();
        // Ownership passes to the caller here; until this point the unique_ptr cleans up if a step
        // throws.
        return handle.release();
    } catch (...) {
        return nullptr;
    }
}

ORDWICK_API const char* ordwick_source_path(const SourceHandle* handle) {
    return handle == nullptr ? nullptr : handle->path.c_str();
}

ORDWICK_API void ordwick_source_free(SourceHandle* handle) {
    delete handle;
}

ORDWICK_API int32_t ordwick_run(const char* const* arguments, size_t argument_count,
                                ProgressCallback progress, void* user_data,
                                const CancelHandle* cancel, char* error_buffer,
                                size_t error_buffer_size) {
    // A null list is accepted with a count of 0, which runs with no arguments.
    if (arguments == nullptr && argument_count != 0) {
        return refuse(error_buffer, error_buffer_size, "null argument list");
    }
    std::vector<std::string> list;
    try {
        list.reserve(argument_count);
    } catch (const std::exception&) {
        return refuse(error_buffer, error_buffer_size, "argument count exceeds available memory");
    }
    // All arguments are checked and copied before the run starts, so a bad one is refused without
    // any work done. The index in the message counts from 0.
    for (size_t i = 0; i < argument_count; ++i) {
        if (arguments[i] == nullptr) {
            return refuse(error_buffer, error_buffer_size,
                          "argument " + std::to_string(i) + " is null");
        }
        std::string argument(arguments[i]);
        if (!ordwick::is_valid_utf8(argument)) {
            return refuse(error_buffer, error_buffer_size,
                          "argument " + std::to_string(i) + " is not UTF-8");
        }
        list.push_back(std::move(argument));
    }

    ordwick::SharedProgressSink sink;
    if (progress != nullptr)
        sink = std::make_shared<ordwick::ProgressSink>(progress, user_data);
    // Without a cancel handle the token is null, which the test after the run has to allow for.
    ordwick::CancelToken kept = cancel != nullptr ? cancel->token : nullptr;
    try {
        // kept is passed without a move because it is needed again below.
        auto result = ordwick::run_arguments(std::move(list), std::move(sink), kept);
        if (result)
            return ORDWICK_RESULT_OK;
        copy_error_message(error_buffer, error_buffer_size,
                           ordwick::lossy_utf8_text(result.error().display()));
        // A failure counts as cancelled whenever the token is set, whatever the error says. A run
        // that succeeds returns OK even if cancellation was requested late.
        return kept && ordwick::is_cancelled(kept) ? ORDWICK_RESULT_CANCELLED
                                                   : ORDWICK_RESULT_FAILED;
    } catch (const std::exception& failure) {
        copy_error_message(error_buffer, error_buffer_size,
                           std::string("internal error: ") + failure.what());
    } catch (...) {
        copy_error_message(error_buffer, error_buffer_size, "internal error: unknown panic");
    }
    // Reached only from the two handlers above, as both outcomes of a completed run return inside
    // the try block.
    return ORDWICK_RESULT_INTERNAL_ERROR;
}

}  // extern "C"
