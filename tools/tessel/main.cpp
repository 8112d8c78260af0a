// tessel: runs one command line through ordwick_run. The library prints every
// line to the standard streams; Ctrl-C cancels the command, and with
// "--frontend" so does the end of standard input. A closed output pipe is not fatal.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "ordwick.h"

namespace {

CancelHandle* g_cancel = nullptr;

extern "C" void on_interrupt(int) {
    ordwick_cancel_set(g_cancel);
    // A second Ctrl-C ends the process at once.
    std::signal(SIGINT, SIG_DFL);
}

// Whether "--frontend" is set as a flag on this command line: the library's
// option loop, where every other "--" argument but "--help" and the flags takes
// the next argument as its value.
bool frontend_requested(const std::vector<const char*>& arguments) {
    static constexpr std::string_view kFlags[] = {
        "--latest",        "--paranoid",        "--no-compress",    "--frontend",
        "--omit-firmware", "--require-restore", "--ignore-restore", "--no-restore",
        "--no-trail",      "--recipe",          "--no-recipe",      "--skip-dlc"};
    bool frontend = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string_view argument = arguments[i];
        if (!argument.starts_with("--") || argument == "--help")
            continue;
        bool flag = false;
        for (std::string_view name : kFlags)
            flag = flag || argument == name;
        if (flag) {
            frontend = frontend || argument == "--frontend";
        } else {
            ++i;
        }
    }
    return frontend;
}

// The library watches standard input only for hosts that give it no token; this
// host gives one for Ctrl-C, so it watches standard input itself.
void watch_stdin(CancelHandle* cancel) {
    std::thread([cancel] {
        char buffer[8192];
        for (;;) {
            ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n > 0 || (n < 0 && errno == EINTR))
                continue;
            break;
        }
        ordwick_cancel_set(cancel);
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<const char*> arguments(argv + 1, argv + argc);
    g_cancel = ordwick_cancel_new();
    std::signal(SIGINT, on_interrupt);
    // A reader that goes away (a front end that ended, "| head") makes output
    // writes fail, which the library ignores; without this the first such write
    // would end the process mid-command and leave its temporary files behind.
    std::signal(SIGPIPE, SIG_IGN);
    if (frontend_requested(arguments))
        watch_stdin(g_cancel);

    static char message[64 * 1024];
    int32_t result = ordwick_run(arguments.data(), arguments.size(), nullptr, nullptr, g_cancel,
                                 message, sizeof message);
    if (result != ORDWICK_RESULT_OK) {
        std::fputs(message, stderr);
        std::fputc('\n', stderr);
    }
    std::fflush(stdout);
    // The handle stays alive: a watcher thread may still hold it.
    return result;
}
