// Checking, collecting and serializing the kept rebuild recipes.
#include "edit/kept_recipes.h"

#include <algorithm>
#include <map>

#include "archive/rebuild_recipe.h"

namespace ordwick {

namespace {

// Decides which rebuild recipes the new archive carries and packs them into one extension per
// application. New recipes are held to a strict rule: an unknown application or an unavailable
// file fails the edit. Recipes that the source archive already holds are dropped without an error
// once a file they read is gone. Both kinds then meet in a map keyed by digest, which removes
// duplicates and fixes the order of the output.
bool reads_only_available(const RecipeSummary& summary, const AvailableFiles& available) {
    return std::all_of(summary.files.begin(), summary.files.end(),
                       [&](const auto& file) { return available.contains(file); });
}

Bytes recipe_payload(const std::map<Digest, ByteSpan>& recipes) {
    ByteWriter w;
    w.text("TQRC");
    w.u16(1);
    w.u16(16);
    w.u32(static_cast<uint32_t>(recipes.size()));
    w.u32(0);
    Bytes out = w.take();
    // Map order is digest order, so the payload does not depend on the order in which the recipes
    // were collected.
    for (const auto& [digest, bytes] : recipes) {
        uint8_t length[8];
        store_u64le(length, bytes.size());
        out.insert(out.end(), length, length + 8);
        out.insert(out.end(), bytes.begin(), bytes.end());
        // Pads with zeros to a multiple of 8, while the stored length stays unpadded. A first
        // recipe of 13 bytes ends at 16 + 8 + 13 = 37, and the payload grows to 40.
        out.resize((out.size() + 7) / 8 * 8, 0);
    }
    return out;
}

}  // namespace

Result<std::vector<CatalogExtension>> plan_kept_recipes(const EditPlan& plan,
                                                        const ArchiveIndex& source,
                                                        EditChanges& changes,
                                                        const AvailableFiles& available) {
    if (changes.recipe_provider) {
        std::vector<KeptRecipe> provided =
            OW_TRY(changes.recipe_provider->provide_recipes(available));
        for (KeptRecipe& recipe : provided)
            changes.recipes.push_back(std::move(recipe));
    }
    for (const KeptRecipe& recipe : changes.recipes) {
        const RecipeSummary summary = OW_TRY(load_rebuild_recipe(recipe.bytes));
        if (std::none_of(plan.applications.begin(), plan.applications.end(),
                         [&](const CatalogApplication& app) {
                             return app.platform == recipe.platform &&
                                    app.application_id == recipe.application_id;
                         })) {
            return fail(WriterErrorKind::InvalidInput,
                        "a rebuild recipe names an application absent from the archive");
        }
        if (!reads_only_available(summary, available)) {
            return fail(WriterErrorKind::InvalidInput,
                        "a rebuild recipe needs a file that is not in the archive");
        }
    }

    std::vector<CatalogExtension> extensions;
    uint64_t total = 0;
    for (uint32_t a = 0; a < plan.applications.size(); ++a) {
        const CatalogApplication& app = plan.applications[a];
        // These are views into the source rows and changes.recipes, so neither may change while
        // they are in use. The provider's recipes have already been appended by now.
        std::vector<ByteSpan> candidates;
        for (const ApplicationRow& row : source.applications) {
            if (row.platform != app.platform || row.application_id != app.application_id)
                continue;
            for (const Bytes& bytes : row.rebuild_recipes)
                candidates.emplace_back(bytes);
        }
        for (const KeptRecipe& recipe : changes.recipes) {
            if (recipe.platform == app.platform && recipe.application_id == app.application_id)
                candidates.emplace_back(recipe.bytes);
        }
        std::map<Digest, ByteSpan> kept;
        for (ByteSpan bytes : candidates) {
            const RecipeSummary summary = OW_TRY(load_rebuild_recipe(bytes));
            // New recipes have passed this test above, so in practice it filters the ones from the
            // source archive.
            if (!reads_only_available(summary, available))
                continue;
            kept[summary.recipe_sha256] = bytes;
        }
        if (kept.empty())
            continue;
        Bytes payload = recipe_payload(kept);
        // The sum runs over all applications and counts headers, lengths and padding as well as
        // recipe bytes. A total of exactly kMaxKeptRecipeBytes still passes.
        total = saturating_add(total, payload.size());
        if (total > kMaxKeptRecipeBytes) {
            return fail(WriterErrorKind::ResourceLimit,
                        "rebuild recipes are too large to keep inside the archive");
        }
        extensions.push_back(CatalogExtension{kExtensionRebuildRecipes, 0,
                                              kExtensionScopeApplication, a, std::move(payload)});
    }
    return extensions;
}

}  // namespace ordwick
