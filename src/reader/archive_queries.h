// The queries that answer questions about an archive by path: its summary with
// reclaimable and allocated space, one snapshot's NACP, presentation and file
// listing, and an application's source-resource trees. Each query opens the
// file, validates the whole archive, answers from the index and closes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/media_region.h"
#include "base/bytes.h"
#include "base/enums.h"
#include "base/error.h"
#include "base/options.h"
#include "platform/file.h"
#include "reader/archive_index.h"
#include "reader/archive_source.h"

namespace ordwick {

struct ProgramSummary {
    uint64_t program_id = 0;
    std::optional<ContentKey> content_id;
    ProgramKind kind = ProgramKind::Primary;

    bool operator==(const ProgramSummary&) const = default;
};

// One snapshot row as the command layer reads it.
struct SnapshotSummary {
    std::optional<uint64_t> program_id;
    // The add-on title ID of a snapshot kept in add-on form.
    std::optional<uint64_t> addon_title_id;
    // The native content reference: present exactly for a natively stored snapshot.
    std::optional<ContentKey> content_id;
    std::optional<Digest> build_id;
    std::vector<DependencyInput> dependencies;
    Digest identity{};
    uint32_t version = 0;
    SnapshotType snapshot_type = SnapshotType::Base;
    // A natively stored base whose native view is complete (it has a Build ID).
    bool complete_native_base = false;

    bool operator==(const SnapshotSummary&) const = default;
};

// One file of a source-resource root of an application.
struct SourceFileSummary {
    std::string name;
    uint64_t size = 0;
    Digest digest{};
    uint32_t kind = 0;  // the root's kind: 0 plain files, 1 system update

    bool operator==(const SourceFileSummary&) const = default;
};

struct ApplicationSummary {
    std::vector<ProgramSummary> programs;    // Catalog order
    std::vector<SnapshotSummary> snapshots;  // Catalog order
    std::vector<Bytes> rebuild_recipes;
    std::vector<SourceFileSummary> source_files;  // roots in order, files in entry order
    uint64_t application_id = 0;
    std::optional<Digest> metadata_source;
    uint8_t platform = 0;
};

struct ArchiveSummary {
    std::vector<ApplicationSummary> applications;  // Catalog order
    uint64_t reclaimable = 0;                      // 0 unless the reclaim figures were asked for
    std::optional<uint64_t> allocated;  // absent unless asked for and reported by the file system
    uint64_t generation = 0;            // the generation that was opened
    std::optional<uint32_t> damaged_slot;  // a header slot that is neither valid nor zero
};

struct SnapshotPresentation {
    std::optional<std::string> title;
    std::optional<std::string> publisher;
    std::optional<Bytes> display_media;
    std::optional<Bytes> nacp;
};

struct ListedBlock {
    std::vector<uint32_t> crcs;
    uint64_t offset = 0;  // absolute payload offset
    uint32_t block_id = 0;
    uint32_t stored_size = 0;
    uint32_t logical_size = 0;
    uint8_t codec = 0;

    bool operator==(const ListedBlock&) const = default;
};

struct ListedFile {
    std::string path;  // names from the tree's root joined with "/"
    std::vector<ListedBlock> blocks;
    uint64_t size = 0;
    Digest digest{};
    uint32_t chunk_size = 0;

    bool operator==(const ListedFile&) const = default;
};

// One Catalog row as the summary shows it.
SnapshotSummary summarize_snapshot(const SnapshotRow& row);

// The summary of the archive at `path`. With `verify`, its content is proven
// first; with `reclaim_figures`, the reclaimable bytes and the allocated size
// are measured.
Result<ArchiveSummary> summarize_archive(const std::string& path, const WriterOptions& options,
                                         bool verify, bool reclaim_figures);

// summarize_archive without the reclaim figures: the common way of reading an
// archive's contents.
Result<ArchiveSummary> load_archive_summary(const std::string& path, const WriterOptions& options,
                                            bool verify);
Result<ArchiveSummary> load_archive_summary(const std::filesystem::path& path,
                                            const WriterOptions& options, bool verify);

// The NACP payload of the snapshot with `identity`; nothing when the snapshot
// has no metadata or no NACP.
Result<std::optional<Bytes>> read_snapshot_nacp(const std::string& path, const Digest& identity,
                                                const WriterOptions& options);

// Title, publisher, NACP and (with `display_media`) the display media of the
// snapshot with `identity`; all absent for a snapshot without metadata.
Result<SnapshotPresentation> read_snapshot_presentation(const std::string& path,
                                                        const WriterOptions& options,
                                                        const Digest& identity, bool display_media);

// The payload of Media record `index` (kNoIndex: nothing), at most `limit`
// bytes, charged on `memory` and proven against the record's SHA-256.
Result<std::optional<Bytes>> read_media_payload(const std::vector<MediaRecord>& media,
                                                WriterMemory& memory, const ArchiveSource& source,
                                                uint32_t index, uint64_t limit);

// The files of the snapshot with `identity`, in tree-walk order.
Result<std::vector<ListedFile>> snapshot_file_listing(const std::string& path,
                                                      const Digest& identity,
                                                      const WriterOptions& options, bool verify);

// The (resource kind, files) of every source-resource root of the
// applications with `platform` and `application_id`, roots in row order.
Result<std::vector<std::pair<uint32_t, std::vector<ListedFile>>>> list_application_trees(
    const std::string& path, const WriterOptions& options, uint8_t platform,
    uint64_t application_id);

// The files of the tree below directory `root` (depth first, entry order).
Result<std::vector<ListedFile>> snapshot_listing(const ArchiveIndex& index, uint32_t root,
                                                 WriterMemory& memory);

// One ListedBlock per block reference of `file`, in reference order.
std::vector<ListedBlock> list_block_references(const ArchiveIndex& index, const FileRow& file);

// The bytes the file system has allocated to `file`.
Result<uint64_t> allocated_size(const File& file);

}  // namespace ordwick
