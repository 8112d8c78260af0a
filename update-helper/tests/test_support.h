// Shared helpers of the update helper's tests: temporary folders, file trees, processes, and
// service layers with chosen failures and no real sleeping.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/file_operations.h"
#include "platform/posix.h"
#include "platform/system.h"

namespace ordwick::update_helper::testing {

// A fresh folder below the system's temporary folder (or below `parent`), removed with all it
// holds when the object ends.
class TempFolder {
  public:
    explicit TempFolder(const std::string& parent = {});
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const;

  private:
    std::string path_;
};

// Writes a file, creating its parent folders.
void write_file(const std::string& path, std::string_view content);
std::optional<std::string> read_file(const std::string& path);
bool path_exists(const std::string& path);  // without following a final link
void make_executable(const std::string& path);

// Every file and folder below a folder: relative path to content ("<dir>" for a folder).
using Tree = std::map<std::string, std::string>;
Tree read_tree(const std::string& folder);

// The lines of a text, without their "\n".
std::vector<std::string> lines_of(std::string_view text);

// Starts a program with its standard error (and output) going to a file; returns its id.
pid_t spawn_program(const std::vector<std::string>& argv, const std::string& output_path);
// Waits for a child and returns its exit code (or 128 + signal).
int wait_exit_code(pid_t child);
// The exit code when the child has ended, without waiting; nullopt while it runs.
std::optional<int> exit_code_if_ended(pid_t child);
// Runs a program to its end.
int run_program(const std::vector<std::string>& argv, const std::string& output_path);

// Polls until the file holds at least `count` lines; false after about ten seconds.
bool wait_for_lines(const std::string& path, size_t count);

enum class Operation {
    Status,
    LinkStatus,
    ListFolder,
    Rename,
    Copy,
    Remove,
    RemoveAll,
    CreateFolders,
    ReadFile,
    WriteFile,
    AppendLine,
};

// The real file operations with an injected fault: before each call the rule is asked and
// may return an error that the call then fails with (for `Status` and `LinkStatus` the status
// is `Unknown`).
// The first path of the call is passed, the second (the target of a move or copy) as well.
class FaultyFileOperations final : public FileOperations {
  public:
    using Rule = std::function<std::optional<std::error_code>(Operation, const std::string&,
                                                              const std::string&)>;
    explicit FaultyFileOperations(Rule rule = {}) : rule_(std::move(rule)) {}
    void set_rule(Rule rule) { rule_ = std::move(rule); }

    struct Call {
        Operation operation;
        std::string path;
        std::string target;
    };
    const std::vector<Call>& calls() const { return calls_; }
    size_t count(Operation operation, const std::string& path) const;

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

  private:
    std::optional<std::error_code> fault(Operation operation, const std::string& path,
                                         const std::string& target = {});
    Rule rule_;
    PosixFileOperations real_;
    std::vector<Call> calls_;
};

// A rule that fails every call of the given operations on the given paths.
struct Fault {
    Operation operation;
    std::string path;
    std::error_code error;
};
FaultyFileOperations::Rule fail_always(std::vector<Fault> faults);

// Records every pause instead of sleeping.
class RecordingSleeper final : public Sleeper {
  public:
    void sleep_ms(uint32_t milliseconds) override { pauses.push_back(milliseconds); }
    std::vector<uint32_t> pauses;
};

// A helper system whose process, lock and start results are chosen by the test and that
// records what the run asked of it.
class FakeHelperSystem final : public HelperSystem {
  public:
    ProcessHandle open_result = kInvalidHandle;
    WaitResult wait_result = WaitResult::Signalled;
    LockHandle lock_result = 7;
    std::error_code start_result;

    std::vector<uint64_t> opened_processes;
    std::vector<uint32_t> waits;
    std::vector<ProcessHandle> closed_processes;
    std::vector<std::string> lock_paths;
    std::vector<LockHandle> closed_locks;
    struct Box {
        std::string caption;
        std::string text;
        MessageIcon icon;
    };
    std::vector<Box> boxes;
    struct Start {
        std::string executable;
        std::string current_folder;
    };
    std::vector<Start> starts;

    ProcessHandle open_process(uint64_t process_id) override;
    WaitResult wait_for_process(ProcessHandle process, uint32_t timeout_ms) override;
    void close_process(ProcessHandle process) override { closed_processes.push_back(process); }
    LockHandle open_lock_file(const std::string& path) override;
    void close_lock_handle(LockHandle lock) override { closed_locks.push_back(lock); }
    void show_message_box(std::string_view caption, std::string_view text,
                          MessageIcon icon) override;
    std::error_code start_program(const std::string& executable,
                                  const std::string& current_folder) override;
};

}  // namespace ordwick::update_helper::testing
