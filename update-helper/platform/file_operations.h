// The file-system services of the update helper, as an interface so that tests can put a layer
// with chosen failures between the transaction and the disk; errors are platform error codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ordwick::update_helper {

enum class FileKind { NotFound, Regular, Directory, Link, Other, Unknown };

// The status of a path, following links. `NotFound` carries no error; `Unknown` is a status
// that could not be read and carries the error.
struct FileStatus {
    FileKind kind = FileKind::Unknown;
    std::error_code error;
};

// One entry of a folder listing: its name, its kind following links (`Other` when that status
// cannot be read) and whether the entry itself is a link.
struct FolderEntry {
    std::string name;
    FileKind kind = FileKind::Other;
    bool is_link = false;
};

class FileOperations {
  public:
    virtual ~FileOperations() = default;

    virtual FileStatus status(const std::string& path) = 0;
    // The status of the entry itself, not following a final link: `Link` for any link.
    virtual FileStatus link_status(const std::string& path) = 0;
    // Lists one folder in the order in which the platform yields its entries.
    virtual std::error_code list_folder(const std::string& path,
                                        std::vector<FolderEntry>& entries) = 0;
    // Moves a file or folder; an existing target file is replaced.
    virtual std::error_code rename_replace(const std::string& from, const std::string& to) = 0;
    // Copies a file's content (following links), replacing an existing target.
    virtual std::error_code copy_file_replace(const std::string& from, const std::string& to) = 0;
    // Removes a file or an empty folder; a missing path is no error.
    virtual std::error_code remove(const std::string& path) = 0;
    virtual std::error_code remove_all(const std::string& path) = 0;
    // Creates a folder with any missing parents.
    virtual std::error_code create_folders(const std::string& path) = 0;
    // Whether two paths name the same file-system object.
    virtual bool same_object(const std::string& a, const std::string& b,
                             std::error_code& error) = 0;
    // The whole content of a file; nullopt when it cannot be opened or read.
    virtual std::optional<std::string> read_file(const std::string& path) = 0;
    // Creates or truncates a file and writes the bytes as they are.
    virtual std::error_code write_file(const std::string& path, std::string_view bytes) = 0;
    // Appends one line and a newline to a text file, created when missing; one open per line.
    virtual std::error_code append_line(const std::string& path, std::string_view line) = 0;
};

// Waiting between attempts; tests replace it so that nothing sleeps for long.
class Sleeper {
  public:
    virtual ~Sleeper() = default;
    // Sleeps for the whole time, going on after an interruption for the time that remains.
    virtual void sleep_ms(uint32_t milliseconds) = 0;
};

}  // namespace ordwick::update_helper
