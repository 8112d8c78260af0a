// Restoration of an edited folder: the new archive is built from the edited
// files by the tree conversion, keeping the metadata and source resources that
// only the recipe still holds (staged in the first pass into a MetadataStore).
#pragma once

#include <set>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"
#include "base/temp_file.h"
#include "import/pinned_root.h"
#include "restore/metadata_store.h"
#include "restore/restoration_format.h"

namespace ordwick {

// What the first pass of restore_archive hands on for an edited folder.
struct EditedRestoration {
    const PinnedRoot& root;
    const RestorationHeader& header;
    uint64_t header_length = 0;  // decoded bytes of the header and node records
    Digest stream_digest{};      // the first pass's stream digest
    MetadataStore& store;
    TempFile& staging;      // ".tqrestore-output"
    std::string directory;  // where the new archive's temporary goes
    std::set<std::string> declared_files;
    const std::vector<RestorationNode>& inventory;  // the folder as it is now
};

// Builds the new archive into a ".tqrestore-modified" temporary and returns it
// (still armed); the caller renames it into place.
Result<TempFile> restore_edited_folder(EditedRestoration& edited, const WriterOptions& options);

}  // namespace ordwick
