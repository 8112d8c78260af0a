// Opening an archive: the readers of header, Media, block index, Catalog and
// Manifest in their fixed order, then the checks that only the whole can show:
// source resources, the extra file tree and every snapshot's identity.
#include <algorithm>
#include <set>

#include "base/bytes.h"
#include "reader/archive_index.h"
#include "reader/archive_views.h"

namespace ordwick {

namespace {

// All snapshot trees and the extra tree together stay within these.
constexpr uint64_t kMaxTreeNodes = 16'000'000;
constexpr uint64_t kMaxTreePathBytes = 512 * kMiB;
constexpr uint64_t kMaxSourceResourceRoots = 4096;
constexpr const char* kSystemUpdateFileName = "partition.hfs0";

std::unexpected<WriterError> integrity(const char* message) {
    return fail(WriterErrorKind::Integrity, message);
}

}  // namespace

// Every root is first tested alone, and its index goes into one set. The snapshot roots and
// directory entries are then held against that set, so a root that passes is reached through its
// application's record and nothing else. An archive with no source resources returns before any of
// this work.
Status check_source_resources(const ArchiveIndex& index, uint16_t format_version) {
    uint64_t total = 0;
    for (const ApplicationRow& app : index.applications)
        total = saturating_add(total, app.source_resources.size());
    // The version and the presence of resources must agree both ways: the source resource version
    // with none listed fails, and so does any other version with one or more. A total of exactly
    // 4096 still passes.
    if (total > kMaxSourceResourceRoots ||
        (format_version == kFormatVersionWithSourceResources) != (total != 0)) {
        return integrity("format version disagrees with source resources");
    }
    if (total == 0)
        return {};

    const auto& directories = index.manifest.directories;
    std::set<uint32_t> roots;
    for (const ApplicationRow& app : index.applications) {
        for (const SourceResourceRoot& root : app.source_resources) {
            if (roots.contains(root.directory))
                return integrity("shared source resource root");
            // This bound has to hold before the index is used on the directory table below. The
            // set therefore only ever holds indices that exist.
            if (root.directory >= directories.size())
                return integrity("source resource root out of range");
            roots.insert(root.directory);
            const std::vector<EntryRow>& entries = directories[root.directory];
            // Emptiness needs its own test, because any_of is false for an empty range and an
            // empty directory would otherwise pass as flat.
            if (entries.empty() ||
                std::any_of(entries.begin(), entries.end(),
                            [](const EntryRow& e) { return e.kind != EntryKind::File; })) {
                return integrity("source resource must be a nonempty flat file set");
            }
            if (root.kind == kSourceResourceSystemUpdate &&
                (entries.size() != 1 || entries[0].name != kSystemUpdateFileName)) {
                return integrity("system update resource must contain partition.hfs0");
            }
            // Sorting a copy brings equal file indices together and leaves the directory's entry
            // order alone: targets 7, 3, 7 become 3, 7, 7 and the adjacent pair is found. The list
            // is rebuilt for each root, so two roots may still name the same file.
            std::vector<uint32_t> targets;
            targets.reserve(entries.size());
            for (const EntryRow& e : entries)
                targets.push_back(e.target);
            std::sort(targets.begin(), targets.end());
            if (std::adjacent_find(targets.begin(), targets.end()) != targets.end())
                return integrity("repeated file in source resource");
        }
    }
    // This pass and the next need the complete set of roots, so they run after the loop over all
    // applications.
    for (const SnapshotRow& snapshot : index.snapshots) {
        if (roots.contains(snapshot.root_directory))
            return integrity("source resource root belongs to a snapshot");
    }
    // Every directory in the table is scanned, whether or not some tree reaches it.
    for (const std::vector<EntryRow>& entries : directories) {
        for (const EntryRow& e : entries) {
            if (e.kind == EntryKind::Directory && roots.contains(e.target))
                return integrity("source resource root is a child directory");
        }
    }
    return {};
}

namespace {

// The walk of the extra file tree, marking every directory and file it reaches.
class ExtraTreeWalk {
  public:
    ExtraTreeWalk(const DecodedManifest& manifest, const WriterOptions& options)
        : manifest_(manifest),
          options_(options),
          directory_marks_(manifest.directories.size(), 0),
          file_marks_(manifest.files.size(), 0) {}

    // Takes the length of the path instead of its text, since only the byte total counts towards
    // the budget. A directory is charged here on entry, while a file is charged in its parent's
    // loop. Marks are never cleared, so arriving twice at a directory fails whether the cause is a
    // cycle or two parents.
    Status traverse(uint32_t directory, uint64_t path_length, uint32_t depth) {
        // Depth 256 is accepted and 257 refused. The range test must come before the mark is read.
        if (depth > kMaxTreeDepth || directory >= directory_marks_.size() ||
            directory_marks_[directory]) {
            return integrity("extra directory is repeated, cyclic, or too deep");
        }
        // The mark is set before the entries are followed, so a descendant that points back here
        // is caught instead of recursing again.
        directory_marks_[directory] = 1;
        usage_.nodes += 1;
        usage_.path_bytes += path_length;
        for (const EntryRow& entry : manifest_.directories[directory]) {
            OW_TRY(check_write_cancelled(options_));
            // Length of the child's joined path, with one byte for the slash except directly below
            // the root. Under "a/b" (3 bytes), "c.txt" gives 3 + 1 + 5 = 9.
            const uint64_t q =
                path_length != 0 ? path_length + 1 + entry.name.size() : entry.name.size();
            // Tested before the entry is charged, so neither total can pass its limit. The path
            // length is compared with what remains, which avoids a sum that could overflow.
            if (usage_.nodes >= kMaxTreeNodes ||
                saturating_sub(kMaxTreePathBytes, usage_.path_bytes) < q) {
                return fail(WriterErrorKind::ResourceLimit, "extra file traversal budget exceeded");
            }
            if (entry.kind == EntryKind::Directory) {
                // The child's node and its q path bytes are added by the nested call; adding them
                // here too would count each directory twice.
                OW_TRY(traverse(entry.target, q, depth + 1));
                continue;
            }
            if (entry.target >= file_marks_.size() || file_marks_[entry.target])
                return integrity("extra file record is repeated");
            file_marks_[entry.target] = 1;
            usage_.nodes += 1;
            usage_.path_bytes += q;
        }
        return {};
    }

    // An index outside the table counts as unmarked, so callers can pass an entry's target without
    // checking it first.
    bool directory_marked(uint32_t d) const {
        return d < directory_marks_.size() && directory_marks_[d];
    }
    bool file_marked(uint32_t f) const { return f < file_marks_.size() && file_marks_[f]; }
    const ExtraTreeUsage& usage() const { return usage_; }

  private:
    const DecodedManifest& manifest_;
    const WriterOptions& options_;
    std::vector<uint8_t> directory_marks_;
    std::vector<uint8_t> file_marks_;
    ExtraTreeUsage usage_;
};

}  // namespace

// Walks the extra tree to mark what it owns, then shows that nothing outside leads into it. The
// usage it returns is what the caller takes off the budget for the snapshot trees.
Result<ExtraTreeUsage> validate_extra_file_tree(const ArchiveIndex& index, uint32_t root,
                                                WriterMemory& memory,
                                                const WriterOptions& options) {
    const DecodedManifest& manifest = index.manifest;
    if (root >= manifest.directories.size())
        return integrity("extra file root out of range");
    if (manifest.directories[root].empty())
        return integrity("extra file root is empty");
    // One byte for each directory and file, matching the two mark arrays of the walk. The first
    // count is widened to 64 bits before the addition.
    const uint64_t charge = uint64_t{manifest.directories.size()} + manifest.files.size();
    OW_TRY(charge_writer_memory(memory, charge, "extra file tree validation"));

    ExtraTreeWalk walk(manifest, options);
    OW_TRY(walk.traverse(root, 0, 0));
    // Testing just the root is enough here. A tree with an unmarked root could enter the extra
    // tree only through an entry from an unmarked directory to a marked target, and the last loop
    // refuses those.
    for (const SnapshotRow& snapshot : index.snapshots) {
        if (walk.directory_marked(snapshot.root_directory))
            return integrity("extra files overlap another root");
    }
    for (const ApplicationRow& app : index.applications) {
        for (const SourceResourceRoot& resource : app.source_resources) {
            if (walk.directory_marked(resource.directory))
                return integrity("extra files overlap another root");
        }
    }
    // Marked directories are skipped because their entries are the extra tree's own links.
    for (uint32_t d = 0; d < manifest.directories.size(); ++d) {
        if (walk.directory_marked(d))
            continue;
        OW_TRY(check_write_cancelled(options));
        for (const EntryRow& entry : manifest.directories[d]) {
            const bool marked = entry.kind == EntryKind::Directory
                                    ? walk.directory_marked(entry.target)
                                    : walk.file_marked(entry.target);
            if (marked)
                return integrity("extra file tree is referenced from another tree");
        }
    }
    release_writer_memory(memory, charge);
    return walk.usage();
}

Result<ArchiveIndex> open_archive(const ArchiveSource& source, uint8_t source_index,
                                  const WriterOptions& options, WriterMemory& memory) {
    OW_TRY(check_write_cancelled(options));
    const CommittedHeader header = OW_TRY(read_committed_header(source, options));

    ArchiveIndex index;
    // Media and block index come first because later steps read them: the Catalog decoder takes
    // the media, and the Manifest decoder takes the block sizes.
    index.media = OW_TRY(read_media_region(source, header, source_index));
    index.blocks = OW_TRY(read_block_index(source, header, options, memory, source_index));

    {
        // The header bounds the Catalog at 16 MiB.
        const Bytes catalog = OW_TRY(read_section_bytes(
            source, header.catalog_offset, header.catalog_size, UINT64_MAX, "Catalog"));
        DecodedCatalog decoded = OW_TRY(decode_catalog(catalog, index.media, source_index, memory));
        index.applications = std::move(decoded.applications);
        index.programs = std::move(decoded.programs);
        index.snapshots = std::move(decoded.snapshots);
        index.retained_extensions = std::move(decoded.retained_extensions);
        index.extra_tree_root = decoded.extra_tree_root;
    }
    {
        OW_TRY(charge_writer_memory(memory, header.manifest_size, "source Manifest section"));
        const Bytes section =
            OW_TRY(read_section_bytes(source, header.manifest_offset, header.manifest_size,
                                      manifest_read_limit(options), "Manifest"));
        // The block size lookup holds a reference to index.blocks, so that table must be filled
        // already and stay in place during the call.
        index.manifest = OW_TRY(decode_manifest_section(
            section, header.manifest_size, BlockSizes::of(index.blocks), options, memory));
    }

    OW_TRY(check_source_resources(index, header.format_version));
    ExtraTreeUsage extra;
    if (index.extra_tree_root)
        extra = OW_TRY(validate_extra_file_tree(index, *index.extra_tree_root, memory, options));
    // Runs after the extra tree because it gets only what that tree left over: with 1,000,000
    // nodes used there, the snapshots may have 15,000,000 together.
    OW_TRY(check_snapshot_identity(index.snapshots, index.manifest,
                                   saturating_sub(kMaxTreeNodes, extra.nodes),
                                   saturating_sub(kMaxTreePathBytes, extra.path_bytes)));

    // These header values are copied once all checks have passed, and before the damaged slot
    // report, which is handed the index.
    index.archive_size = header.archive_size;
    index.generation = header.generation;
    index.claimed_end = header.claimed_end;
    index.committed_slot = header.committed_slot;
    index.damaged_slot = header.damaged_slot;
    index.tail_start = header.tail_start();
    index.source_index = source_index;
    report_damaged_slot(index, options);
    return index;
}

}  // namespace ordwick
