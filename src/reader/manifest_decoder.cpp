// Decoding the Manifest section: header, canonical table placement, File,
// block-reference, Entry and Directory records, and the snapshot tree walks.
#include "reader/manifest_decoder.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string_view>

#include "archive/input_plan.h"
#include "archive/layout.h"
#include "archive/snapshot_identity.h"
#include "base/utf8.h"

namespace ordwick {

namespace {

constexpr uint32_t kMinChunkLog2 = 16;
constexpr uint32_t kMaxChunkLog2 = 20;
constexpr uint32_t kBlockReferenceSize = 4;

WriterError integrity(const char* message) {
    return WriterError{WriterErrorKind::Integrity, message};
}

bool all_zero(ByteSpan bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// The offsets and counts that the header gives, once placement is proved.
struct ManifestLayout {
    uint32_t directory_count = 0;
    uint32_t file_count = 0;
    uint32_t entry_count = 0;
    uint32_t reference_count = 0;
    uint64_t file_table = 0;
    uint64_t entry_table = 0;
    uint64_t reference_table = 0;
    uint64_t pool_offset = 0;
    uint64_t pool_size = 0;
};

// One table of the canonical layout: it starts at the cursor rounded up to
// `alignment` and moves the cursor past its records; an empty table has
// offset 0 and takes no room.
Status place_table(uint64_t& cursor, uint64_t offset, uint64_t count, uint64_t record_size,
                   uint64_t alignment, const char* not_canonical, const char* overflow,
                   const char* empty_has_offset) {
    if (count == 0) {
        if (offset != 0)
            return std::unexpected(integrity(empty_has_offset));
        return {};
    }
    if (offset != OW_TRY(align_up(cursor, alignment)))
        return std::unexpected(integrity(not_canonical));
    uint64_t end = 0;
    if (__builtin_add_overflow(offset, count * record_size, &end))
        return std::unexpected(integrity(overflow));
    cursor = end;
    return {};
}

Result<ManifestLayout> read_manifest_header(ByteSpan section, uint64_t manifest_size,
                                            const WriterOptions& options) {
    if (section.size() < kManifestHeaderSize || section.size() != manifest_size ||
        std::memcmp(section.data(), "TQMF", 4) != 0 || load_u16le(section.data() + 4) != 1 ||
        load_u16le(section.data() + 6) != kManifestHeaderSize ||
        load_u64le(section.data() + 8) != manifest_size || !all_zero(section.subspan(80, 16))) {
        return std::unexpected(integrity("invalid Manifest header"));
    }
    const uint8_t* p = section.data();
    ManifestLayout layout;
    layout.directory_count = load_u32le(p + 16);
    layout.file_count = load_u32le(p + 20);
    layout.entry_count = load_u32le(p + 24);
    layout.reference_count = load_u32le(p + 28);
    if (layout.directory_count == 0 || layout.directory_count > kMaxManifestDirectories ||
        layout.file_count > kMaxManifestFiles || layout.entry_count > kMaxManifestEntries) {
        return std::unexpected(integrity("Manifest count exceeds TQ 0.1 limits"));
    }
    if (layout.directory_count > options.max_directories || layout.file_count > options.max_files ||
        layout.entry_count > options.max_entries) {
        return fail(WriterErrorKind::ResourceLimit,
                    "source Manifest exceeds configured record limits");
    }

    uint64_t cursor =
        kManifestHeaderSize + uint64_t{kManifestDirectoryRecordSize} * layout.directory_count;
    if (load_u64le(p + 32) != kManifestHeaderSize)
        return std::unexpected(integrity("Manifest directory table offset is not canonical"));
    layout.file_table = load_u64le(p + 40);
    OW_TRY(place_table(cursor, layout.file_table, layout.file_count, kManifestFileRecordSize, 8,
                       "Manifest file table offset is not canonical", "file table range overflow",
                       "empty file table has an offset"));
    layout.entry_table = load_u64le(p + 48);
    OW_TRY(place_table(cursor, layout.entry_table, layout.entry_count, kManifestEntryRecordSize, 8,
                       "Manifest Entry table offset is not canonical", "Entry table range overflow",
                       "empty Entry table has an offset"));
    layout.reference_table = load_u64le(p + 56);
    OW_TRY(place_table(cursor, layout.reference_table, layout.reference_count, kBlockReferenceSize,
                       4, "Manifest block-reference offset is not canonical",
                       "block-reference range overflow",
                       "empty block-reference table has an offset"));
    layout.pool_offset = load_u64le(p + 64);
    layout.pool_size = load_u64le(p + 72);
    uint64_t pool_end = 0;
    if (layout.pool_offset != OW_TRY(align_up(cursor, 8)) ||
        __builtin_add_overflow(layout.pool_offset, layout.pool_size, &pool_end) ||
        pool_end != manifest_size) {
        return std::unexpected(integrity("Manifest path pool placement or size is invalid"));
    }
    return layout;
}

template <typename Table>
Status reserve_table(Table& table, size_t count, const char* message) {
    try {
        table.reserve(count);
    } catch (const std::exception&) {
        return fail(WriterErrorKind::ResourceLimit, message);
    }
    return {};
}

Status decode_files(ByteSpan section, const ManifestLayout& layout, const WriterOptions& options,
                    std::vector<FileRow>& files) {
    OW_TRY(reserve_table(files, layout.file_count, "unable to reserve Manifest file records"));
    for (uint32_t i = 0; i < layout.file_count; ++i) {
        ByteSpan record = section.subspan(layout.file_table + uint64_t{kManifestFileRecordSize} * i,
                                          kManifestFileRecordSize);
        FileRow file;
        file.logical_size = load_u64le(record.data());
        file.first_reference = load_u32le(record.data() + 8);
        file.reference_count = load_u32le(record.data() + 12);
        uint8_t log2 = record[16];
        if (file.logical_size > options.max_file_size) {
            return fail(WriterErrorKind::ResourceLimit,
                        "source file exceeds configured size limit");
        }
        if (log2 < kMinChunkLog2 || log2 > kMaxChunkLog2 || !all_zero(record.subspan(17, 3)) ||
            !all_zero(record.subspan(52, 12))) {
            return std::unexpected(integrity("invalid Manifest File record"));
        }
        file.chunk_size = uint32_t{1} << log2;
        std::memcpy(file.digest.data(), record.data() + 20, file.digest.size());
        uint64_t needed = file.logical_size / file.chunk_size +
                          (file.logical_size % file.chunk_size != 0 ? 1 : 0);
        uint64_t end = uint64_t{file.first_reference} + file.reference_count;
        if (needed != file.reference_count || end > UINT32_MAX || end > layout.reference_count) {
            return std::unexpected(integrity("File block-reference range does not match its size"));
        }
        files.push_back(file);
    }
    return {};
}

Status decode_block_references(ByteSpan section, const ManifestLayout& layout,
                               const BlockSizes& blocks, std::vector<uint32_t>& references) {
    OW_TRY(reserve_table(references, layout.reference_count,
                         "unable to reserve block-reference array"));
    for (uint32_t i = 0; i < layout.reference_count; ++i) {
        uint32_t id =
            load_u32le(section.data() + layout.reference_table + uint64_t{kBlockReferenceSize} * i);
        if (id >= blocks.count)
            return std::unexpected(integrity("Manifest references a missing block"));
        references.push_back(id);
    }
    return {};
}

// Every block of a file but its last holds one whole chunk; the last the rest.
Status check_file_coverage(const std::vector<FileRow>& files,
                           const std::vector<uint32_t>& references, const BlockSizes& blocks) {
    for (const FileRow& file : files) {
        uint64_t remaining = file.logical_size;
        for (uint32_t k = 0; k < file.reference_count; ++k) {
            uint64_t expected = std::min<uint64_t>(remaining, file.chunk_size);
            if (blocks.logical_size(references[file.first_reference + k]) != expected) {
                return std::unexpected(
                    integrity("file block logical size disagrees with its chunk position"));
            }
            remaining -= expected;
        }
    }
    return {};
}

bool is_unsafe_component(std::string_view name) {
    return name.find('\0') != std::string_view::npos || name == "." || name == ".." ||
           name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos;
}

Status decode_entries(ByteSpan section, const ManifestLayout& layout, const WriterOptions& options,
                      WriterMemory& memory, std::vector<EntryRow>& entries) {
    OW_TRY(reserve_table(entries, layout.entry_count, "unable to reserve Manifest entries"));
    for (uint32_t i = 0; i < layout.entry_count; ++i) {
        ByteSpan record = section.subspan(
            layout.entry_table + uint64_t{kManifestEntryRecordSize} * i, kManifestEntryRecordSize);
        uint64_t name_offset = load_u64le(record.data());
        uint32_t name_length = load_u32le(record.data() + 8);
        uint32_t target = load_u32le(record.data() + 12);
        uint8_t kind = record[16];
        if (name_length > options.max_name_bytes) {
            return fail(WriterErrorKind::ResourceLimit,
                        "source path component exceeds configured byte limit");
        }
        if ((kind != static_cast<uint8_t>(EntryKind::Directory) &&
             kind != static_cast<uint8_t>(EntryKind::File)) ||
            !all_zero(record.subspan(17, 7))) {
            return std::unexpected(integrity("invalid Manifest Entry flags or kind"));
        }
        if (name_offset < layout.pool_offset)
            return std::unexpected(integrity("entry name precedes path pool"));
        uint64_t in_pool = name_offset - layout.pool_offset;
        uint64_t name_end = 0;
        if (__builtin_add_overflow(in_pool, uint64_t{name_length}, &name_end))
            return std::unexpected(integrity("entry name range overflow"));
        if (name_length == 0 || name_end > layout.pool_size)
            return std::unexpected(integrity("entry name is outside the path pool"));
        std::string_view name(reinterpret_cast<const char*>(section.data() + name_offset),
                              name_length);
        if (is_unsafe_component(name))
            return std::unexpected(integrity("unsafe Manifest path component"));
        OW_TRY(charge_writer_memory(memory, name_length, "source Manifest entry names"));
        if (!is_valid_utf8(name))
            return std::unexpected(integrity("Manifest path is not UTF-8"));
        EntryKind entry_kind = static_cast<EntryKind>(kind);
        uint32_t limit =
            entry_kind == EntryKind::Directory ? layout.directory_count : layout.file_count;
        if (target >= limit)
            return std::unexpected(integrity("Manifest Entry target is out of range"));
        entries.push_back(EntryRow{std::string(name), target, entry_kind});
    }
    return {};
}

Status decode_directories(ByteSpan section, const ManifestLayout& layout,
                          std::vector<EntryRow>& entries,
                          std::vector<std::vector<EntryRow>>& directories) {
    OW_TRY(reserve_table(directories, layout.directory_count,
                         "unable to reserve Manifest directories"));
    uint64_t running = 0;
    for (uint32_t d = 0; d < layout.directory_count; ++d) {
        const uint8_t* record =
            section.data() + kManifestHeaderSize + uint64_t{kManifestDirectoryRecordSize} * d;
        uint32_t first = load_u32le(record);
        uint32_t count = load_u32le(record + 4);
        if (first != running || load_u32le(record + 8) != 0 || load_u32le(record + 12) != 0 ||
            uint64_t{first} + count > layout.entry_count) {
            return std::unexpected(
                integrity("invalid Manifest Directory record or Entry partition"));
        }
        std::vector<EntryRow> list;
        OW_TRY(reserve_table(list, count, "unable to reserve directory entries"));
        for (uint32_t k = 0; k < count; ++k) {
            EntryRow& entry = entries[first + k];
            if (!list.empty() && !(list.back().name < entry.name)) {
                return std::unexpected(integrity("directory entry names are not strictly sorted"));
            }
            list.push_back(std::move(entry));
        }
        directories.push_back(std::move(list));
        running += count;
    }
    if (running != layout.entry_count)
        return std::unexpected(integrity("Manifest Entry table has unowned records"));
    return {};
}

const char* const kTreeBudgetExceeded =
    "cumulative snapshot tree nodes or path bytes exceed the reader limit";

Status take_from_budget(TreeBudget* budget, uint64_t path_bytes) {
    if (!budget)
        return {};
    if (budget->nodes == 0 || budget->path_bytes < path_bytes)
        return fail(WriterErrorKind::ResourceLimit, kTreeBudgetExceeded);
    budget->nodes -= 1;
    budget->path_bytes -= path_bytes;
    return {};
}

}  // namespace

uint64_t manifest_read_limit(const WriterOptions& options) {
    return std::min(options.memory_limit, kMaxManifestReadBytes);
}

Result<DecodedManifest> decode_manifest_section(ByteSpan section, uint64_t manifest_size,
                                                const BlockSizes& blocks,
                                                const WriterOptions& options,
                                                WriterMemory& memory) {
    ManifestLayout layout = OW_TRY(read_manifest_header(section, manifest_size, options));
    uint64_t table_bytes = uint64_t{56} * layout.file_count +
                           uint64_t{24} * layout.directory_count +
                           uint64_t{4} * layout.reference_count + uint64_t{64} * layout.entry_count;
    OW_TRY(charge_writer_memory(memory, table_bytes, "decoded source Manifest tables"));

    DecodedManifest manifest;
    OW_TRY(decode_files(section, layout, options, manifest.files));
    OW_TRY(decode_block_references(section, layout, blocks, manifest.block_references));
    OW_TRY(check_file_coverage(manifest.files, manifest.block_references, blocks));
    std::vector<EntryRow> entries;
    OW_TRY(decode_entries(section, layout, options, memory, entries));
    OW_TRY(decode_directories(section, layout, entries, manifest.directories));
    return manifest;
}

TreeNode snapshot_root_node() {
    return TreeNode{std::string(), std::nullopt, EntryKind::Directory};
}

Status validate_snapshot_tree(uint32_t directory, const std::string& path, uint32_t depth,
                              const DecodedManifest& manifest, TreeVisitSet& visited,
                              std::vector<TreeNode>& nodes, uint64_t& logical_size,
                              TreeBudget* budget) {
    if (depth > kMaxTreeDepth || !visited.emplace(EntryKind::Directory, directory).second) {
        return std::unexpected(
            integrity("snapshot directory tree is cyclic, shared internally, or too deep"));
    }
    if (directory >= manifest.directories.size())
        return std::unexpected(integrity("snapshot root or child directory is out of range"));
    for (const EntryRow& entry : manifest.directories[directory]) {
        std::string child = OW_TRY(join_logical_path(path, entry.name));
        OW_TRY(take_from_budget(budget, child.size()));
        if (entry.kind == EntryKind::Directory) {
            nodes.push_back(TreeNode{child, std::nullopt, EntryKind::Directory});
            OW_TRY(validate_snapshot_tree(entry.target, child, depth + 1, manifest, visited, nodes,
                                          logical_size, budget));
            continue;
        }
        if (entry.target >= manifest.files.size())
            return std::unexpected(integrity("tree references missing File record"));
        if (!visited.emplace(EntryKind::File, entry.target).second)
            return std::unexpected(integrity("File record repeated within one snapshot"));
        if (__builtin_add_overflow(logical_size, manifest.files[entry.target].logical_size,
                                   &logical_size)) {
            return std::unexpected(integrity("snapshot logical size overflow"));
        }
        nodes.push_back(TreeNode{std::move(child), entry.target, EntryKind::File});
    }
    return {};
}

Result<SnapshotTree> walk_snapshot_tree(uint32_t root_directory, const DecodedManifest& manifest,
                                        TreeBudget* budget) {
    SnapshotTree tree;
    OW_TRY(take_from_budget(budget, 0));
    tree.nodes.push_back(snapshot_root_node());
    TreeVisitSet visited;
    OW_TRY(validate_snapshot_tree(root_directory, std::string(), 0, manifest, visited, tree.nodes,
                                  tree.logical_size, budget));
    return tree;
}

Status check_snapshot_identity(std::span<const SnapshotRow> snapshots,
                               const DecodedManifest& manifest, uint64_t node_budget,
                               uint64_t path_byte_budget) {
    uint64_t total_nodes = 0;
    uint64_t total_path_bytes = 0;
    for (const SnapshotRow& snapshot : snapshots) {
        // The walk itself stops at the budget, so that one hostile tree of
        // long names cannot build an unbounded node list before the check.
        // The totals never pass the budgets here (the check below returns).
        TreeBudget budget{node_budget - total_nodes, path_byte_budget - total_path_bytes};
        SnapshotTree tree = OW_TRY(walk_snapshot_tree(snapshot.root_directory, manifest, &budget));
        total_nodes = saturating_add(total_nodes, tree.nodes.size());
        for (const TreeNode& node : tree.nodes)
            total_path_bytes = saturating_add(total_path_bytes, node.path.size());
        if (total_nodes > node_budget || total_path_bytes > path_byte_budget) {
            return fail(WriterErrorKind::ResourceLimit, kTreeBudgetExceeded);
        }
        if (tree.logical_size != snapshot.logical_size) {
            return std::unexpected(
                integrity("Snapshot logical size disagrees with its Manifest tree"));
        }

        // Each file node names its File record through a compact source list.
        std::vector<IdentityNode> nodes;
        std::vector<uint32_t> file_sources;
        nodes.reserve(tree.nodes.size());
        for (TreeNode& node : tree.nodes) {
            IdentityNode identity_node;
            identity_node.full_path = std::move(node.path);
            identity_node.kind = static_cast<uint8_t>(node.kind);
            if (node.file) {
                identity_node.file_source = static_cast<uint32_t>(file_sources.size());
                file_sources.push_back(*node.file);
            }
            nodes.push_back(std::move(identity_node));
        }
        SnapshotIdentityScope scope;
        scope.platform = snapshot.platform;
        scope.application_id = snapshot.application_id;
        scope.program_id = snapshot.program_id;
        scope.snapshot_type = snapshot.snapshot_type;
        scope.numeric_version = snapshot.version;
        scope.content_key = snapshot.content_key;
        Digest identity =
            OW_TRY(compute_snapshot_identity(scope, nodes, file_sources, manifest.files));
        if (identity != snapshot.identity) {
            return std::unexpected(
                integrity("Snapshot canonical identity does not match its logical tree"));
        }
    }
    return {};
}

}  // namespace ordwick
