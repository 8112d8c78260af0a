// The output routines through which an edit copies stored payloads from the
// open archives into a new generation, and two measures of a writer input.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "archive/output_writer.h"
#include "archive/writer_input.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"
#include "reader/archive_records.h"
#include "reader/archive_source.h"

namespace ordwick {

// Writes `bytes` at `position`, the output's next byte, and moves it to the
// end. The end may reach `max_archive_size` but not pass it.
Status write_at_position(OutputWriter& writer, uint64_t& position, ByteSpan bytes,
                         const WriterOptions& options);

// Writes zero bytes until `position` reaches `target`.
Status pad_to_position(OutputWriter& writer, uint64_t& position, uint64_t target,
                       const WriterOptions& options);

// Copies one payload out of the open source named by its `source_index`, in
// pieces of at most 64 KiB.
Status copy_payload(OutputWriter& writer, uint64_t& position,
                    std::span<const ArchiveSource* const> sources, const PayloadRange& payload,
                    const WriterOptions& options);

// The input bytes the writer will read for these nodes: every file but those
// that reuse an already written File record (saturating).
uint64_t new_content_bytes(const InputTree& nodes);
uint64_t new_content_bytes(const std::vector<ApplicationInput>& applications);

// A memory estimate of a node list: 128, plus per node 512 and its name's
// length, plus its children's estimate for a directory or 512 for a file.
uint64_t tree_memory_estimate(const InputTree& nodes);

}  // namespace ordwick
