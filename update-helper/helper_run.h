// One run of the update helper: wait for the product to end, take the installation's lock,
// refuse leftovers, install the staged update, report the outcome, start the product again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_operations.h"
#include "platform/system.h"

namespace ordwick::update_helper {

inline constexpr std::string_view kLogName = ".update-helper.log";
inline constexpr std::string_view kStagingName = ".update-staging";
inline constexpr std::string_view kMessageCaption = "Vantrel update";
inline constexpr uint32_t kProductExitTimeoutMs = 120000;

// Log lines, one per outcome.
inline constexpr std::string_view kLogNotClosed =
    "Vantrel did not close in time, the update was not installed";
inline constexpr std::string_view kLogLockHeld =
    "Another update holds the lock, the update was not installed";
inline constexpr std::string_view kLogLeftovers =
    "Files from an earlier failed update are in .update-backup.tmp, the update was not installed";
inline constexpr std::string_view kLogInstalled = "Installed the staged update";
inline constexpr std::string_view kLogFilesLeftInBackup =
    "Install failed, some previous files are still in .update-backup.tmp: ";
inline constexpr std::string_view kLogPutBack =
    "Install failed, the previous files were put back: ";
inline constexpr std::string_view kLogNotStarted = "Could not start the program after the update";

// Message box texts.
inline constexpr std::string_view kBoxNotClosed =
    "Vantrel did not close in time, so the update was not installed. Your installation was not "
    "changed. Try the update again.";
inline constexpr std::string_view kBoxLockHeld =
    "Another Vantrel window is updating this installation, so this update was not installed. "
    "Start Vantrel again once it has finished.";
inline constexpr std::string_view kBoxLeftovers =
    "An earlier update could not put back some files of your previous version. They are kept in "
    ".update-backup.tmp in the Vantrel folder. Copy them back from there, or delete that folder "
    "if you no longer need them, then try the update again. Your installation was not changed.";
inline constexpr std::string_view kBoxFilesLeftInBackup =
    "Vantrel could not install the update, and some files of your previous version could not be "
    "put back. They are kept in .update-backup.tmp in the Vantrel folder. Copy them back from "
    "there, or download Vantrel again. Your settings and data are not affected.";
inline constexpr std::string_view kBoxPutBack =
    "Vantrel could not install the update. Your previous version was put back and will start "
    "now. See .update-helper.log in the Vantrel folder for details.";

// The lock file beside the product's executable: "." + its file name + ".lock".
std::string lock_file_path(const std::string& executable_path);

// Appends one line to ".update-helper.log" in the installation folder; failures are ignored.
void append_log_line(FileOperations& files, const std::string& installation_folder,
                     std::string_view line);

// Runs the helper on its split command line (nullopt when splitting failed) and returns the
// exit code: 0 installed and started, 1 any other outcome, 2 a bad command line.
int run_update_helper(const std::optional<std::vector<std::string>>& arguments,
                      HelperSystem& system, FileOperations& files, Sleeper& sleeper);

}  // namespace ordwick::update_helper
