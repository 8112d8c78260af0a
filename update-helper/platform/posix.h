// The POSIX implementations of the update helper's services: pidfd waits, an open-file-
// description lock for the lock file, message boxes on standard error, posix_spawn.
#pragma once

#include "platform/file_operations.h"
#include "platform/system.h"

namespace ordwick::update_helper {

// Keeps no fields: both kinds of handle are plain file descriptors widened to 64 bits, so the
// caller must close each one exactly once.
class PosixHelperSystem final : public HelperSystem {
  public:
    // The handle is a pidfd, so it stays tied to the process it was opened for even if the id is
    // used again.
    ProcessHandle open_process(uint64_t process_id) override;
    // Waits against a fixed deadline, so interrupting signals do not lengthen the timeout.
    WaitResult wait_for_process(ProcessHandle process, uint32_t timeout_ms) override;
    void close_process(ProcessHandle process) override;
    // The lock lasts as long as the descriptor: closing the handle releases it, while the file
    // itself stays on disk.
    LockHandle open_lock_file(const std::string& path) override;
    void close_lock_handle(LockHandle lock) override;
    void show_message_box(std::string_view caption, std::string_view text,
                          MessageIcon icon) override;
    // A relative executable is resolved against the helper's own folder before the child changes
    // to `current_folder`.
    std::error_code start_program(const std::string& executable,
                                  const std::string& current_folder) override;
};

// Keeps no state between calls, so the order of calls matters only through what they do on disk.
class PosixFileOperations final : public FileOperations {
  public:
    FileStatus status(const std::string& path) override;
    FileStatus link_status(const std::string& path) override;
    std::error_code list_folder(const std::string& path,
                                std::vector<FolderEntry>& entries) override;
    std::error_code rename_replace(const std::string& from, const std::string& to) override;
    std::error_code copy_file_replace(const std::string& from, const std::string& to) override;
    std::error_code remove(const std::string& path) override;
    std::error_code remove_all(const std::string& path) override;
    std::error_code create_folders(const std::string& path) override;
    bool same_object(const std::string& a, const std::string& b, std::error_code& error) override;
    std::optional<std::string> read_file(const std::string& path) override;
    std::error_code write_file(const std::string& path, std::string_view bytes) override;
    std::error_code append_line(const std::string& path, std::string_view line) override;
};

class PosixSleeper final : public Sleeper {
  public:
    // Carries on with the remaining time that nanosleep reports after a signal.
    void sleep_ms(uint32_t milliseconds) override;
};

}  // namespace ordwick::update_helper
