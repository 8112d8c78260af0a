// One NCA file of a planned native snapshot: its name and the byte range of the
// package that holds it.
#pragma once

#include <cstdint>
#include <string>

namespace ordwick {

struct PlannedFile {
    std::string name;         // the NCA file name
    std::string source_path;  // the package that holds the bytes
    uint64_t offset = 0;      // start of the unit in that package
    uint64_t size = 0;

    bool operator==(const PlannedFile&) const = default;
};

}  // namespace ordwick
