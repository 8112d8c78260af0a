// The archived side of a native addition: flat NCA sets of archived snapshots,
// the base version and Program family checks, the archived NCA files read back
// as a package, and the reconciliation of new files with archived ones.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/options.h"
#include "base/virtual_source.h"
#include "native/inventory_limits.h"
#include "native/native_addition.h"
#include "native/native_plan.h"
#include "native/source_package.h"
#include "platform/file.h"
#include "reader/archive_index.h"

namespace ordwick {

// (name, file index) of every entry of a snapshot's root directory.
using FlatNcaSet = std::vector<std::pair<std::string, uint32_t>>;

// The archive being edited, as native addition reads it.
struct ArchivedNative {
    const std::string& path;  // as the edit was given it
    const File& file;
    const ArchiveIndex& index;
};

// The root entries when every one is a file named "*.nca"; else InvalidInput
// "native base must contain a flat, complete NCA set".
Result<FlatNcaSet> collect_flat_nca_set(const ArchiveIndex& index, const SnapshotRow& row);
const std::pair<std::string, uint32_t>* find_nca_entry(const FlatNcaSet& set,
                                                       const std::string& name);

// True when the row's Program is a primary Program of the archive.
bool has_primary_program(const ArchiveIndex& index, const SnapshotRow& row);

// The base rows of the chosen base version, in Catalog order.
Result<std::vector<const SnapshotRow*>> resolve_native_base_identity(
    const ArchiveIndex& index, Platform platform, uint64_t application_id,
    const std::optional<Digest>& identity);

class ArchivedFilesSource;

// An archived snapshot's NCA files laid end to end and analysed as one
// package. The concatenation is registered as a virtual source for as long as
// this lives, and the package's path names it, so that whatever reads the
// package's units by path (the duplicate comparison) reads the archived bytes.
struct ArchivedPackage {
    ArchivedPackage();
    ArchivedPackage(ArchivedPackage&&) noexcept;
    ArchivedPackage& operator=(ArchivedPackage&&) noexcept;
    ~ArchivedPackage();

    SourcePackage package;
    std::unique_ptr<ArchivedFilesSource> source;
    std::unique_ptr<SourceRegistration> registration;
};

Result<ArchivedPackage> read_base_native_metadata(const ArchivedNative& archive,
                                                  const SnapshotRow& row,
                                                  const InventoryLimits& limits,
                                                  const WriterOptions& options,
                                                  NativeAdditionFigures& figures,
                                                  std::shared_ptr<uint64_t> metadata_budget);

// The archived rows `rows` agree with the planned snapshots of `family` of type
// `selection`; with `targets`, each row requires the target of its Program.
Status resolve_native_program_family(const ArchiveIndex& index,
                                     const std::vector<const SnapshotRow*>& rows,
                                     const PlannedFamily& family, SnapshotType selection,
                                     const std::vector<const SnapshotRow*>* targets);

// The archived file index a new planned file can re-use (its bytes compared),
// or nothing when the archive holds no file of that name.
Result<std::optional<uint32_t>> reconcile_retained_native_files(
    const ArchivedNative& archive, Platform platform, uint64_t application_id,
    const PlannedFile& file, const WriterOptions& options, NativeAdditionFigures& figures);

}  // namespace ordwick
