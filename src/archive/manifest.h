// The Manifest section: the in-memory tables that file streaming fills
// (directories with their entries, File records, block references) and their
// serialization into the section bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"

namespace ordwick {

inline constexpr uint32_t kManifestHeaderSize = 96;
inline constexpr uint32_t kManifestDirectoryRecordSize = 16;
inline constexpr uint32_t kManifestFileRecordSize = 64;
inline constexpr uint32_t kManifestEntryRecordSize = 24;
inline constexpr uint64_t kMaxManifestDirectories = 0x1000000;
inline constexpr uint64_t kMaxManifestFiles = 0x2000000;
inline constexpr uint64_t kMaxManifestEntries = 0x3000000;

enum class EntryKind : uint8_t { Directory = 1, File = 2 };

// One named entry of a Manifest directory; `target` is a directory index for a
// directory and a File ID for a file.
struct ManifestEntry {
    std::string name;
    uint32_t target = 0;
    EntryKind kind = EntryKind::File;
};

// One written file: the SHA-256 of its logical bytes, its size, its chunk size
// and its range in the block-reference table.
struct FileRecord {
    Digest digest{};
    uint64_t logical_size = 0;
    uint32_t chunk_size = 0;
    uint32_t first_reference = 0;
    uint32_t reference_count = 0;
};

// The Manifest tables of one write: per directory (in index order) its entry
// list; the File table indexed by File ID; the block-reference table.
struct ManifestTables {
    std::vector<std::vector<ManifestEntry>> directories;
    std::vector<FileRecord> files;
    std::vector<uint32_t> block_references;
};

// The section bytes of the tables, built in one buffer of its final size that is
// charged to `memory` first.
Result<Bytes> serialize_manifest(const std::vector<std::vector<ManifestEntry>>& directories,
                                 const std::vector<FileRecord>& files,
                                 const std::vector<uint32_t>& block_references,
                                 const WriterOptions& options, WriterMemory& memory);

inline Result<Bytes> serialize_manifest(const ManifestTables& tables, const WriterOptions& options,
                                        WriterMemory& memory) {
    return serialize_manifest(tables.directories, tables.files, tables.block_references, options,
                              memory);
}

}  // namespace ordwick
