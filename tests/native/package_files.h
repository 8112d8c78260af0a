// Scratch folders of package files for the inventory tests: a fresh folder per
// test, removed afterwards, with helpers for files, folders, links and pipes.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/bytes.h"
#include "fixture/console_builder.h"
#include "native/scan_issue.h"
#include "native/source_package.h"
#include "platform/process.h"

namespace ordwick::test {

// Gives each test a directory tree of its own under the system's temporary directory and returns
// plain string paths into it. The tree lives exactly as long as the object, so returned paths must
// not be used after it is destroyed. The free functions below the class build DNSP bytes from a
// title spec and cut scan issues down to comparable, printable triples.
class PackageFolder {
  public:
    PackageFolder() {
        static std::atomic<int> counter{0};
        // The process ID keeps test processes running side by side apart, and the counter
        // separates folders within one process.
        root_ = std::filesystem::temp_directory_path() /
                ("ordwick-inventory-" + std::to_string(current_process_id()) + "-" +
                 std::to_string(counter++));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    ~PackageFolder() {
        std::error_code ignored;
        // The overload with an error code does not throw on a file system error; an exception
        // leaving a destructor would end the test program.
        std::filesystem::remove_all(root_, ignored);
    }
    // A copy would delete the same folder a second time, while the other object still uses it.
    PackageFolder(const PackageFolder&) = delete;
    PackageFolder& operator=(const PackageFolder&) = delete;

    std::string path(const std::string& relative = "") const {
        return relative.empty() ? root_.string() : (root_ / relative).string();
    }
    // Writes the file, creating the folders on its way.
    std::string write(const std::string& relative, ByteSpan bytes) const {
        std::filesystem::path file = root_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return file.string();
    }
    std::string folder(const std::string& relative) const {
        std::filesystem::create_directories(root_ / relative);
        return path(relative);
    }
    // The target is stored as given, so a relative one is resolved from the folder holding the
    // link.
    std::string link(const std::string& relative, const std::string& target) const {
        std::filesystem::create_symlink(target, root_ / relative);
        return path(relative);
    }
    std::string pipe(const std::string& relative) const {
        std::string p = path(relative);
        ::mkfifo(p.c_str(), 0600);
        return p;
    }

  private:
    std::filesystem::path root_;
};

// A DNSP of one content set.
inline Bytes dnsp_of(const fixture::TitleSpec& spec) {
    return fixture::build_dnsp(fixture::build_content_set(spec).files());
}

// (severity, code, message) of an issue, for compact expectations.
struct IssueText {
    int severity = 0;
    int code = 0;
    std::string message;
    bool operator==(const IssueText&) const = default;
};
// Drops the package and title ID; tests that care check those separately.
inline IssueText text_of(const ScanIssue& issue) {
    return {issue.severity, issue.code, issue.message};
}
inline std::vector<IssueText> texts_of(const std::vector<ScanIssue>& issues) {
    std::vector<IssueText> out;
    for (const ScanIssue& issue : issues)
        out.push_back(text_of(issue));
    return out;
}
inline std::ostream& operator<<(std::ostream& out, const IssueText& issue) {
    return out << "(" << issue.severity << ", " << issue.code << ") " << issue.message;
}

}  // namespace ordwick::test
