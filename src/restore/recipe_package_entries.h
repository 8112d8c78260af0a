// The byte ranges of a source package that a rebuild recipe may take from an
// archive: the content units of a decrypted NSP or gamecard image, and the
// gamecard's system-update partition as one range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "native/inventory_limits.h"

namespace ordwick {

// A range of a source package that may be stored in an archive as one file.
struct RecipePackageEntry {
    uint64_t offset = 0;
    uint64_t size = 0;
    std::string name;

    bool operator==(const RecipePackageEntry&) const = default;
};

// The content units of the package at `path` (a file or a registered virtual
// source) with a nonzero size, in container order: every entry of a DNSP's
// PFS0, and every entry of each partition of a DXCI but its "update"
// partition. The package analysis reports a package it cannot read as one
// without units, so this never fails: an unrecognised, malformed or unreadable
// source, or one with more entries than `limits` allow, gives none.
std::vector<RecipePackageEntry> package_content_units(const std::string& path,
                                                      const InventoryLimits& limits);

// The "update" partition of a decrypted gamecard image as one range named
// "system-update-partition.hfs0", when the image has one with at least one
// entry; none for any other source. A malformed table is a ParseError.
ParseResult<std::optional<RecipePackageEntry>> gamecard_update_partition_entry(
    const std::string& path, const InventoryLimits& limits);

}  // namespace ordwick
