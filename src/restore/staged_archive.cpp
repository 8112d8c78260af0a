// Reading the staged archive of an edited restoration.
#include "restore/staged_archive.h"

namespace ordwick {

// Opens the staging file read-only, lays a retained source over it and reads the archive index
// through that source, returning all three in one heap object; a failed open or index read comes
// back as an error.
Result<std::unique_ptr<StagedArchive>> open_staged_archive(const std::string& staging_path,
                                                           const MetadataStore& store,
                                                           const WriterOptions& options) {
    auto file = File::open(staging_path, OpenMode::ReadOnly);
    if (!file)
        return std::unexpected(io_error(file.error()));
    auto staged = std::make_unique<StagedArchive>();
    staged->file = std::move(*file);
    // Built only after the file has moved into its final place on the heap, so the reference it
    // keeps stays good when the pointer is returned.
    staged->source =
        std::make_unique<RetainedArchiveSource>(staged->file, store.mapping, store.original_size);
    WriterOptions half = options;
    half.memory_limit = options.memory_limit / 2;
    const uint64_t charge = store.mapping.size() * 64;
    staged->memory = WriterMemory{charge, charge, half.memory_limit};
    staged->index = OW_TRY(open_archive(*staged->source, kSourceArchive, half, staged->memory));
    return staged;
}

}  // namespace ordwick
