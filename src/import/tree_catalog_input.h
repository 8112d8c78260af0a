// What the Catalog says about converted trees: their dependencies (with pending
// identities for snapshots of the same wave), the uniqueness and role checks of
// their scopes, their writer input and their display metadata, gathered into the
// Catalog applications of one wave.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "archive/writer_input.h"
#include "base/bytes.h"
#include "base/error.h"
#include "import/conversion_extras.h"
#include "import/declared_tree.h"
#include "import/import_limits.h"

namespace ordwick {

// PNG or JPEG by the first bytes of a picture; nothing for anything else.
std::optional<MediaType> picture_type(ByteSpan bytes);

// The identity that stands for a snapshot written in the same wave.
Digest pending_snapshot_identity(SnapshotType type, uint32_t numeric_version,
                                 std::optional<uint64_t> program_id);

// The Catalog state of one conversion: the scopes and roles seen in every wave
// and the application records of the wave being built.
class TreeCatalog {
  public:
    // Adds the snapshot of `tree` (key `key`) to the wave. `converted` holds the
    // trees converted so far (this wave's included), `written` the identities
    // written in earlier waves. Returns the memory estimate of its display metadata.
    Result<uint64_t> add_tree(const DeclaredTree& tree,
                              const std::map<std::string, DeclaredTree>& converted,
                              const std::map<std::string, Digest>& written,
                              ConversionExtras& extras, const ImportLimits& limits);

    // The wave's Catalog applications, in (platform, application ID) order; the
    // wave's records are emptied.
    std::vector<ApplicationInput> take_wave(const ConversionExtras& extras);

  private:
    struct Application {
        std::map<uint64_t, ProgramKind> programs;
        std::vector<SnapshotInput> snapshots;
    };
    using Scope = std::tuple<Platform, uint64_t, std::optional<uint64_t>, uint32_t,
                             std::optional<std::array<uint8_t, 16>>, std::optional<uint64_t>>;

    Status check_scope(const DeclaredTree& tree);

    std::set<Scope> scopes_;
    std::map<ProgramScope, ProgramKind> roles_;
    std::map<std::pair<Platform, uint64_t>, uint64_t> primaries_;
    std::map<std::pair<Platform, uint64_t>, Application> wave_;
};

// The dependency inputs of `tree`: its declared dependencies and, with a
// composition, its base.
Result<std::vector<DependencyInput>> tree_dependencies(
    const DeclaredTree& tree, const std::map<std::string, DeclaredTree>& converted,
    const std::map<std::string, Digest>& written);

// The display metadata of `tree` from its declared NACP and icons, and its memory estimate.
struct TreeDisplayMetadata {
    std::optional<DisplayMetadataInput> metadata;
    std::optional<std::string> display_version;
    uint64_t memory_estimate = 0;
};
Result<TreeDisplayMetadata> read_declared_display_metadata(const DeclaredTree& tree,
                                                           const ImportLimits& limits);

// Fills what `metadata` lacks from a QEL presentation.
void apply_presentation(TreeDisplayMetadata& metadata, const QelPresentation& presentation,
                        const ImportLimits& limits);

}  // namespace ordwick
