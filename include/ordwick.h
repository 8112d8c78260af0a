/* The C interface of the ordwick archive library: version queries, cancellation
 * tokens, caller-supplied virtual sources and the entry that runs one command line. */
#ifndef ORDWICK_H
#define ORDWICK_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ORDWICK_API __attribute__((visibility("default")))
#else
#define ORDWICK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of ordwick_run. */
#define ORDWICK_RESULT_OK 0
#define ORDWICK_RESULT_FAILED 1
#define ORDWICK_RESULT_CANCELLED 2
#define ORDWICK_RESULT_INVALID_ARGUMENTS 3
#define ORDWICK_RESULT_INTERNAL_ERROR 4

/* Stream kind of an output line, passed to the progress callback. */
#define ORDWICK_STREAM_STDOUT 0
#define ORDWICK_STREAM_STDERR 1

/* A cancellation token owned by the caller. */
typedef struct CancelHandle CancelHandle;
/* A registered virtual source owned by the caller. */
typedef struct SourceHandle SourceHandle;

/* Receives one output line: its stream kind and its text without a line
 * terminator, zero-terminated and valid only during the call. */
typedef void (*ProgressCallback)(void* user_data, uint8_t kind, const char* text);

/* Fills all `length` bytes of `buffer` with the source's bytes from `offset`
 * and returns 0; any other value is a failure. */
typedef int32_t (*ReadCallback)(void* user_data, uint64_t offset, uint8_t* buffer, size_t length);

/* The interface number, 1. */
ORDWICK_API uint32_t ordwick_abi_version(void);
/* The library version as a static text ("1.0.4"). */
ORDWICK_API const char* ordwick_version(void);

/* A new token whose flag is clear. */
ORDWICK_API CancelHandle* ordwick_cancel_new(void);
/* Sets the token's flag; any thread, any time. A null handle is ignored. */
ORDWICK_API void ordwick_cancel_set(CancelHandle* handle);
/* Frees the handle; runs using the token keep their own reference. */
ORDWICK_API void ordwick_cancel_free(CancelHandle* handle);

/* Registers a virtual input file of `size` bytes read through `read`; null when
 * the name is null or not UTF-8 or the callback is null. */
ORDWICK_API SourceHandle* ordwick_source_new(const char* name, uint64_t size, ReadCallback read,
                                             void* user_data);
/* The source's path ("tqsource://" ID "/" NAME), valid until ordwick_source_free;
 * null for a null handle. */
ORDWICK_API const char* ordwick_source_path(const SourceHandle* handle);
/* Unregisters the source and frees the handle. A null handle is ignored. */
ORDWICK_API void ordwick_source_free(SourceHandle* handle);

/* Runs one command line of UTF-8 arguments on the calling thread. Every output
 * line goes to `progress` when given, else to standard output or standard error.
 * On a non-zero result the failure message is copied into `error_buffer` (cut at
 * a character boundary, always zero-terminated) when it is not null and
 * `error_buffer_size` is not 0. */
ORDWICK_API int32_t ordwick_run(const char* const* arguments, size_t argument_count,
                                ProgressCallback progress, void* user_data,
                                const CancelHandle* cancel, char* error_buffer,
                                size_t error_buffer_size);

#ifdef __cplusplus
}
#endif

#endif /* ORDWICK_H */
