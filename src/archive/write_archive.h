// The archive write driver: a WriterInput becomes a complete, verified TQ
// archive published at its destination, with the report of the write.
#pragma once

#include <cstdint>
#include <string>

#include "archive/stored_twins.h"
#include "archive/write_statistics.h"
#include "archive/writer_input.h"
#include "base/error.h"
#include "base/options.h"

namespace ordwick {

// What one write did and cost.
struct WriteReport {
    Duration total_time;  // from the start of the call to the end of publication
    // The six timers of WriteStatistics.
    Duration input_time;
    Duration read_time;
    Duration hash_time;
    Duration block_write_time;
    Duration dedup_time;
    Duration compression_time;
    Duration tail_time;        // metadata tail and both header slots
    Duration verify_time;      // read-back verification
    Duration flush_time;       // the durable flush (near zero without `durable`)
    Duration publish_time;     // the rename over the destination
    uint64_t input_bytes = 0;  // main tree, source resources and extra tree
    uint64_t archive_size = 0;
    uint64_t deduplicated_chunks = 0;
    uint64_t dedup_index_bytes = 0;  // the final estimate charged for the dedup index
    uint64_t logical_block_bytes = 0;
    uint64_t stored_block_bytes = 0;
    uint64_t input_bytes_per_second = 0;  // saturating; 0 when no time passed
    uint64_t peak_memory_estimate = 0;
    uint64_t peak_temporary_bytes = 0;  // output file plus staged Media, at most
    uint64_t peak_pending_bytes = 0;
    uint64_t peak_context_bytes = 0;
    uint64_t compressed_blocks = 0;   // new blocks that went through compression
    uint64_t stored_twin_blocks = 0;  // new blocks stored as a stored twin's payload
    uint32_t file_count = 0;  // input files of the main tree, source resources and extra tree
    uint32_t manifest_files = 0;
    uint32_t manifest_directories = 0;
    uint32_t block_count = 0;
    uint32_t raw_blocks = 0;
    uint32_t zstandard_blocks = 0;
    uint32_t media_records = 0;
};

// Writes `input` (consumed) as a new archive to a temporary file beside
// `destination`, reads it back, and publishes it over `destination`. Runs on
// the calling thread and joins every thread it starts. On failure or
// cancellation no temporary file is left and the destination is untouched.
// `twins`, when given, are the blocks of an archive that the written one is
// staged for (see stored_twins.h); they must outlive the call.
Result<WriteReport> write_archive(WriterInput input, const std::string& destination,
                                  const WriterOptions& options, const StoredTwins* twins = nullptr);

// Places a section of `length` bytes at `cursor` aligned up to 16 and moves
// the cursor to its end; returns the section's offset.
Result<uint64_t> plan_section(uint64_t& cursor, uint64_t length);

}  // namespace ordwick
