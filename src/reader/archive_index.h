// An opened, validated archive: its decoded Catalog rows, Manifest tables,
// block and Media records, and what the readers keep of the committed header.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "reader/archive_records.h"
#include "reader/catalog_decoder.h"
#include "reader/catalog_extensions.h"
#include "reader/manifest_decoder.h"

namespace ordwick {

// What `source_index` means during an edit: which open file holds the bytes
// that a record addresses (no file has index 2). Opening for queries and
// export uses 0.
inline constexpr uint8_t kSourceArchive = 0;
inline constexpr uint8_t kSourceStagedAddition = 1;  // ".tq-repack-input"
inline constexpr uint8_t kSourceIcons = 3;           // ".tq-repack-icons"

// Owned by whoever opened it; borrows nothing, so it outlives its byte source.
struct ArchiveIndex {
    std::vector<ApplicationRow> applications;  // each with its source resources
    std::vector<ProgramRow> programs;
    std::vector<SnapshotRow> snapshots;
    // The Manifest tables: per directory its entry list, the File records and
    // the block-reference table (kept together so tree walks take them as one).
    DecodedManifest manifest;
    std::vector<StoredBlockRecord> blocks;
    std::vector<MediaRecord> media;
    std::vector<RetainedExtension> retained_extensions;
    // The directory of the extra file tree, which belongs to no snapshot.
    std::optional<uint32_t> extra_tree_root;
    // File index here to file index of the archive being edited; filled only
    // in the index of a staged native batch.
    std::map<uint32_t, uint32_t> inherited_files;
    uint64_t archive_size = 0;
    uint64_t generation = 0;
    uint64_t claimed_end = 0;
    uint64_t committed_slot = 0;
    std::optional<uint32_t> damaged_slot;  // a slot page that is neither a header nor zero
    uint64_t tail_start = 0;               // the Media region's offset, else the Catalog's
    uint8_t source_index = 0;
};

// Reads and validates the whole structure of an archive: header, Media,
// block index, Catalog, Manifest, source resources, the extra file tree and
// every snapshot's identity. Tables are charged on `memory`, which keeps the
// charges when the open returns. `source_index` is stamped into every Media,
// block and snapshot record and into the index.
Result<ArchiveIndex> open_archive(const ArchiveSource& source, uint8_t source_index,
                                  const WriterOptions& options, WriterMemory& memory);

// The source resource roots of every application against the format version
// and the Manifest: each a flat, unshared file set that no tree reaches.
Status check_source_resources(const ArchiveIndex& index, uint16_t format_version);

// Node and path-byte counts used by the extra file tree check.
struct ExtraTreeUsage {
    uint64_t nodes = 0;
    uint64_t path_bytes = 0;
};

// Proves the extra file tree at `root` is a proper tree of its own: nothing in
// it reached twice, shared with a snapshot or source resource, or pointed into
// from outside. Its charge ("extra file tree validation") is released again.
Result<ExtraTreeUsage> validate_extra_file_tree(const ArchiveIndex& index, uint32_t root,
                                                WriterMemory& memory, const WriterOptions& options);

}  // namespace ordwick
