// The native snapshot builder: planned snapshots become the writer's
// applications and snapshots, each native file a bounded reader of its package.
#pragma once

#include <functional>
#include <optional>

#include "archive/writer_input.h"
#include "base/bytes.h"
#include "native/native_plan.h"
#include "platform/file.h"

namespace ordwick {

// Whether a planned snapshot is built now.
using PlannedSnapshotSelector = std::function<bool(const PlannedNativeSnapshot&)>;
// The identity of the archived snapshot that a dependency key names, if known.
using DependencyResolver = std::function<std::optional<Digest>(const DependencyKey&)>;

// The selected snapshots of one family, with the Programs they name.
IoResult<ApplicationInput> build_native_application(const PlannedFamily& family,
                                                    const PlannedSnapshotSelector& select,
                                                    const DependencyResolver& resolve);

// One snapshot; a dependency without a resolved identity fails with
// "required native snapshot identity is not resolved".
IoResult<SnapshotInput> build_native_snapshot(const PlannedNativeSnapshot& planned,
                                              const std::optional<Digest>& identity);

}  // namespace ordwick
