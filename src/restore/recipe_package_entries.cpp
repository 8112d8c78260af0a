// Finding the content units and the firmware partition of a source package
// through the partition table parser.
#include "restore/recipe_package_entries.h"

#include <cstring>

#include "base/virtual_source.h"
#include "native/partition_table.h"
#include "native/seekable_source.h"
#include "native/source_window.h"

namespace ordwick {

namespace {

// Lists byte ranges of a source package by reading its head, recognising the container from its
// magic, and parsing one partition table or, for a gamecard image, a root table and then a table
// per partition. The two public functions share the gamecard steps but treat failure differently:
// the unit list turns every error into an empty result, while the update partition lookup passes
// errors on. Both work on a window over the opened source.
constexpr uint64_t kHeadBytes = 1024;
constexpr uint64_t kMinimumHead = 16;
constexpr uint64_t kGamecardHeadBytes = 0x140;
constexpr uint64_t kGamecardMarkerOffset = 0x100;
constexpr uint64_t kGamecardRootOffsetField = 0x130;
constexpr char kUpdatePartition[] = "update";

std::optional<SourceWindow> open_window(const std::string& path) {
    auto handle = open_source_or_file(path);
    if (!handle)
        return std::nullopt;
    auto length = source_length(*handle);
    if (!length)
        return std::nullopt;
    return new_source_window(std::move(*handle), *length);
}

bool has_gamecard_marker(ByteSpan head) {
    // The size test comes first because the marker is read at 0x100 to 0x103. It also covers the
    // 8-byte root offset at 0x130, which callers load only after this returns true.
    return head.size() >= kGamecardHeadBytes &&
           std::memcmp(head.data() + kGamecardMarkerOffset, "DXCI", 4) == 0;
}

// The HFS0 of one root entry of a gamecard image.
ParseResult<std::vector<PartitionEntry>> parse_gamecard_partition(SourceWindow& window,
                                                                  const PartitionEntry& root,
                                                                  const InventoryLimits& limits) {
    uint64_t end = 0;
    // The sum bounds the inner table, so a root entry whose end wraps past 64 bits is rejected
    // before parsing.
    if (__builtin_add_overflow(root.offset, root.size, &end))
        return std::unexpected(parse_invalid("read range overflows"));
    return parse_partition_table(window, root.offset, end, true, limits);
}

ParseResult<std::vector<PartitionEntry>> gamecard_entries(SourceWindow& window, ByteSpan head,
                                                          const InventoryLimits& limits) {
    const uint64_t root_offset = load_u64le(head.data() + kGamecardRootOffsetField);
    std::vector<PartitionEntry> roots =
        OW_TRY(parse_partition_table(window, root_offset, window.length, true, limits));
    std::vector<PartitionEntry> entries;
    for (const PartitionEntry& root : roots) {
        // The update partition is parsed before it is skipped, so a malformed table there still
        // fails the whole image.
        std::vector<PartitionEntry> inner = OW_TRY(parse_gamecard_partition(window, root, limits));
        if (root.name == kUpdatePartition)
            continue;
        entries.insert(entries.end(), inner.begin(), inner.end());
    }
    return entries;
}

ParseResult<std::vector<PartitionEntry>> container_entries(SourceWindow& window,
                                                           const InventoryLimits& limits) {
    // A source shorter than 1024 bytes gives a shorter head instead of a failed read; one of 10
    // bytes then falls below the minimum and has no entries.
    Bytes head(std::min(window.length, kHeadBytes));
    OW_TRY(read_range_at(window, 0, head));
    if (head.size() < kMinimumHead)
        return std::vector<PartitionEntry>{};
    if (std::memcmp(head.data(), "PFS0", 4) == 0)
        return parse_partition_table(window, 0, window.length, false, limits);
    if (has_gamecard_marker(head))
        return gamecard_entries(window, head, limits);
    return std::vector<PartitionEntry>{};
}

}  // namespace

std::vector<RecipePackageEntry> package_content_units(const std::string& path,
                                                      const InventoryLimits& limits) {
    std::optional<SourceWindow> window = open_window(path);
    if (!window)
        return {};
    auto entries = container_entries(*window, limits);
    // The limit applies to the merged list, before empty entries are dropped: with a limit of 10,
    // two partitions of 6 entries give 12 and so no units at all.
    if (!entries || entries->size() > limits.max_partition_entries)
        return {};
    std::vector<RecipePackageEntry> units;
    for (const PartitionEntry& entry : *entries) {
        if (entry.size != 0)
            units.push_back({entry.offset, entry.size, entry.name});
    }
    return units;
}

ParseResult<std::optional<RecipePackageEntry>> gamecard_update_partition_entry(
    const std::string& path, const InventoryLimits& limits) {
    auto handle = open_source_or_file(path);
    if (!handle)
        return std::unexpected(parse_io_error(handle.error()));
    auto length = source_length(*handle);
    if (!length)
        return std::unexpected(parse_io_error(length.error()));
    // 320 is 0x140, the head size the marker check needs. A shorter source is simply not a
    // gamecard image, which is no error.
    if (*length < 320)
        return std::nullopt;
    SourceWindow window = new_source_window(std::move(*handle), *length);
    Bytes head(320);
    OW_TRY(read_range_at(window, 0, head));
    if (!has_gamecard_marker(head))
        return std::nullopt;
    const uint64_t root_offset = load_u64le(head.data() + kGamecardRootOffsetField);
    std::vector<PartitionEntry> roots =
        OW_TRY(parse_partition_table(window, root_offset, window.length, true, limits));
    // The first root entry with the matching name decides the result; the other partitions are not
    // parsed here, so their tables cannot cause an error.
    for (const PartitionEntry& root : roots) {
        if (root.name != kUpdatePartition)
            continue;
        std::vector<PartitionEntry> inner = OW_TRY(parse_gamecard_partition(window, root, limits));
        if (inner.empty())
            return std::nullopt;
        // The range is that of the root entry, so it spans the partition's own table as well as
        // its files. The inner entries only prove that it is not empty.
        return RecipePackageEntry{root.offset, root.size, "system-update-partition.hfs0"};
    }
    return std::nullopt;
}

}  // namespace ordwick
