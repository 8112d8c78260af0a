// The native packing driver: the packages of a "pack" become one new archive,
// bases first through the writer, then updates and DLC by native addition.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/write_archive.h"
#include "archive/write_statistics.h"
#include "base/error.h"
#include "base/options.h"
#include "edit/edit_request.h"
#include "native/inventory_limits.h"
#include "native/source_package.h"

namespace ordwick {

struct NativePackReport {
    std::vector<EditOutcome> additions;  // one per addition pass that ran
    WriteReport write;                   // the first write
    Duration elapsed;
    uint64_t peak_temporary_bytes = 0;
};

// Plans the inventory's packages again and writes the whole archive into
// `destination` (the caller's temporary file), through a staging file
// ".tq-convert" beside it that is removed on every failure.
Result<NativePackReport> pack_native_sources(const Inventory& inventory,
                                             const std::string& destination,
                                             const InventoryLimits& limits, bool verify,
                                             const WriterOptions& options);

// Issues of severity 2 in every package and among the relation issues.
uint64_t count_error_issues(const Inventory& inventory);

}  // namespace ordwick
