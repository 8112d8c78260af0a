// The review files of the tree and QEL imports: their exclusive creation, and the
// trail list of files the command owns and deletes when it ends, on success and
// on failure alike, ignoring deletion errors.
#pragma once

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
    void clean_up() {
        for (const std::string& path : paths_)
            (void)remove_file(path);
        paths_.clear();
    }

  private:
    std::vector<std::string> paths_;
};

// Creates `path` exclusively, writes `text` whole and flushes it to the device.
// A file this call created but could not finish is removed again.
RunResult<File> write_review_file(const std::string& path, std::string_view text);

}  // namespace ordwick
