// Snapshot identity: the content key, the canonical listing and its SHA-256,
// pending identities and the canonical order of a snapshot's dependencies.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "archive/writer_input.h"
#include "base/bytes.h"
#include "base/enums.h"
#include "base/error.h"

namespace ordwick {

// The 16 bytes that name what a snapshot holds.
using ContentKey = std::array<uint8_t, 16>;

// The add-on title ID as 8 little-endian bytes and 8 zero bytes, else the
// Content ID, else 16 zero bytes.
ContentKey snapshot_content_key(const SnapshotInput& snapshot);

inline constexpr uint8_t kIdentityDirectory = 1;
inline constexpr uint8_t kIdentityFile = 2;

// One node of a snapshot's logical tree. The root node has the empty path and
// kind 1; a file node (kind 2) carries its index into the file-source map.
struct IdentityNode {
    std::string full_path;
    uint8_t kind = kIdentityDirectory;
    std::optional<uint32_t> file_source;
};

// The owner and kind fields that open the listing.
struct SnapshotIdentityScope {
    Platform platform = Platform::Unknown;
    uint64_t application_id = 0;
    std::optional<uint64_t> program_id;
    SnapshotType snapshot_type = SnapshotType::Base;
    uint32_t numeric_version = 0;
    ContentKey content_key{};
};

// What the listing takes from a File record.
struct IdentityFileFacts {
    uint64_t logical_size = 0;
    Digest sha256{};
};
// Gives the facts of a File ID, or nothing when the table has no such record.
using IdentityFileLookup = std::function<std::optional<IdentityFileFacts>(uint32_t file_id)>;

// The SHA-256 of the canonical listing of the scope and `nodes` (which must
// hold the root node; they are sorted by full path in place). A file node's
// source indexes `file_sources`, which names its File record.
Result<Digest> compute_snapshot_identity(const SnapshotIdentityScope& scope,
                                         std::vector<IdentityNode>& nodes,
                                         std::span<const uint32_t> file_sources,
                                         const IdentityFileLookup& files);

// The same over any File table whose records have `logical_size` and `digest`.
template <typename FileTable>
Result<Digest> compute_snapshot_identity(const SnapshotIdentityScope& scope,
                                         std::vector<IdentityNode>& nodes,
                                         std::span<const uint32_t> file_sources,
                                         const FileTable& files) {
    IdentityFileLookup lookup = [&files](uint32_t id) -> std::optional<IdentityFileFacts> {
        if (id >= files.size())
            return std::nullopt;
        return IdentityFileFacts{files[id].logical_size, files[id].digest};
    };
    return compute_snapshot_identity(scope, nodes, file_sources, lookup);
}

// ---- pending identities -----------------------------------------------------

// What a pending placeholder names: the snapshot type, numeric version and
// Program ID of a snapshot written earlier in the same input.
struct PendingTarget {
    SnapshotType snapshot_type = SnapshotType::Base;
    uint32_t numeric_version = 0;
    std::optional<uint64_t> program_id;

    bool operator==(const PendingTarget&) const = default;
};

// The 32-byte placeholder for `target`; an absent Program ID is stored as 0.
Digest make_pending_identity(const PendingTarget& target);
// The target of a pending placeholder, or nothing for an ordinary identity.
std::optional<PendingTarget> parse_pending_identity(const Digest& value);

// The key under which written snapshots are registered for pending targets.
struct PendingKey {
    uint32_t application_index = 0;
    SnapshotType snapshot_type = SnapshotType::Base;
    uint32_t numeric_version = 0;
    std::optional<uint64_t> program_id;

    auto operator<=>(const PendingKey&) const = default;
};

// The identities of the snapshots written so far, by pending key; a later
// snapshot with the same key replaces the earlier one.
class PendingRegister {
  public:
    void record(const PendingKey& key, const Digest& identity) { entries_[key] = identity; }
    const Digest* find(const PendingKey& key) const {
        auto it = entries_.find(key);
        return it == entries_.end() ? nullptr : &it->second;
    }

  private:
    std::map<PendingKey, Digest> entries_;
};

// Replaces every pending target in `dependencies` by the identity registered
// for (application_index, the target's fields); when any was replaced the list
// is put into canonical order again and checked for duplicates.
Status resolve_pending_dependencies(std::vector<DependencyInput>& dependencies,
                                    uint32_t application_index, const PendingRegister& written);

// ---- dependency order ---------------------------------------------------------

// True when `a` sorts before `b`: target identity, then kind, then Content ID
// (absent read as 16 zero bytes).
bool dependency_less(const DependencyInput& a, const DependencyInput& b);
// Stable sort into canonical order.
void sort_dependencies(std::vector<DependencyInput>& dependencies);
// "duplicate snapshot dependency" when two neighbours of a sorted list have
// equal kind, target and Content ID (both absent counts as equal).
Status check_duplicate_dependencies(const std::vector<DependencyInput>& dependencies);

}  // namespace ordwick
