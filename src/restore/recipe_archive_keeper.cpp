// Keeping rebuild recipes through the archive editor, which commits them as
// Catalog records in one new generation of the archive.
#include "edit/edit_request.h"
#include "restore/recipe_builder.h"

namespace ordwick {

namespace {

Status keep_through_editor(const std::string& archive, std::vector<RecipeToKeep> recipes,
                           const WriterOptions& options) {
    std::vector<KeptRecipe> kept;
    kept.reserve(recipes.size());
    for (RecipeToKeep& recipe : recipes)
        kept.push_back({recipe.application_id, recipe.platform, std::move(recipe.bytes)});
    OW_TRY(keep_recipes_edit(archive, std::move(kept), options, false));
    return {};
}

}  // namespace

Status keep_recipes_in_archive(const std::string& archive, const std::vector<Bytes>& recipes,
                               const WriterOptions& options) {
    return keep_recipes_in_archive(archive, recipes, options, keep_through_editor);
}

}  // namespace ordwick
