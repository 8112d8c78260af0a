// The package content analysis: container entries become units and completed
// content metas, scan issues and a disposition; and the native-metadata budget.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "native/inventory_limits.h"
#include "native/native_content.h"
#include "native/nca_header.h"
#include "native/source_package.h"
#include "native/source_window.h"

namespace ordwick {

// Analyses the entries (taken over) into `package`: its units, content metas,
// issues, kind (only to CompressedPackage or EncryptedPackage) and disposition.
// Fails only for too many entries, failed marker or duplicate-comparison reads,
// and an exhausted metadata budget; the package then holds what was recorded.
ParseResult<void> analyse_package_content(SourceWindow& window, SourcePackage& package,
                                          const InventoryLimits& limits,
                                          std::vector<PackageEntry> entries);

// The Content ID of a unit named by 32 hex digits (either case) followed by
// ".nca", ".cnmt.nca", ".ncz" or ".cnmt.ncz".
std::optional<std::array<uint8_t, 16>> content_id_from_name(std::string_view name);

// Charges eight times `n` bytes against the window's metadata budget, if any.
ParseResult<void> charge_native_metadata(SourceWindow& window, uint64_t n);
// Fails once an earlier charge exhausted the budget.
ParseResult<void> check_native_metadata(const SourceWindow& window);

// The Control steps: control.nacp and the icons of a Control NCA's RomFS root.
ParseResult<ControlInfo> read_native_control(SourceWindow& window, const NcaHeader& header,
                                             const InventoryLimits& limits);

}  // namespace ordwick
