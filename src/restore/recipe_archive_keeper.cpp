// Keeping rebuild recipes through the archive editor, which commits them as
// Catalog records in one new generation of the archive.
#include "restore/recipe_builder.h"

namespace ordwick {

namespace {

// The editor's entry for kept recipes is not part of this build yet; until it
// is, keeping fails before anything reaches the archive.
Status keep_through_editor(const std::string&, std::vector<RecipeToKeep>, const WriterOptions&) {
    return fail(WriterErrorKind::InvalidInput,
                "keeping rebuild recipes is not available in this build: the archive editor "
                "(keep_recipes_edit) is missing");
}

}  // namespace

Status keep_recipes_in_archive(const std::string& archive, const std::vector<Bytes>& recipes,
                               const WriterOptions& options) {
    return keep_recipes_in_archive(archive, recipes, options, keep_through_editor);
}

}  // namespace ordwick
