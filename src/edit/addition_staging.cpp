// The staging write of an addition and the opening of the staged archive.
#include "edit/addition_staging.h"

#include "archive/write_archive.h"

namespace ordwick {

Result<std::optional<StagedAddition>> stage_addition(WriterInput addition,
                                                     const std::string& directory,
                                                     const WriterOptions& options,
                                                     WriterMemory& memory, bool native_batch) {
    if (addition.applications.empty())
        return std::optional<StagedAddition>();
    TempFile file = OW_TRY(create_unique_temp_file(directory, ".tq-repack-input"));
    file.file().close();

    // The addition is written as a first write would write it, compression
    // included: the same chunk choice lets unchanged content find the blocks
    // it already has, and the writer's compression pool makes the frames that
    // the new generation keeps.
    WriterOptions staging = options;
    staging.verify = 1;
    staging.durable = 0;
    if (native_batch)
        staging.memory_limit = memory.limit > memory.current ? memory.limit - memory.current : 0;
    const WriteReport report = OW_TRY(write_archive(std::move(addition), file.path(), staging));

    auto handle = File::open(file.path(), OpenMode::ReadOnly);
    if (!handle)
        return std::unexpected(io_error(handle.error()));
    StagedAddition staged{std::move(file),
                          std::make_unique<File>(std::move(*handle)),
                          nullptr,
                          {},
                          report.peak_temporary_bytes,
                          report.stored_block_bytes,
                          report.peak_memory_estimate,
                          report.compression_time};
    staged.bytes =
        std::make_unique<FileArchiveSource>(OW_TRY(FileArchiveSource::open(*staged.handle)));
    staged.index = OW_TRY(open_archive(*staged.bytes, kSourceStagedAddition, options, memory));
    return std::optional<StagedAddition>(std::move(staged));
}

}  // namespace ordwick
