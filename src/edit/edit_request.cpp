// The entry points of the commands that edit an archive: each builds the two
// request records and calls the engine with its fixed flags.
#include "edit/edit_request.h"

namespace ordwick {

// Maps each edit command onto a single edit_archive call. The in-place commands pass the same path
// as source and destination. No native batch is given, so only the outcome half of the engine's
// result is returned. Requests, recipes and edits are taken by value and moved on to the engine.
Result<EditOutcome> remove_snapshots(const std::string& archive, EditRequest request,
                                     const WriterOptions& options, bool verify_source) {
    EditResult result = OW_TRY(edit_archive(archive, archive, std::move(request), options,
                                            verify_source, nullptr, false, EditChanges{}));
    return result.outcome;
}

// The one command here whose destination is chosen by the caller.
Result<EditOutcome> apply_archive_edit(const std::string& source, const std::string& destination,
                                       EditRequest request, const WriterOptions& options,
                                       bool verify_source) {
    EditResult result = OW_TRY(edit_archive(source, destination, std::move(request), options,
                                            verify_source, nullptr, false, EditChanges{}));
    return result.outcome;
}

Result<EditOutcome> compact_archive(const std::string& archive, const WriterOptions& options,
                                    bool verify_source) {
    // The request and the changes are both empty, so the compact flag alone asks for work.
    EditResult result = OW_TRY(edit_archive(archive, archive, EditRequest{}, options, verify_source,
                                            nullptr, true, EditChanges{}));
    return result.outcome;
}

Result<EditOutcome> keep_recipes_edit(const std::string& archive, std::vector<KeptRecipe> recipes,
                                      const WriterOptions& options, bool verify_source) {
    // Recipes travel in the changes record; the empty request neither removes nor adds snapshots.
    EditChanges changes;
    changes.recipes = std::move(recipes);
    EditResult result = OW_TRY(edit_archive(archive, archive, EditRequest{}, options, verify_source,
                                            nullptr, false, std::move(changes)));
    return result.outcome;
}

Result<EditOutcome> set_archive_metadata(const std::string& archive,
                                         std::vector<MetadataEdit> edits,
                                         const WriterOptions& options, bool verify_source) {
    // Only the metadata edits are filled in, so no recipes are stored and no recipe provider is
    // consulted.
    EditChanges changes;
    changes.metadata_edits = std::move(edits);
    EditResult result = OW_TRY(edit_archive(archive, archive, EditRequest{}, options, verify_source,
                                            nullptr, false, std::move(changes)));
    return result.outcome;
}

}  // namespace ordwick
