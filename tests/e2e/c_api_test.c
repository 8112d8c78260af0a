/* The C interface from C: result codes, argument refusals, failure messages in
 * small buffers, output lines with their stream kinds, cancellation tokens and
 * virtual sources. Built twice: against libordwick.so, and with ORDWICK_PROBES
 * against the test build whose probe runners stand in for real commands. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ordwick.h"

/* Failed checks are counted and do not end the run, so one run reports them all. main turns a
   count above zero into exit status 1. */
static int failures = 0;

/* The do-while wrapper makes the macro a single statement, so it can follow an if without braces.
   It does not return on failure: code that depends on a checked value must test it again. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

/* Both arguments are evaluated again when the texts differ, so they must have no side effects.
   Neither may be null, since strcmp reads them directly. */
#define CHECK_TEXT(actual, expected)                                                          \
    do {                                                                                      \
        if (strcmp((actual), (expected)) != 0) {                                              \
            fprintf(stderr, "%s:%d: got \"%s\", want \"%s\"\n", __FILE__, __LINE__, (actual), \
                    (expected));                                                              \
            ++failures;                                                                       \
        }                                                                                     \
    } while (0)

/* Enumerators are constant expressions in C and can therefore size the arrays below, which a const
   int could not do portably. */
enum { kMaxLines = 16, kMaxText = 4096 };

struct Lines {
    int count;
    unsigned char kinds[kMaxLines];
    char texts[kMaxLines][kMaxText];
    CancelHandle* cancel_on_waiting; /* set when the "@WAITING" line arrives */
};

/* The output callback handed to ordwick_run. It sets the token from inside the callback, so the
   cancellation arrives while the command is still running. Lines after the sixteenth are dropped,
   and a text is cut to 4095 bytes. */
static void collect(void* user_data, uint8_t kind, const char* text) {
    struct Lines* lines = (struct Lines*)user_data;
    if (lines->cancel_on_waiting != NULL && strcmp(text, "@WAITING") == 0) {
        ordwick_cancel_set(lines->cancel_on_waiting);
    }
    if (lines->count < kMaxLines) {
        lines->kinds[lines->count] = kind;
        snprintf(lines->texts[lines->count], kMaxText, "%s", text);
        lines->count++;
    }
}

/* Shared by all calls of run() and overwritten by each, so a message must be checked before the
   next run. */
static char message[8192];

static int32_t run(const char* const* args, size_t count, struct Lines* lines,
                   const CancelHandle* cancel) {
    /* The fill shows whether the library wrote to the buffer. It leaves no terminator, so the
       message may be read as a string only after a run that failed. */
    memset(message, 'X', sizeof message);
    /* Only the count is reset. cancel_on_waiting keeps its value, so a caller can set it before
       the run. */
    if (lines != NULL)
        lines->count = 0;
    /* Without a Lines struct no callback is passed either, which the standard input test relies
       on. */
    return ordwick_run(args, count, lines != NULL ? collect : NULL, lines, cancel, message,
                       sizeof message);
}

static int count_char(const char* text, char c) {
    int n = 0;
    for (; *text; ++text)
        n += *text == c;
    return n;
}

static void test_versions(void) {
    CHECK(ordwick_abi_version() == 1);
    CHECK_TEXT(ordwick_version(), "1.0.4");
}

static void test_success_and_lines(void) {
    /* Zeroing also makes cancel_on_waiting null, and collect looks at it on every line. */
    struct Lines lines = {0};
    const char* version[] = {"--version"};
    CHECK(run(version, 1, &lines, NULL) == ORDWICK_RESULT_OK);
    CHECK(lines.count == 1);
    CHECK(lines.kinds[0] == ORDWICK_STREAM_STDOUT);
    CHECK_TEXT(lines.texts[0], "tessel 1.0.4");
    CHECK(message[0] == 'X'); /* the buffer is not written on success */

    const char* help[] = {"help", "ignored"};
    CHECK(run(help, 2, &lines, NULL) == ORDWICK_RESULT_OK);
    /* The help text arrives as one callback with its newlines inside, followed by the elapsed time
       as a second one. */
    CHECK(lines.count == 2);
    CHECK(lines.kinds[0] == ORDWICK_STREAM_STDOUT && lines.kinds[1] == ORDWICK_STREAM_STDOUT);
    CHECK(strncmp(lines.texts[0], "tessel inspect-tree TREE 2048|3072|none\n", 40) == 0);
    CHECK(count_char(lines.texts[0], '\n') == 28);
    CHECK(strncmp(lines.texts[1], "elapsed_s=", 10) == 0);

    /* A note on standard error, then the failure. */
    const char* ignoring[] = {"pack-tree", "pkg",     "manifest",
                              "out.tq",    "receipt", "--ignore-restore"};
    CHECK(run(ignoring, 6, &lines, NULL) == ORDWICK_RESULT_FAILED);
    CHECK(lines.count == 1);
    CHECK(lines.kinds[0] == ORDWICK_STREAM_STDERR);
    CHECK(strncmp(lines.texts[0], "Ignoring restoration recipe by explicit request;", 48) == 0);
}

static void test_failures(void) {
    struct Lines lines = {0};
    /* An empty command line is the usage error. */
    CHECK(run(NULL, 0, &lines, NULL) == ORDWICK_RESULT_FAILED);
    /* The usage text comes back as the failure message and no line is sent, whereas "help"
       delivers it on standard output and succeeds. */
    CHECK(strncmp(message, "tessel inspect-tree TREE", 24) == 0);
    CHECK(count_char(message, '\n') == 28);
    CHECK(lines.count == 0);

    const char* parse[] = {"info", "a.tq", "--workers", "256"};
    CHECK(run(parse, 4, &lines, NULL) == ORDWICK_RESULT_FAILED);
    CHECK_TEXT(message, "number too large to fit in target type");

    /* Result 2 only when the caller's own token is set when the failure is reported. */
    CancelHandle* cancel = ordwick_cancel_new();
    /* One failing command is run three times. Only the token differs: unset, set and absent. The
       same failure must be reported as cancelled in the second run alone. */
    const char* info[] = {"info", "a.tq", "--frontend"};
    CHECK(run(info, 3, &lines, cancel) == ORDWICK_RESULT_FAILED);
    ordwick_cancel_set(cancel);
    CHECK(run(info, 3, &lines, cancel) == ORDWICK_RESULT_CANCELLED);
    CHECK(run(info, 3, &lines, NULL) == ORDWICK_RESULT_FAILED);
    ordwick_cancel_free(cancel);
}

static void test_argument_refusals(void) {
    struct Lines lines = {0};
    /* A null list is accepted with a count of 0, as above, but refused as soon as the count
       promises entries. */
    CHECK(run(NULL, 2, &lines, NULL) == ORDWICK_RESULT_INVALID_ARGUMENTS);
    CHECK_TEXT(message, "null argument list");

    /* Positions count from 0, so the third entry is reported as argument 2. */
    const char* with_null[] = {"help", "x", NULL};
    CHECK(run(with_null, 3, &lines, NULL) == ORDWICK_RESULT_INVALID_ARGUMENTS);
    CHECK_TEXT(message, "argument 2 is null");

    const char* not_utf8[] = {"help", "\xff"};
    CHECK(run(not_utf8, 2, &lines, NULL) == ORDWICK_RESULT_INVALID_ARGUMENTS);
    CHECK_TEXT(message, "argument 1 is not UTF-8");
    CHECK(lines.count == 0); /* nothing ran */

    /* Small buffers: always terminated, never more than size - 1 bytes. */
    char small[8];
    memset(small, 'X', sizeof small);
    /* Size 1 leaves room for the terminator only, and the byte after it must stay untouched. Size
       5 below gives the first four bytes, "argu". */
    CHECK(ordwick_run(not_utf8, 2, NULL, NULL, NULL, small, 1) == ORDWICK_RESULT_INVALID_ARGUMENTS);
    CHECK(small[0] == '\0' && small[1] == 'X');
    CHECK(ordwick_run(not_utf8, 2, NULL, NULL, NULL, small, 5) == ORDWICK_RESULT_INVALID_ARGUMENTS);
    CHECK_TEXT(small, "argu");
    memset(small, 'X', sizeof small);
    /* With size 0 not even a terminator may be written. The null buffer after it shows that the
       result code does not depend on having a place for the message. */
    CHECK(ordwick_run(not_utf8, 2, NULL, NULL, NULL, small, 0) == ORDWICK_RESULT_INVALID_ARGUMENTS);
    CHECK(small[0] == 'X');
    CHECK(ordwick_run(not_utf8, 2, NULL, NULL, NULL, NULL, 100) ==
          ORDWICK_RESULT_INVALID_ARGUMENTS);
}

static void test_handles(void) {
    /* Null handles are ignored. */
    ordwick_cancel_set(NULL);
    ordwick_cancel_free(NULL);
    ordwick_source_free(NULL);
    CHECK(ordwick_source_path(NULL) == NULL);
}

/* Copies without any bounds check, so it relies on requests staying within the length declared at
   registration. Returning 0 means success. */
static int32_t read_letters(void* user_data, uint64_t offset, uint8_t* buffer, size_t length) {
    const char* text = (const char*)user_data;
    memcpy(buffer, text + offset, length);
    return 0;
}

/* Any request fails with a nonzero result, and the buffer is left as it was. */
static int32_t read_fails(void* user_data, uint64_t offset, uint8_t* buffer, size_t length) {
    (void)user_data, (void)offset, (void)buffer, (void)length;
    return 5;
}

static void test_virtual_sources(void) {
    static const char letters[] = "virtual bytes";
    CHECK(ordwick_source_new(NULL, 1, read_letters, (void*)letters) == NULL);
    CHECK(ordwick_source_new("a", 1, NULL, (void*)letters) == NULL);
    /* A lead byte 0xC3 must be followed by a continuation byte, and "(" is none, so the name is
       not valid UTF-8. */
    CHECK(ordwick_source_new("\xc3(", 1, read_letters, (void*)letters) == NULL);

    /* The length leaves out the terminator and is 13. The slash, colon and backslash in the name
       each become an underscore in the path, so the name stays a single path segment. */
    SourceHandle* first =
        ordwick_source_new("a/b:c\\d", sizeof letters - 1, read_letters, (void*)letters);
    SourceHandle* second = ordwick_source_new("", 0, read_fails, NULL);
    CHECK(first != NULL && second != NULL);
    if (first == NULL || second == NULL)
        return;
    const char* path = ordwick_source_path(first);
    CHECK(strncmp(path, "tqsource://", 11) == 0);
    /* The search begins after the 11 characters of the prefix, so the slash it finds is the one
       behind the number. */
    CHECK(strcmp(strchr(path + 11, '/'), "/a_b_c_d") == 0);
    unsigned long first_id = strtoul(path + 11, NULL, 10);
    unsigned long second_id = strtoul(ordwick_source_path(second) + 11, NULL, 10);
    /* The two sources were registered directly one after the other, so their numbers must follow
       each other. */
    CHECK(second_id == first_id + 1);

#ifdef ORDWICK_PROBES
    struct Lines lines = {0};
    const char* scan[] = {"scan", path};
    CHECK(run(scan, 2, &lines, NULL) == ORDWICK_RESULT_OK);
    CHECK(lines.count == 2);
    CHECK_TEXT(lines.texts[0], "@READ\t13\tvirtual bytes");
    CHECK(strncmp(lines.texts[1], "elapsed_s=", 10) == 0);

    SourceHandle* failing = ordwick_source_new("f", 16, read_fails, NULL);
    const char* scan_failing[] = {"scan", ordwick_source_path(failing)};
    CHECK(run(scan_failing, 2, &lines, NULL) == ORDWICK_RESULT_FAILED);
    CHECK_TEXT(message, "the caller could not read 7 bytes at 0");

    /* After freeing, the path is no longer a registered source. */
    char freed_path[256];
    /* The path is copied first, because it was obtained from the handle that the next line frees. */
    snprintf(freed_path, sizeof freed_path, "%s", path);
    ordwick_source_free(first);
    /* The common cleanup at the end frees this variable again. A null handle is ignored there,
       while the old pointer would be freed twice. */
    first = NULL;
    const char* scan_freed[] = {"scan", freed_path};
    CHECK(run(scan_freed, 2, &lines, NULL) == ORDWICK_RESULT_FAILED);
    CHECK(strstr(message, "(os error 2)") != NULL);
    ordwick_source_free(failing);
#endif
    ordwick_source_free(first);
    ordwick_source_free(second);
}

#ifdef ORDWICK_PROBES
static void test_probe_runs(void) {
    struct Lines lines = {0};

    /* An internal failure is reported as result 4. */
    const char* contents[] = {"contents", "a.tq"};
    CHECK(run(contents, 2, &lines, NULL) == ORDWICK_RESULT_INTERNAL_ERROR);
    CHECK_TEXT(message, "internal error: invariant broken for a test");

    /* A zero byte in a line reaches the callback as a blank; the message is cut
     * before a character that does not fit. */
    const char* remove[] = {"remove", "d\xc3\xa9j\xc3\xa0 vu", "ab"};
    CHECK(run(remove, 3, &lines, NULL) == ORDWICK_RESULT_FAILED);
    CHECK(lines.count == 1 && lines.kinds[0] == ORDWICK_STREAM_STDERR);
    CHECK_TEXT(lines.texts[0], "a b");
    CHECK_TEXT(message, "d\xc3\xa9j\xc3\xa0 vu");
    char small[8];
    static const struct {
        size_t size;
        const char* expected;
    } cuts[] = {{2, "d"}, {3, "d"}, {4, "d\xc3\xa9"}, {5, "d\xc3\xa9j"}, {6, "d\xc3\xa9j"}};
    for (size_t i = 0; i < sizeof cuts / sizeof cuts[0]; ++i) {
        CHECK(ordwick_run(remove, 3, NULL, NULL, NULL, small, cuts[i].size) ==
              ORDWICK_RESULT_FAILED);
        CHECK_TEXT(small, cuts[i].expected);
    }

    /* A token set while the command runs: result 2 with the command's message. */
    CancelHandle* cancel = ordwick_cancel_new();
    /* Makes collect set the token when the command reports that it is waiting. This way the
       cancellation falls in the middle of the run without a second thread here. */
    lines.cancel_on_waiting = cancel;
    const char* pack[] = {"pack", "in.nsp", "out.tq"};
    CHECK(run(pack, 3, &lines, cancel) == ORDWICK_RESULT_CANCELLED);
    CHECK_TEXT(message, "archive write cancelled");
    /* Cleared before the handle is freed, so no later run with this struct can touch a freed
       token. */
    lines.cancel_on_waiting = NULL;
    ordwick_cancel_free(cancel);
}

/* Without callback and token, "--frontend" watches standard input: closed at
 * the start, the command is cancelled at once, and the run fails with 1 (its
 * token is its own). */
static void test_stdin_watcher(void) {
    int fds[2];
    CHECK(pipe(fds) == 0);
    /* Keeps the real standard input, which is put back at the end. */
    int saved = dup(0);
    dup2(fds[0], 0);
    close(fds[0]);
    /* With the last write end closed, reading descriptor 0 reports end of file at once. An open
       write end would leave the watcher waiting. */
    close(fds[1]);
    const char* pack[] = {"pack", "in.nsp", "out.tq", "--frontend"};
    CHECK(run(pack, 4, NULL, NULL) == ORDWICK_RESULT_FAILED);
    CHECK_TEXT(message, "archive write cancelled");
    /* Restored after the checks, which do not return early, so the process gets its own standard
       input back even if one fails. */
    dup2(saved, 0);
    close(saved);
}
#endif

int main(void) {
    test_versions();
    test_success_and_lines();
    test_failures();
    test_argument_refusals();
    test_handles();
    test_virtual_sources();
#ifdef ORDWICK_PROBES
    test_probe_runs();
    test_stdin_watcher();
#endif
    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    return 0;
}
