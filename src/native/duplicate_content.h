// Duplicate content comparison across an inventory's packages, application groups
// with their relation issues, and the byte comparison of two planned file ranges.
#pragma once

#include <string_view>
#include <vector>

#include "base/options.h"
#include "native/planned_file.h"
#include "native/source_package.h"
#include "platform/file.h"

namespace ordwick {

// Never fails: every problem, a cancellation included, becomes a relation issue.
// The returned inventory's counts and timing are zero.
Inventory compare_duplicate_units(std::vector<SourcePackage> packages, const CancelToken* token);
Inventory compare_inventory_duplicates(std::vector<SourcePackage> packages);

// Whether the two ranges hold the same bytes; the first I/O error (with the
// system's text alone) or "shared native comparison cancelled" otherwise.
IoResult<bool> compare_shared_ranges(const PlannedFile& a, const PlannedFile& b,
                                     const CancelToken* token);
IoResult<bool> compare_shared_ranges_plain(const PlannedFile& a, const PlannedFile& b);

// The comparator that polls the run's cancel token; it refers to the options,
// which must outlive it.
class CompareSharedRangesCancellable {
  public:
    explicit CompareSharedRangesCancellable(const WriterOptions& options) : options_(options) {}
    IoResult<bool> operator()(const PlannedFile& a, const PlannedFile& b) const;

  private:
    const WriterOptions& options_;
};
CompareSharedRangesCancellable compare_shared_ranges_cancellable(const WriterOptions& options);

// Paths compared component by component: repeated separators and "." components
// make no difference.
bool same_source_path(std::string_view a, std::string_view b);

}  // namespace ordwick
