// Update trees laid over their base package trees, and the path rules for child
// Programs, ExeFS paths and language tags that the QEL importer and check share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "import/qel_classify.h"
#include "import/qel_tree.h"

namespace ordwick {

// Base files outside the update's directories are inherited; an update
// directory replaces the base's whole subtree at that path.
Result<QelPackageTree> check_update_overlay(const QelPackageTree& base,
                                            const QelPackageTree& update);

// `check_update_overlay` after dropping the base's child Program directories.
Result<QelPackageTree> overlay_without_child_programs(const QelPackageTree& base,
                                                      const QelPackageTree& update);

// The tree of an update over its base; an upgrade update held by the
// association is laid over the base merged with its newest earlier update.
Result<QelPackageTree> overlay_associated_update(
    const QelIndex& index, const QelPackage& package, const QelPackageTree& base,
    const QelPackageTree& update, const std::optional<Switch2Association>& association,
    const ImportLimits& limits);

// ("program3", "exefs/main") for "program3/exefs/main".
std::optional<std::pair<std::string, std::string>> split_child_program_path(std::string_view path);
bool is_exefs_path(std::string_view path);

// The NACP language tag that `text` names ('_' read as '-', ASCII case ignored).
std::optional<std::string> normalize_language_tag(std::string_view text);

}  // namespace ordwick
