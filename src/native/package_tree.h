// Package tree analysis: one source path (DNSP, DXCI, extracted tree or other)
// becomes a SourcePackage; and read-only access to a gamecard's update partition.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/writer_input.h"
#include "base/error.h"
#include "native/inventory_limits.h"
#include "native/partition_table.h"
#include "native/source_package.h"

namespace ordwick {

// Never fails: every problem becomes an issue of the package and a Rejected
// disposition. The budget, when given, is installed in the source's window.
SourcePackage analyse_package_tree(const std::string& path, const InventoryLimits& limits,
                                   std::shared_ptr<uint64_t> metadata_budget);
SourcePackage analyse_source_package(const std::string& path, const InventoryLimits& limits);

// "exefs" or "romfs" below the directory is a directory (following links).
bool has_exefs_or_romfs(const std::string& directory);

// The facts of an extracted ExeFS/RomFS tree at `directory`.
ParseResult<ExtractedTreeFacts> gather_tree_facts(const std::string& directory);

std::vector<PackageEntry> to_package_entries(std::vector<PartitionEntry> entries);
void append_partition_entries(std::vector<PackageEntry>& list, const std::string& partition,
                              std::vector<PartitionEntry> entries);

// The root entry of a gamecard's "update" partition and that partition's entries.
struct GamecardUpdatePartition {
    PartitionEntry root_entry;
    std::vector<PartitionEntry> entries;
};

// None when the source is not a gamecard or has no update partition with entries.
ParseResult<std::optional<GamecardUpdatePartition>> read_gamecard_update_partition(
    const std::string& path, const InventoryLimits& limits);

// The update partition as one system-update source resource "partition.hfs0"
// owned by `owner` (empty when there is none).
ParseResult<std::vector<SourceResourceInput>> open_gamecard_firmware_partition(
    const std::string& path, uint64_t owner, const InventoryLimits& limits);

}  // namespace ordwick
