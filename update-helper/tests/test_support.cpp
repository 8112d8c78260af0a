// Shared helpers of the update helper's tests.
#include "test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// The free functions set up folders and files, start real programs and read back what they left;
// the two classes stand in for the services that the update code calls. In FaultyFileOperations a
// call is first recorded and put to the rule by fault(), and reaches the real operations only when
// the rule gives no error; same_object alone goes straight through. FakeHelperSystem touches no
// process or lock: it records its arguments and returns preset results. A child from spawn_program
// has to be reaped once, by wait_exit_code or exit_code_if_ended.
extern char** environ;

namespace ordwick::update_helper::testing {
namespace fs = std::filesystem;

TempFolder::TempFolder(const std::string& parent) {
    const std::string base = parent.empty() ? fs::temp_directory_path().string() : parent;
    std::string pattern = base + "/update-helper-test-XXXXXX";
    // mkdtemp writes the chosen name over the six X's, so `pattern` holds the real path
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder below " + base);
    }
    path_ = pattern;
}

TempFolder::~TempFolder() {
    // The error_code overloads are used because an exception leaving a destructor would end the
    // test program.
    std::error_code ignored;
    // Folders made read-only by a test are opened again so that they can be removed.
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // is_directory follows links and so does permissions; without the link check, a folder
        // outside the temporary one could have its mode changed.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            // The iterator enters a folder only on its next increment, so the added rights come in
            // time for listing it.
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::remove_all(path_, ignored);
}

std::string TempFolder::operator/(std::string_view name) const {
    return path_ + "/" + std::string(name);
}

void write_file(const std::string& path, std::string_view content) {
    const fs::path target(path);
    // A bare file name has an empty parent path, for which there is nothing to create.
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream content;
    // For an empty file this sets the stream's failbit, but str() still gives "", so empty and
    // missing files stay distinct.
    content << in.rdbuf();
    return content.str();
}

bool path_exists(const std::string& path) {
    std::error_code ignored;
    // A dangling link counts as existing, since the link itself is examined.
    return fs::exists(fs::symlink_status(path, ignored));
}

void make_executable(const std::string& path) {
    // `add` keeps the other bits: 0644 becomes 0755.
    fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
}

Tree read_tree(const std::string& folder) {
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Keys are relative so that trees read from different folders can be compared directly.
        const std::string relative = entry.path().lexically_relative(folder).string();
        if (entry.is_directory() && !entry.is_symlink()) {
            tree[relative] = "<dir>";
        } else {
            tree[relative] = read_file(entry.path().string()).value_or("<unreadable>");
        }
    }
    return tree;
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Stopping at the end of the text means a final "\n" adds no empty line: "a\nb\n" gives two
    // lines, while "a\n\nb" gives three.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

pid_t spawn_program(const std::vector<std::string>& argv, const std::string& output_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_APPEND keeps what earlier programs wrote, so several runs can share one output file.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in the order added: standard output must already point to the file when
    // standard error is duplicated from it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // posix_spawn wants writable char pointers. `copies` must stay unchanged while `pointers`
    // refers to its strings. The first argument is used as a path without a PATH search, so `argv`
    // must not be empty.
    std::vector<std::string> copies(argv);
    std::vector<char*> pointers;
    for (std::string& argument : copies) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    pid_t child = -1;
    const int error =
        posix_spawn(&child, copies.front().c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself rather than setting errno.
    if (error != 0) {
        throw std::runtime_error("cannot start " + argv.front());
    }
    return child;
}

namespace {

// An exit with 3 gives 3; an end by SIGKILL gives 128 + 9 = 137.
int exit_code_of(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace

int wait_exit_code(pid_t child) {
    int status = 0;
    // A signal may interrupt the wait, which is then repeated; other failures, such as a child
    // already reaped, give -1.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return exit_code_of(status);
}

std::optional<int> exit_code_if_ended(pid_t child) {
    int status = 0;
    // With WNOHANG, 0 means still running. Getting the child's id also reaps it, so a further call
    // for the same child gives -1.
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) {
        return exit_code_of(status);
    }
    return ended == 0 ? std::nullopt : std::optional<int>(-1);
}

int run_program(const std::vector<std::string>& argv, const std::string& output_path) {
    return wait_exit_code(spawn_program(argv, output_path));
}

bool wait_for_lines(const std::string& path, size_t count) {
    for (int round = 0; round < 1000; ++round) {
        // A missing file counts as empty, and a last line still without its "\n" already counts as
        // a line.
        if (lines_of(read_file(path).value_or("")).size() >= count) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

size_t FaultyFileOperations::count(Operation operation, const std::string& path) const {
    size_t calls = 0;
    for (const Call& call : calls_) {
        // The target is not compared: a rename is counted under its source path.
        calls += call.operation == operation && call.path == path ? 1 : 0;
    }
    return calls;
}

std::optional<std::error_code> FaultyFileOperations::fault(Operation operation,
                                                           const std::string& path,
                                                           const std::string& target) {
    // Recorded before the rule is asked, so calls that are made to fail appear in calls() and
    // count() too.
    calls_.push_back({operation, path, target});
    return rule_ ? rule_(operation, path, target) : std::nullopt;
}

FileStatus FaultyFileOperations::status(const std::string& path) {
    // The test is whether the rule returned a value, not whether that value is an error: even a
    // default error_code keeps the call from the real operations.
    if (auto error = fault(Operation::Status, path)) {
        return {FileKind::Unknown, *error};
    }
    return real_.status(path);
}

FileStatus FaultyFileOperations::link_status(const std::string& path) {
    if (auto error = fault(Operation::LinkStatus, path)) {
        return {FileKind::Unknown, *error};
    }
    return real_.link_status(path);
}

std::error_code FaultyFileOperations::list_folder(const std::string& path,
                                                  std::vector<FolderEntry>& entries) {
    if (auto error = fault(Operation::ListFolder, path)) {
        return *error;
    }
    return real_.list_folder(path, entries);
}

std::error_code FaultyFileOperations::rename_replace(const std::string& from,
                                                     const std::string& to) {
    if (auto error = fault(Operation::Rename, from, to)) {
        return *error;
    }
    return real_.rename_replace(from, to);
}

std::error_code FaultyFileOperations::copy_file_replace(const std::string& from,
                                                        const std::string& to) {
    if (auto error = fault(Operation::Copy, from, to)) {
        return *error;
    }
    return real_.copy_file_replace(from, to);
}

std::error_code FaultyFileOperations::remove(const std::string& path) {
    if (auto error = fault(Operation::Remove, path)) {
        return *error;
    }
    return real_.remove(path);
}

std::error_code FaultyFileOperations::remove_all(const std::string& path) {
    if (auto error = fault(Operation::RemoveAll, path)) {
        return *error;
    }
    return real_.remove_all(path);
}

std::error_code FaultyFileOperations::create_folders(const std::string& path) {
    if (auto error = fault(Operation::CreateFolders, path)) {
        return *error;
    }
    return real_.create_folders(path);
}

bool FaultyFileOperations::same_object(const std::string& a, const std::string& b,
                                       std::error_code& error) {
    return real_.same_object(a, b, error);
}

std::optional<std::string> FaultyFileOperations::read_file(const std::string& path) {
    // The error itself is dropped, since nullopt is the only failure this method can report.
    if (fault(Operation::ReadFile, path)) {
        return std::nullopt;
    }
    return real_.read_file(path);
}

std::error_code FaultyFileOperations::write_file(const std::string& path, std::string_view bytes) {
    if (auto error = fault(Operation::WriteFile, path)) {
        return *error;
    }
    return real_.write_file(path, bytes);
}

std::error_code FaultyFileOperations::append_line(const std::string& path, std::string_view line) {
    if (auto error = fault(Operation::AppendLine, path)) {
        return *error;
    }
    return real_.append_line(path, line);
}

FaultyFileOperations::Rule fail_always(std::vector<Fault> faults) {
    // The list is moved into the closure, so the rule stays usable after fail_always returns.
    return [faults = std::move(faults)](Operation operation, const std::string& path,
                                        const std::string&) -> std::optional<std::error_code> {
        for (const Fault& fault : faults) {
            // The path is the first one of the call, so a fault on a copy or rename must name the
            // source. With several matches the first wins.
            if (fault.operation == operation && fault.path == path) {
                return fault.error;
            }
        }
        return std::nullopt;
    };
}

ProcessHandle FakeHelperSystem::open_process(uint64_t process_id) {
    opened_processes.push_back(process_id);
    return open_result;
}

WaitResult FakeHelperSystem::wait_for_process(ProcessHandle, uint32_t timeout_ms) {
    // Returns at once whatever the timeout; tests look at the recorded value instead of waiting.
    waits.push_back(timeout_ms);
    return wait_result;
}

LockHandle FakeHelperSystem::open_lock_file(const std::string& path) {
    lock_paths.push_back(path);
    return lock_result;
}

void FakeHelperSystem::show_message_box(std::string_view caption, std::string_view text,
                                        MessageIcon icon) {
    // The views are copied into strings because `boxes` may be read after the caller's text is
    // gone.
    boxes.push_back({std::string(caption), std::string(text), icon});
}

std::error_code FakeHelperSystem::start_program(const std::string& executable,
                                                const std::string& current_folder) {
    starts.push_back({executable, current_folder});
    return start_result;
}

}  // namespace ordwick::update_helper::testing
