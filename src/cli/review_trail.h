// The review files of the tree and QEL imports: their exclusive creation, and the
// trail list of files the command owns and deletes when it ends, on success and
// on failure alike, ignoring deletion errors.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/run_status.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace ordwick {

class TrailList {
  public:
    TrailList() = default;
    TrailList(const TrailList&) = delete;
    TrailList& operator=(const TrailList&) = delete;
    ~TrailList() { clean_up(); }

    void add(std::string path) { paths_.push_back(std::move(path)); }
    // Forgets the paths without deleting them: the run that made them succeeded.
    void keep() { paths_.clear(); }
    void clean_up() {
        for (const std::string& path : paths_)
            (void)remove_file(path);
        paths_.clear();
    }

  private:
    std::vector<std::string> paths_;
};

// Creates `path` exclusively for writing. A name that is taken fails with the
// path, ": " and the system's text, so that the file in the way is named.
RunResult<File> create_exclusive(const std::string& path);

// Creates `path` exclusively, writes `text` whole and flushes it to the device.
// A file this call created but could not finish is removed again.
RunResult<File> write_review_file(const std::string& path, std::string_view text);

// Writes each (path, text) in order with write_review_file; on a failure the
// files this call wrote are removed again, so that all or none of them exist.
RunStatus write_review_files(
    std::initializer_list<std::pair<const std::string&, std::string_view>> files);

}  // namespace ordwick
