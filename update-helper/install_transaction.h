// The staged install transaction: moves the staged files of a new version into an installation,
// keeps every displaced file in ".update-backup.tmp", and puts everything back when a move fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/file_operations.h"
#include "relative_path.h"

namespace ordwick::update_helper {

inline constexpr std::string_view kBackupTmpName = ".update-backup.tmp";
inline constexpr std::string_view kBackupName = ".update-backup";
inline constexpr uint32_t kMoveAttempts = 10;
inline constexpr uint32_t kMoveRetryPauseMs = 200;

// One completed move of a path, in the order of the moves.
struct MoveRecord {
    RelativePath relative_path;
    bool backed_up = false;  // the installation's file went into the backup folder
    bool installed = false;  // the staged file went into the installation
};

struct RollbackContext {
    const std::vector<MoveRecord>& moves;
    std::string installation_folder;
    std::string staging_folder;
    std::string backup_tmp_folder;
};

// The services the transaction runs on.
struct TransactionServices {
    FileOperations& files;
    Sleeper& sleeper;
};

// True when ".update-backup.tmp" in the installation holds anything, is not a folder that can
// be listed, or its status cannot be read; false when it is missing or an empty folder.
bool has_leftover_backup(FileOperations& files, const std::string& installation_folder);

// The files to install: every regular file (or link to one) below the staging folder, except
// user data and the top-level manifest. Fails with the listing's error, or EILSEQ for a name
// that a manifest line cannot hold (not UTF-8, or holding a line break or a backslash).
std::error_code list_staged_files(FileOperations& files, const std::string& staging_folder,
                                  PathSet& staged);

// Moves one file or folder, creating the target's parent folders; up to ten attempts with a
// pause after each failed one, a copy and removal when the rename crosses devices.
std::error_code move_with_retry(TransactionServices services, const std::string& from,
                                const std::string& to);

// Undoes the recorded moves, newest first. Returns false when some backed-up file could not be
// moved back; the backup folder then stays, holding it.
bool roll_back(TransactionServices services, const RollbackContext& context);

// Installs the staging folder's files into the installation. True with the error cleared on
// success; false with the error set otherwise, the installation holding its previous files
// again except those whose move back failed, which stay in ".update-backup.tmp".
bool install_staged_update(TransactionServices services, const std::string& staging_folder,
                           const std::string& installation_folder, std::error_code& error);

}  // namespace ordwick::update_helper
