// What is needed to read one file entry of a QEL package: one shared, read-only
// record per entry, made from the entry's QelFile record and the QEL file's path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"

namespace ordwick {

struct QelFile;

struct QelSourceFile {
    std::string entry_name;                       // the record's own name, used in read errors
    std::shared_ptr<const std::string> qel_path;  // shared path of the QEL file
    uint64_t data_offset = 0;
    uint64_t stored_size = 0;
    uint64_t decoded_size = 0;
    Digest content_sha256{};
    uint8_t codec = 0;  // 0 raw, 1 Zstandard
};

// The source record of `file` in the QEL file at `qel_path`.
QelSourceFile qel_source_file(const QelFile& file, std::shared_ptr<const std::string> qel_path);

}  // namespace ordwick
