// Conversion verification: the receipt re-read and checked, every declared
// tree rebuilt wave by wave under one set of budgets, its executable facts
// compared with the receipt, and the archive compared with the sources.
#include "import/conversion_verification.h"

#include <map>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "import/declared_inventory.h"
#include "import/tree_composition.h"
#include "import/verified_source.h"
#include "native/tree_verification.h"
#include "reader/archive_queries.h"

namespace ordwick {

namespace {

// Verifies an archive against its source trees by building those trees again from the receipt's
// manifest. The receipt is first normalized and checked against the archive's summary;
// declarations then wait in a pending map until what they depend on is verified. Each rebuilt tree
// passes through one Rebuild state, which keeps it for later compositions and adds its memory,
// work and source bytes to running totals. Only when all trees are rebuilt are the archived bytes
// compared, with the memory that is left.
constexpr uint64_t kDeclarationCharge = 4096;
constexpr uint64_t kManifestByteCharge = 8;

std::unexpected<WriterError> limit_error(const char* message) {
    return std::unexpected(resource_limit_error(message));
}

// Writes the receipt to text and parses that text again, so all later steps use what the written
// form says. A receipt that cannot be written or read back under the limits fails here.
Result<ProvenanceReceipt> normalized_receipt(const ProvenanceReceipt& receipt,
                                             const ImportLimits& limits) {
    const std::string text = OW_TRY(write_provenance_receipt(receipt, limits));
    return read_provenance_receipt(
        ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()), limits);
}

// Dependencies and the composition base are tested separately, because the base need not be listed
// as a dependency here. rebuild_tree relies on this when it fetches the base with at().
bool prerequisites_verified(
    const SnapshotDeclaration& declaration,
    const std::map<std::string, std::shared_ptr<const DeclaredTree>>& done) {
    for (const auto& [kind, target] : declaration.dependencies) {
        if (!done.contains(target))
            return false;
    }
    return !declaration.composition || done.contains(declaration.composition->base);
}

// Reduces the modules to path and build ID and compares whole maps, so a missing or extra module
// fails as surely as a different ID. An absent ID matches only an absent one.
bool facts_agree(const DeclaredTree& tree, const SnapshotProvenance& recorded) {
    std::map<std::string, std::optional<Digest>> modules;
    for (const auto& [path, facts] : tree.modules)
        modules.emplace(path, facts.build_id);
    return tree.scope.program_id.value == recorded.program_id.value &&
           tree.scope.build_id.value == recorded.build_id.value && modules == recorded.modules;
}

// The budgets and the verified trees of one verification.
struct Rebuild {
    // The first four members are references, so the strings, receipt, limits and cancel token must
    // outlive this state.
    const std::string& root;
    const ProvenanceReceipt& receipt;
    const ImportLimits& limits;
    const CancelToken& cancel;
    uint64_t charge = 0;
    uint64_t work_used = 0;
    uint64_t source_used = 0;
    std::map<std::string, std::shared_ptr<const DeclaredTree>> verified;
    std::vector<std::string> order;
};

Status rebuild_tree(Rebuild& state, const SnapshotDeclaration& declaration) {
    const ImportLimits& limits = state.limits;
    if (state.charge > limits.inventory_bytes)
        return limit_error("verification inventory budget");
    // Each tree gets only what earlier trees left over: with a limit of 100 MiB and a charge of 30
    // MiB, its inventory may use 70 MiB. The check above keeps this plain subtraction from
    // wrapping.
    ImportLimits tree_limits = limits;
    tree_limits.inventory_bytes = limits.inventory_bytes - state.charge;
    tree_limits.max_work_bytes = saturating_sub(limits.max_work_bytes, state.work_used);
    tree_limits.max_total_bytes = saturating_sub(limits.max_total_bytes, state.source_used);

    DeclaredTree tree = OW_TRY(inventory_declared_tree(state.root, state.receipt.manifest.text,
                                                       declaration.key, tree_limits, state.cancel));
    uint64_t work =
        OW_TRY(checked_add(state.work_used, tree.executable_work, "verification work overflow"));
    // The overlay's own work is already in `work`, so composition gets a smaller allowance.
    // Afterwards `tree` is the composed result, and the source sizes, facts and memory below are
    // taken from it, not from the overlay alone.
    if (declaration.composition) {
        const std::string& base_key = declaration.composition->base;
        tree_limits.max_work_bytes = saturating_sub(limits.max_work_bytes, work);
        const Digest& base_identity = state.receipt.snapshots.at(base_key).snapshot_identity;
        tree = OW_TRY(compose_tree(std::move(tree), *state.verified.at(base_key), base_identity,
                                   tree_limits));
        work = OW_TRY(
            checked_add(work, tree.executable_work, "verification composition work overflow"));
    }
    uint64_t source = state.source_used;
    for (const auto& [path, file] : tree.files)
        source = OW_TRY(checked_add(source, file.size, "verification source size overflow"));
    if (work > limits.max_work_bytes || source > limits.max_total_bytes)
        return limit_error("verification source/work budget");
    if (!facts_agree(tree, state.receipt.snapshots.at(declaration.key)))
        return std::unexpected(invalid_input_error("source executable facts differ from receipt"));
    state.charge =
        OW_TRY(checked_add(state.charge, tree.memory_estimate, "verification memory overflow"));
    if (state.charge > limits.inventory_bytes)
        return limit_error("verification inventory budget");
    // Reached only after the budgets and facts have passed, so `verified` holds no rejected tree.
    // Keys enter `order` as trees finish, which puts a base ahead of the trees composed over it.
    state.verified.emplace(declaration.key, std::make_shared<const DeclaredTree>(std::move(tree)));
    state.order.push_back(declaration.key);
    state.work_used = work;
    state.source_used = source;
    return {};
}

Status rehash_namespaces(const Rebuild& state) {
    for (const std::string& key : state.order)
        OW_TRY(rehash_source_namespace(*state.verified.at(key), state.limits, state.cancel));
    return {};
}

}  // namespace

Result<uint64_t> verify_tree_conversion(const std::string& archive, const std::string& root,
                                        const ProvenanceReceipt& receipt,
                                        const ImportLimits& limits, const WriterOptions& options) {
    const ProvenanceReceipt normalized = OW_TRY(normalized_receipt(receipt, limits));
    const ArchiveSummary summary = OW_TRY(load_archive_summary(archive, options, false));
    OW_TRY(check_receipt_against_archive(normalized, summary));

    // The map holds pointers into `normalized`, which must therefore stay alive and unchanged
    // until the loop ends.
    std::map<std::string, const SnapshotDeclaration*> pending;
    for (const SnapshotDeclaration& declaration : normalized.manifest.declarations)
        pending.emplace(declaration.key, &declaration);
    Rebuild state{root, normalized, limits, options.cancel, 0, 0, 0, {}, {}};
    // Three declarations and a manifest of 1000 bytes start the charge at 3 * 4096 + 1000 * 8 =
    // 20288, before a tree is read.
    const uint64_t declarations = OW_TRY(
        checked_mul(kDeclarationCharge, uint64_t{pending.size()}, "verification memory overflow"));
    const uint64_t manifest_bytes =
        OW_TRY(checked_mul(kManifestByteCharge, uint64_t{normalized.manifest.text.size()},
                           "verification memory overflow"));
    state.charge =
        OW_TRY(checked_add(declarations, manifest_bytes, "verification memory overflow"));

    while (!pending.empty()) {
        OW_TRY(check_import_cancelled(options.cancel));
        // The wave is collected first because rebuilding erases from `pending`, which would
        // disturb a running iteration. If B depends on A and C on B, the waves are A, then B, then
        // C.
        std::vector<const SnapshotDeclaration*> wave;
        for (const auto& [key, declaration] : pending) {
            if (prerequisites_verified(*declaration, state.verified))
                wave.push_back(declaration);
        }
        // Nothing ready while declarations remain means a cycle or a target that is not declared;
        // without this exit the loop would never end.
        if (wave.empty())
            return std::unexpected(
                invalid_input_error("unresolved verification dependency closure"));
        for (const SnapshotDeclaration* declaration : wave) {
            pending.erase(declaration->key);
            OW_TRY(rebuild_tree(state, *declaration));
        }
    }

    // The rebuilt trees stay in memory during the comparison, so their charge comes off its limit.
    // Testing first keeps the subtraction from wrapping.
    if (state.charge > options.memory_limit)
        return limit_error("combined verification memory budget");
    WriterOptions comparison = options;
    comparison.memory_limit = options.memory_limit - state.charge;

    OW_TRY(rehash_namespaces(state));
    std::vector<TreeVerificationItem> items;
    for (const std::string& key : state.order)
        items.push_back({normalized.snapshots.at(key).snapshot_identity, state.verified.at(key)});
    const uint64_t compared = OW_TRY(verify_tree_against_sources(archive, items, comparison));
    OW_TRY(rehash_namespaces(state));
    return compared;
}

}  // namespace ordwick
