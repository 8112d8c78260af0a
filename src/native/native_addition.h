// Native addition: updates and DLC from decrypted packages checked against the
// archived base game and added to an archive in place through the edit engine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"
#include "edit/edit_request.h"
#include "native/inventory_limits.h"

namespace ordwick {

// One content meta to add.
struct NativeAdditionItem {
    std::string source;  // package path or registered virtual source name
    uint64_t title_id = 0;
    uint32_t version = 0;
    std::optional<Digest> base_identity;
};

struct NativeAdditionBatchInput {
    std::vector<NativeAdditionItem> items;
    InventoryLimits limits;
};

// What a batch measured besides the engine's own figures; per-item values are
// those of the last item.
struct NativeAdditionFigures {
    std::vector<Digest> base_family;
    std::optional<Digest> base_identity;
    std::optional<Digest> required_identity;
    uint64_t archived_bytes_read = 0;
    uint64_t decoded_bytes = 0;
    uint64_t source_bytes_read = 0;
    uint64_t compared_bytes = 0;
    uint32_t unhashed_sections = 0;
};

struct NativeAdditionResult {
    EditOutcome outcome;
    NativeAdditionReport report;  // staged identity, staging and inheritance figures
    NativeAdditionFigures figures;
};

// Adds the batch's items to `archive` (written to `destination`, the same path
// in place) as one new generation. An empty batch fails with "native addition
// batch is empty"; the recipe provider, when given, is called once inside the edit.
Result<NativeAdditionResult> add_native_batch(const std::string& archive,
                                              const std::string& destination,
                                              NativeAdditionBatchInput batch,
                                              const WriterOptions& options, bool verify,
                                              std::shared_ptr<RecipeProvider> recipes);
// The same in place, without a recipe provider.
Result<NativeAdditionResult> add_native_batch_paths(const std::string& archive,
                                                    NativeAdditionBatchInput batch,
                                                    const WriterOptions& options, bool verify);

}  // namespace ordwick
