// The trail list of the tree imports: files the command owns and deletes when it
// ends, on success and on failure alike, ignoring deletion errors.
#pragma once

#include <string>
#include <utility>
#include <vector>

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

}  // namespace ordwick
