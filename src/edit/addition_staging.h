// Staging an edit's addition: the writer writes it into ".tq-repack-input"
// beside the destination, under the edit's compression settings and verified,
// and the staged archive is opened as the edit's second input.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/stored_twins.h"
#include "archive/write_statistics.h"
#include "archive/writer_input.h"
#include "base/error.h"
#include "base/options.h"
#include "base/temp_file.h"
#include "reader/archive_index.h"
#include "reader/archive_source.h"

namespace ordwick {

struct StagedAddition {
    TempFile file;                 // deleted when the edit ends
    std::unique_ptr<File> handle;  // the open staged archive
    std::unique_ptr<FileArchiveSource> bytes;
    ArchiveIndex index;                 // opened with source index 1
    uint64_t peak_temporary_bytes = 0;  // the staging write's own peak
    uint64_t stored_block_bytes = 0;
    uint64_t accounted_memory = 0;
    Duration compression_time;        // spent compressing the staged blocks
    uint64_t compressed_blocks = 0;   // staged blocks that went through compression
    uint64_t stored_twin_blocks = 0;  // staged blocks that took a kept block's payload
};

// Tests only: with false, kept_block_twins offers nothing, so that the staging
// write compresses every chunk, as it did before twins were looked up.
void offer_stored_twins_for_testing(bool offer);

// With compression on, the blocks of `source` that the new generation keeps
// (every snapshot but the `remove`d ones, the source resources of the result's
// applications, the extra file tree), offered to the staging write as stored
// twins read through `bytes`; nothing with compression off or nothing to add.
// Charged on `memory`. `source` and `bytes` must outlive the result.
Result<std::optional<StoredTwins>> kept_block_twins(
    const ArchiveIndex& source, const ArchiveSource& bytes, const std::vector<Digest>& remove,
    const WriterInput& addition, const WriterOptions& options, WriterMemory& memory);

// Writes and opens the addition when it holds at least one application;
// nothing otherwise. With a native batch the write may use only what is left
// of the edit's memory account. `twins` (from kept_block_twins) spare the
// compression of chunks that the archive keeps already.
Result<std::optional<StagedAddition>> stage_addition(WriterInput addition,
                                                     const std::string& directory,
                                                     const WriterOptions& options,
                                                     WriterMemory& memory, bool native_batch,
                                                     const StoredTwins* twins = nullptr);

}  // namespace ordwick
