// Decoding a stored Manifest section into its tables, and the walks of a
// snapshot's tree that prove it is a proper tree with the stored identity.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "archive/manifest.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"
#include "reader/catalog_decoder.h"

namespace ordwick {

// The decoded tables use the writer's own records, so that an edit can write
// them back with serialize_manifest unchanged.
using EntryRow = ManifestEntry;
using FileRow = FileRecord;
using DecodedManifest = ManifestTables;

// Deepest directory below a snapshot root (the root itself is depth 0).
inline constexpr uint32_t kMaxTreeDepth = 256;

// The largest Manifest section read into memory (further bounded by the
// options' memory limit).
inline constexpr uint64_t kMaxManifestReadBytes = 4 * kGiB;

// What the Manifest decoder needs of the block index: how many blocks there
// are and the logical size of a block id below that count.
struct BlockSizes {
    uint64_t count = 0;
    std::function<uint32_t(uint32_t block_id)> logical_size;

    // Over any block table whose records have `logical_size`.
    template <typename BlockTable>
    static BlockSizes of(const BlockTable& blocks) {
        return BlockSizes{blocks.size(), [&blocks](uint32_t id) -> uint32_t {
                              return static_cast<uint32_t>(blocks[id].logical_size);
                          }};
    }
};

// The read limit of the Manifest section: the memory limit, at most 4 GiB.
uint64_t manifest_read_limit(const WriterOptions& options);

// Decodes the Manifest section bytes (`manifest_size` is the size the
// committed header gives). The caller has charged the section's size as
// "source Manifest section" and read it within manifest_read_limit; this
// checks the header, the table placement and every record, charging the
// decoded tables on `memory`.
Result<DecodedManifest> decode_manifest_section(ByteSpan section, uint64_t manifest_size,
                                                const BlockSizes& blocks,
                                                const WriterOptions& options, WriterMemory& memory);

// One node of a walked tree: the "/"-joined path from the snapshot root (empty
// for the root), the File index of a file node, and the node's kind.
struct TreeNode {
    std::string path;
    std::optional<uint32_t> file;
    EntryKind kind = EntryKind::Directory;

    bool operator==(const TreeNode&) const = default;
};

// (kind, index) pairs already reached in one walk.
using TreeVisitSet = std::set<std::pair<EntryKind, uint32_t>>;

// Nodes and path bytes a walk may still add; a walk that would pass either
// stops with the ResourceLimit error of the cumulative tree budget.
struct TreeBudget {
    uint64_t nodes = UINT64_MAX;
    uint64_t path_bytes = UINT64_MAX;
};

// Appends one node per entry below `directory` (depth first, in entry order,
// a directory's node before its children's) and adds the sizes of the files
// reached to `logical_size`. Start it with the root directory, "", depth 0, an
// empty visited set and `nodes` holding only the root node (see
// snapshot_root_node). With a `budget`, each appended node is taken from it.
Status validate_snapshot_tree(uint32_t directory, const std::string& path, uint32_t depth,
                              const DecodedManifest& manifest, TreeVisitSet& visited,
                              std::vector<TreeNode>& nodes, uint64_t& logical_size,
                              TreeBudget* budget = nullptr);

// The node that opens every walk: empty path, no file, a directory.
TreeNode snapshot_root_node();

// The whole walk of one snapshot from `root_directory`: its node list (root
// first) and the sum of its file sizes.
struct SnapshotTree {
    std::vector<TreeNode> nodes;
    uint64_t logical_size = 0;
};
Result<SnapshotTree> walk_snapshot_tree(uint32_t root_directory, const DecodedManifest& manifest,
                                        TreeBudget* budget = nullptr);

// Walks every snapshot in Catalog order and checks that the trees together
// stay within `node_budget` nodes and `path_byte_budget` path bytes, that each
// tree's files add up to the snapshot's logical size, and that each tree
// reproduces the snapshot's stored identity.
Status check_snapshot_identity(std::span<const SnapshotRow> snapshots,
                               const DecodedManifest& manifest, uint64_t node_budget,
                               uint64_t path_byte_budget);

}  // namespace ordwick
