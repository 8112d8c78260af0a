// The QEL version 1 package file as the reader sees it: the validated table of
// contents (QelIndex) with its package, directory and file records and child slots.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/virtual_source.h"
#include "import/import_limits.h"

namespace ordwick {

inline constexpr uint32_t kQelAbsentDirectory = 0xFFFFFFFF;
inline constexpr uint64_t kQelSuperblockBytes = 128;
inline constexpr uint64_t kQelTocHeaderBytes = 48;
inline constexpr uint64_t kQelPackageRecordBytes = 64;
inline constexpr uint64_t kQelDirectoryRecordBytes = 24;
inline constexpr uint64_t kQelFileRecordBytes = 80;

struct QelPackage {
    uint64_t title_id = 0;
    uint32_t root = 0;
    uint32_t exefs = kQelAbsentDirectory;
    uint32_t romfs = kQelAbsentDirectory;
    uint32_t version = 0;
    uint8_t kind = 0;  // 0 base, 1 update, 2 add-on
    uint8_t flags = 0;
    uint64_t meta_offset = 0;
    uint32_t meta_size = 0;
    uint64_t index = 0;  // position in TOC order
};

struct QelDirectory {
    std::string name;
    uint32_t first_child = 0;
    uint32_t child_count = 0;
};

struct QelFile {
    std::string name;
    uint64_t decoded_size = 0;
    uint64_t data_offset = 0;
    uint64_t stored_size = 0;
    Digest content_sha256{};
    uint8_t codec = 0;  // 0 raw, 1 Zstandard
};

// The validated table of contents of one QEL file.
struct QelIndex {
    std::vector<QelPackage> packages;
    std::vector<QelDirectory> directories;
    std::vector<QelFile> files;
    std::vector<uint32_t> child_slots;
    uint64_t file_length = 0;

    // Node numbers: directories first, then files.
    bool is_directory_node(uint64_t node) const { return node < directories.size(); }
    bool is_file_node(uint64_t node) const {
        return node >= directories.size() && node - directories.size() < files.size();
    }
    uint64_t file_of_node(uint64_t node) const { return node - directories.size(); }
    uint64_t node_of_file(uint64_t file) const { return directories.size() + file; }
};

// An I/O result as a Result: the error becomes Io with the error's text.
template <typename T>
Result<T> qel_io(IoResult<T> result) {
    if (!result)
        return std::unexpected(io_error(result.error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

// InvalidInput "QEL: " followed by `reason`.
WriterError qel_error(std::string_view reason);

// Reads and validates the superblock, the TOC and every record of the QEL file
// open in `file`, repairs a RomFS child count written as 0 and checks that the
// child ranges tile the child-slot table.
Result<QelIndex> read_qel_index(SourceReader& file, const ImportLimits& limits);

// The name at `offset`/`length` of the string pool; a file name must be a single
// safe component.
Result<std::string> qel_entry_name(ByteSpan pool, uint32_t offset, uint32_t length,
                                   bool is_directory);

// "base", "update", "addon" or "unknown".
const char* package_kind_name(uint8_t kind);

// The text in front of every child-table error: declared and present slot counts
// and the first packages of the file.
std::string child_table_context(const QelIndex& index);

// The RomFS child-count repair and the child-table validation on a decoded index.
Status repair_romfs_child_counts(QelIndex& index);
Status validate_child_table(const QelIndex& index);

}  // namespace ordwick
