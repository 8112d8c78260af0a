// The update helper's run from its command line to its exit code.
#include "helper_run.h"

#include <cstdlib>

#include "install_transaction.h"
#include "relative_path.h"

namespace ordwick::update_helper {
namespace {

// Closes the lock handle on every way out of the run once the lock is taken.
class LockGuard {
  public:
    LockGuard(HelperSystem& system, LockHandle lock) : system_(system), lock_(lock) {}
    ~LockGuard() { system_.close_lock_handle(lock_); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

  private:
    HelperSystem& system_;
    LockHandle lock_;
};

// On its own refusals the helper deletes only a staging folder named ".update-staging".
void delete_staging_if_named(FileOperations& files, const std::string& staging_folder) {
    if (last_component(staging_folder) == kStagingName) {
        (void)files.remove_all(staging_folder);
    }
}

// After a failed install: whether ".update-backup.tmp" is still there. A status that cannot be
// read counts as present, so that the helper never reports the previous version as put back,
// nor starts it, when it cannot tell.
bool backup_tmp_remains(FileOperations& files, const std::string& installation_folder) {
    return files.status(join_path(installation_folder, kBackupTmpName)).kind != FileKind::NotFound;
}

}  // namespace

std::string lock_file_path(const std::string& executable_path) {
    return join_path(parent_folder(executable_path),
                     "." + last_component(executable_path) + ".lock");
}

void append_log_line(FileOperations& files, const std::string& installation_folder,
                     std::string_view line) {
    (void)files.append_line(join_path(installation_folder, kLogName), line);
}

int run_update_helper(const std::optional<std::vector<std::string>>& arguments,
                      HelperSystem& system, FileOperations& files, Sleeper& sleeper) {
    if (!arguments || arguments->size() != 5) {
        return 2;
    }
    // Text that is not a number reads as 0, which names no process.
    const uint64_t process_id = std::strtoull((*arguments)[1].c_str(), nullptr, 10);
    const std::string& staging = (*arguments)[2];
    const std::string& installation = (*arguments)[3];
    const std::string& executable = (*arguments)[4];
    const auto log = [&](std::string_view line) { append_log_line(files, installation, line); };
    const auto show = [&](std::string_view text, MessageIcon icon) {
        system.show_message_box(kMessageCaption, text, icon);
    };

    const ProcessHandle product = system.open_process(process_id);
    if (product != kInvalidHandle) {
        const WaitResult waited = system.wait_for_process(product, kProductExitTimeoutMs);
        system.close_process(product);
        if (waited != WaitResult::Signalled) {
            log(kLogNotClosed);
            delete_staging_if_named(files, staging);
            show(kBoxNotClosed, MessageIcon::Information);
            return 1;
        }
    }

    const LockHandle lock = system.open_lock_file(lock_file_path(executable));
    if (!lock_handle_valid(lock)) {
        log(kLogLockHeld);
        show(kBoxLockHeld, MessageIcon::Information);
        return 1;
    }
    const LockGuard lock_guard(system, lock);

    if (has_leftover_backup(files, installation)) {
        log(kLogLeftovers);
        delete_staging_if_named(files, staging);
        show(kBoxLeftovers, MessageIcon::Information);
        return 1;
    }

    int exit_code = 0;
    std::error_code error;
    if (install_staged_update({files, sleeper}, staging, installation, error)) {
        log(kLogInstalled);
    } else if (backup_tmp_remains(files, installation)) {
        log(std::string(kLogFilesLeftInBackup) + error.message());
        show(kBoxFilesLeftInBackup, MessageIcon::Error);
        return 1;
    } else {
        log(std::string(kLogPutBack) + error.message());
        show(kBoxPutBack, MessageIcon::Error);
        exit_code = 1;
    }

    if (system.start_program(executable, installation)) {
        log(kLogNotStarted);
        return 1;
    }
    return exit_code;
}

}  // namespace ordwick::update_helper
