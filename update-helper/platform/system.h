// The process, lock and message services of the update helper. They keep the meanings of the
// Windows services the helper was made for: process handles that can be waited on, a lock file
// opened with no sharing, message boxes and process creation in a chosen current folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ordwick::update_helper {

// A handle that can be waited on until a process ends; kInvalidHandle when none.
using ProcessHandle = int64_t;
// An open lock file held exclusively; kInvalidHandle when it could not be opened.
using LockHandle = int64_t;
inline constexpr int64_t kInvalidHandle = -1;

enum class WaitResult { Signalled, TimedOut, Failed };

enum class MessageIcon { Information, Error };

class HelperSystem {
  public:
    virtual ~HelperSystem() = default;

    // Opens the process for waiting; kInvalidHandle when it has ended, access is refused or
    // the id names no process.
    virtual ProcessHandle open_process(uint64_t process_id) = 0;
    virtual WaitResult wait_for_process(ProcessHandle process, uint32_t timeout_ms) = 0;
    virtual void close_process(ProcessHandle process) = 0;

    // Opens or creates the lock file with no sharing: a second opener fails while this one
    // holds it. kInvalidHandle when it is held elsewhere or cannot be created.
    virtual LockHandle open_lock_file(const std::string& path) = 0;
    virtual void close_lock_handle(LockHandle lock) = 0;

    // A message box with one OK button; returns once it is closed.
    virtual void show_message_box(std::string_view caption, std::string_view text,
                                  MessageIcon icon) = 0;

    // Starts the program with no arguments of its own, in the given current folder, without
    // waiting for it.
    virtual std::error_code start_program(const std::string& executable,
                                          const std::string& current_folder) = 0;
};

inline bool lock_handle_valid(LockHandle lock) {
    return lock != kInvalidHandle;
}

// The process's command line split into its arguments, the program path first; nullopt when
// it cannot be split.
std::optional<std::vector<std::string>> split_command_line(int argc, char** argv);

}  // namespace ordwick::update_helper
