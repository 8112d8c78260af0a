// The staging write of an addition and the opening of the staged archive.
#include "edit/addition_staging.h"

#include <algorithm>
#include <atomic>

#include "archive/write_archive.h"
#include "edit/generation_content.h"
#include "platform/fs.h"

namespace ordwick {

namespace {

std::atomic<bool> offer_twins{true};

}  // namespace

void offer_stored_twins_for_testing(bool offer) {
    offer_twins.store(offer);
}

Result<std::optional<StoredTwins>> kept_block_twins(
    const ArchiveIndex& source, const ArchiveSource& bytes, const std::vector<Digest>& remove,
    const WriterInput& addition, const WriterOptions& options, WriterMemory& memory) {
    if (!options.compress || addition.applications.empty() || !offer_twins.load())
        return std::optional<StoredTwins>();
    // The rows and applications that the new generation holds when the plan
    // succeeds: every row but the removed ones, and the applications of those
    // rows and of the addition.
    std::vector<const SnapshotRow*> kept;
    std::set<ApplicationKey> applications;
    for (const SnapshotRow& row : source.snapshots) {
        if (std::find(remove.begin(), remove.end(), row.identity) != remove.end())
            continue;
        kept.push_back(&row);
        applications.emplace(row.platform, row.application_id);
    }
    for (const ApplicationInput& app : addition.applications) {
        if (!app.snapshots.empty())
            applications.emplace(app.platform, app.application_id);
    }
    const std::set<uint32_t> live = OW_TRY(kept_archive_blocks(source, kept, applications));
    uint64_t charge = 0;
    for (uint32_t id : live) {
        const StoredBlockRecord& block = source.blocks[id];
        charge = saturating_add(charge,
                                saturating_add(kStoredTwinCharge, block.integrity_crcs.size() * 4));
    }
    OW_TRY(charge_writer_memory(memory, charge, "stored block twins of the archive"));
    std::optional<StoredTwins> twins(std::in_place, [&bytes](uint64_t offset, MutableByteSpan out) {
        return bytes.read_exact_at(offset, out);
    });
    for (uint32_t id : live) {
        const StoredBlockRecord& block = source.blocks[id];
        twins->add(block.integrity_crcs, StoredTwin{block.payload.offset, block.stored_size,
                                                    block.logical_size, block.codec});
    }
    return twins;
}

Result<std::optional<StagedAddition>> stage_addition(WriterInput addition,
                                                     const std::string& directory,
                                                     const WriterOptions& options,
                                                     WriterMemory& memory, bool native_batch,
                                                     const StoredTwins* twins) {
    if (addition.applications.empty())
        return std::optional<StagedAddition>();
    TempFile file = OW_TRY(create_unique_temp_file(directory, ".tq-repack-input"));
    file.file().close();
    // The write publishes its output under this name. A file renamed over
    // another is started towards the device at once by some file systems,
    // which a staged addition that is deleted after the edit never needs: the
    // name, which carries this process's id, is freed for the rename.
    (void)remove_file(file.path());

    // The addition is written as a first write would write it, compression
    // included: the same chunk choice lets unchanged content find the blocks
    // it already has, and the writer's compression pool makes the frames that
    // the new generation keeps. A chunk that one of the kept blocks holds
    // takes that block's payload instead of being compressed, which is what
    // the new generation maps it to anyway.
    WriterOptions staging = options;
    staging.verify = 1;
    staging.durable = 0;
    if (native_batch)
        staging.memory_limit = memory.limit > memory.current ? memory.limit - memory.current : 0;
    const WriteReport report =
        OW_TRY(write_archive(std::move(addition), file.path(), staging, twins));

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
                          report.compression_time,
                          report.compressed_blocks,
                          report.stored_twin_blocks};
    staged.bytes =
        std::make_unique<FileArchiveSource>(OW_TRY(FileArchiveSource::open(*staged.handle)));
    staged.index = OW_TRY(open_archive(*staged.bytes, kSourceStagedAddition, options, memory));
    return std::optional<StagedAddition>(std::move(staged));
}

}  // namespace ordwick
