// Snapshot identity listing, content keys, pending placeholders and the
// canonical dependency order.
#include "archive/snapshot_identity.h"

#include <algorithm>
#include <cstring>

#include "base/checksum.h"

namespace ordwick {

namespace {

// Derives the digest that identifies a snapshot from its scope and its sorted file listing, and
// handles placeholders for snapshots whose identity is not known yet. A placeholder packs type,
// version and program ID into a digest-sized value behind a magic. Resolving looks each one up in
// the register of written snapshots, puts the real identity in its place, then sorts the
// dependencies again and checks them for duplicates.
constexpr char kIdentityMagic[] = "TQ-SNAPSHOT-ID";  // 14 bytes and the terminating zero: 15
constexpr char kPendingMagic[] = "TQ-PENDING-SNAP";  // 15 bytes and the terminating zero: 16
// Part of the hashed bytes, so changing it changes every computed identity.
constexpr uint16_t kListingVersion = 3;

void feed_u8(Sha256& hash, uint8_t v) {
    hash.update(ByteSpan(&v, 1));
}
// Integers enter the hash in little-endian order, so the digest does not depend on the byte order
// of the machine.
void feed_u16(Sha256& hash, uint16_t v) {
    uint8_t b[2];
    store_u16le(b, v);
    hash.update(b);
}
void feed_u32(Sha256& hash, uint32_t v) {
    uint8_t b[4];
    store_u32le(b, v);
    hash.update(b);
}
void feed_u64(Sha256& hash, uint64_t v) {
    uint8_t b[8];
    store_u64le(b, v);
    hash.update(b);
}

ContentKey content_id_key(const std::optional<std::array<uint8_t, 16>>& content_id) {
    return content_id ? *content_id : ContentKey{};
}

}  // namespace

ContentKey snapshot_content_key(const SnapshotInput& snapshot) {
    ContentKey key{};
    // The add-on title ID wins when both are present. It fills the first eight bytes, low byte
    // first, and the rest stay zero: 0x0102 gives 02 01 00 and so on. With neither ID the key is
    // all zeros.
    if (snapshot.addon_title_id) {
        store_u64le(key.data(), *snapshot.addon_title_id);
    } else if (snapshot.content_id) {
        key = *snapshot.content_id;
    }
    return key;
}

Result<Digest> compute_snapshot_identity(const SnapshotIdentityScope& scope,
                                         std::vector<IdentityNode>& nodes,
                                         std::span<const uint32_t> file_sources,
                                         const IdentityFileLookup& files) {
    // Sorts the caller's vector in place, so the identity does not depend on the order in which
    // nodes were collected.
    if (nodes.size() >= 2) {
        std::stable_sort(
            nodes.begin(), nodes.end(), [](const IdentityNode& a, const IdentityNode& b) {
                return a.full_path < b.full_path;  // char_traits<char> compares bytes as unsigned
            });
    }
    if (nodes.size() > UINT32_MAX) {
        return fail(WriterErrorKind::ResourceLimit, "snapshot identity node count exceeds u32");
    }
    // After the sort equal paths are neighbours, so one pass finds them. Starting at 1 also
    // handles an empty list.
    for (size_t i = 1; i < nodes.size(); ++i) {
        if (nodes[i - 1].full_path == nodes[i].full_path) {
            return fail(WriterErrorKind::InvalidInput,
                        "logical tree contains a duplicate full path");
        }
    }

    Sha256 hash;
    hash.update(ByteSpan(reinterpret_cast<const uint8_t*>(kIdentityMagic), sizeof(kIdentityMagic)));
    feed_u16(hash, kListingVersion);
    feed_u8(hash, static_cast<uint8_t>(scope.platform));
    feed_u64(hash, scope.application_id);
    // A missing program ID is hashed as the largest 64-bit value, unlike in a placeholder, where
    // it is stored as zero.
    feed_u64(hash, scope.program_id.value_or(UINT64_MAX));
    feed_u8(hash, static_cast<uint8_t>(scope.snapshot_type));
    feed_u32(hash, scope.numeric_version);
    hash.update(scope.content_key);
    feed_u32(hash, static_cast<uint32_t>(nodes.size()));

    for (const IdentityNode& node : nodes) {
        if (node.full_path.size() > UINT32_MAX) {
            return fail(WriterErrorKind::ResourceLimit, "logical full path exceeds u32");
        }
        feed_u8(hash, node.kind);
        // The length goes in front of the path so that the end of one field and the start of the
        // next cannot be confused in the hashed stream.
        feed_u32(hash, static_cast<uint32_t>(node.full_path.size()));
        hash.update(ByteSpan(reinterpret_cast<const uint8_t*>(node.full_path.data()),
                             node.full_path.size()));
        // A node without a file source adds just its kind and path to the listing.
        if (!node.file_source)
            continue;
        if (*node.file_source >= file_sources.size()) {
            return fail(WriterErrorKind::InvalidInput, "identity file source is out of range");
        }
        // Two steps lead to the facts: the node's file_source is an index into file_sources, and
        // the entry there is the File ID passed to the lookup.
        std::optional<IdentityFileFacts> facts = files(file_sources[*node.file_source]);
        if (!facts)
            return fail(WriterErrorKind::InvalidInput, "identity File ID is out of range");
        feed_u64(hash, facts->logical_size);
        hash.update(facts->sha256);
    }
    return hash.finish();
}

Digest make_pending_identity(const PendingTarget& target) {
    Digest value{};
    // Layout of the 32 bytes: magic in 0 to 15, type in 16, version in 17 to 20, program ID in 21
    // to 28, zeros in 29 to 31. parse_pending_identity reads the same positions.
    std::memcpy(value.data(), kPendingMagic, sizeof(kPendingMagic));
    value[16] = static_cast<uint8_t>(target.snapshot_type);
    store_u32le(value.data() + 17, target.numeric_version);
    store_u64le(value.data() + 21, target.program_id.value_or(0));
    return value;
}

std::optional<PendingTarget> parse_pending_identity(const Digest& value) {
    if (std::memcmp(value.data(), kPendingMagic, sizeof(kPendingMagic)) != 0)
        return std::nullopt;
    // Nonzero bytes in the unused tail mean the value was not built as a placeholder, so it is
    // treated as an ordinary identity.
    if (value[29] != 0 || value[30] != 0 || value[31] != 0)
        return std::nullopt;
    PendingTarget target;
    target.snapshot_type = static_cast<SnapshotType>(value[16]);
    target.numeric_version = load_u32le(value.data() + 17);
    uint64_t program_id = load_u64le(value.data() + 21);
    // Zero stands for no program ID, so an ID of zero comes back as absent.
    if (program_id != 0)
        target.program_id = program_id;
    return target;
}

Status resolve_pending_dependencies(std::vector<DependencyInput>& dependencies,
                                    uint32_t application_index, const PendingRegister& written) {
    bool replaced = false;
    for (DependencyInput& dependency : dependencies) {
        std::optional<PendingTarget> target =
            parse_pending_identity(dependency.target_snapshot_identity);
        if (!target)
            continue;
        PendingKey key{application_index, target->snapshot_type, target->numeric_version,
                       target->program_id};
        const Digest* identity = written.find(key);
        // The target must already be in the register, so snapshots have to be written before those
        // that depend on them. On this failure, entries handled earlier in the loop keep their
        // replaced identities.
        if (!identity) {
            return fail(WriterErrorKind::InvalidInput,
                        "pending dependency names no snapshot written before it");
        }
        dependency.target_snapshot_identity = *identity;
        replaced = true;
    }
    // With no placeholder found, the list keeps its order and is not checked for duplicates here.
    if (!replaced)
        return {};
    // The identity is the first part of the sort key, so replacing it can break the order. Two
    // entries that differed before may also now name the same snapshot, hence the check after the
    // sort.
    sort_dependencies(dependencies);
    return check_duplicate_dependencies(dependencies);
}

bool dependency_less(const DependencyInput& a, const DependencyInput& b) {
    // Orders by target identity, then kind, then content ID, where a missing content ID compares
    // as zero bytes.
    auto key = [](const DependencyInput& d) {
        return std::make_tuple(d.target_snapshot_identity, static_cast<uint8_t>(d.kind),
                               content_id_key(d.content_id));
    };
    return key(a) < key(b);
}

void sort_dependencies(std::vector<DependencyInput>& dependencies) {
    std::stable_sort(dependencies.begin(), dependencies.end(), dependency_less);
}

Status check_duplicate_dependencies(const std::vector<DependencyInput>& dependencies) {
    // Compares neighbours only, so the list must be sorted beforehand.
    for (size_t i = 1; i < dependencies.size(); ++i) {
        const DependencyInput& a = dependencies[i - 1];
        const DependencyInput& b = dependencies[i];
        if (a.kind == b.kind && a.target_snapshot_identity == b.target_snapshot_identity &&
            a.content_id == b.content_id) {
            return fail(WriterErrorKind::InvalidInput, "duplicate snapshot dependency");
        }
    }
    return {};
}

}  // namespace ordwick
