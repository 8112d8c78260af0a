// POSIX process, lock and message services: pidfd_open with poll for process waits, an
// open-file-description write lock for the exclusive lock file, posix_spawn with a chdir.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/posix.h"

extern char** environ;

namespace ordwick::update_helper {
namespace {

int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

// The program path as the starting process sees it: a relative path names a file below the
// helper's own current folder, not below the new process's.
std::string absolute_program_path(const std::string& executable) {
    if (!executable.empty() && executable.front() == '/') {
        return executable;
    }
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr) {
        return executable;
    }
    std::string absolute(buffer);
    if (absolute.back() != '/') {
        absolute += '/';
    }
    return absolute + executable;
}

}  // namespace

std::optional<std::vector<std::string>> split_command_line(int argc, char** argv) {
    if (argc < 0 || (argc > 0 && argv == nullptr)) {
        return std::nullopt;
    }
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
        if (argv[i] == nullptr) {
            return std::nullopt;
        }
        arguments.emplace_back(argv[i]);
    }
    return arguments;
}

ProcessHandle PosixHelperSystem::open_process(uint64_t process_id) {
    if (process_id == 0 || process_id > static_cast<uint64_t>(INT_MAX)) {
        return kInvalidHandle;
    }
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(process_id), 0);
    return fd < 0 ? kInvalidHandle : static_cast<ProcessHandle>(fd);
}

WaitResult PosixHelperSystem::wait_for_process(ProcessHandle process, uint32_t timeout_ms) {
    if (process == kInvalidHandle) {
        return WaitResult::Failed;
    }
    const int64_t deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        const int64_t remaining = deadline - monotonic_ms();
        pollfd entry{static_cast<int>(process), POLLIN, 0};
        const int ready = ::poll(&entry, 1, remaining > 0 ? static_cast<int>(remaining) : 0);
        if (ready > 0) {
            return (entry.revents & POLLIN) != 0 ? WaitResult::Signalled : WaitResult::Failed;
        }
        if (ready == 0) {
            return WaitResult::TimedOut;
        }
        if (errno != EINTR) {
            return WaitResult::Failed;
        }
    }
}

void PosixHelperSystem::close_process(ProcessHandle process) {
    if (process != kInvalidHandle) {
        ::close(static_cast<int>(process));
    }
}

LockHandle PosixHelperSystem::open_lock_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return kInvalidHandle;
    }
    // An open-file-description lock stays with this descriptor alone, so nothing else this
    // process opens or closes can drop it, and a second opener of the file is refused.
    struct flock whole_file {};
    whole_file.l_type = F_WRLCK;
    whole_file.l_whence = SEEK_SET;
    whole_file.l_start = 0;
    whole_file.l_len = 0;
    if (::fcntl(fd, F_OFD_SETLK, &whole_file) != 0) {
        ::close(fd);
        return kInvalidHandle;
    }
    return fd;
}

void PosixHelperSystem::close_lock_handle(LockHandle lock) {
    if (lock_handle_valid(lock)) {
        ::close(static_cast<int>(lock));
    }
}

void PosixHelperSystem::show_message_box(std::string_view caption, std::string_view text,
                                         MessageIcon icon) {
    std::string line(caption);
    line += '\t';
    line += icon == MessageIcon::Error ? "error" : "information";
    line += '\t';
    line += text;
    line += '\n';
    write_all(STDERR_FILENO, line);
}

std::error_code PosixHelperSystem::start_program(const std::string& executable,
                                                 const std::string& current_folder) {
    const std::string program = absolute_program_path(executable);
    posix_spawn_file_actions_t actions;
    int error = ::posix_spawn_file_actions_init(&actions);
    if (error != 0) {
        return {error, std::generic_category()};
    }
    error = ::posix_spawn_file_actions_addchdir_np(&actions, current_folder.c_str());
    if (error == 0) {
        // The program gets its own path as its only argument, like a command line that holds
        // nothing but the quoted path.
        std::string argument0 = executable;
        char* child_argv[] = {argument0.data(), nullptr};
        pid_t child = 0;
        error = ::posix_spawn(&child, program.c_str(), &actions, nullptr, child_argv, environ);
    }
    ::posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? std::error_code() : std::error_code(error, std::generic_category());
}

void PosixSleeper::sleep_ms(uint32_t milliseconds) {
    timespec remaining{static_cast<time_t>(milliseconds / 1000),
                       static_cast<long>(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

}  // namespace ordwick::update_helper
