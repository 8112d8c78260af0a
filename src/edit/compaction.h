// The compacting rewrite: when an edit writes a whole new file instead of
// appending, and the checks of the new file before it replaces the destination.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/options.h"
#include "edit/generation_tables.h"
#include "reader/archive_records.h"
#include "reader/content_verification.h"

namespace ordwick {

// The automatic choice: the dead share of the archive reaches `threshold`
// percent of its size plus the new blocks (0 turns it off).
bool choose_automatic_rewrite(std::span<const StoredBlockRecord> blocks, uint64_t archive_size,
                              uint64_t claimed_end, uint8_t threshold);

// Opens the rewritten file and checks it: in full with `verify`, otherwise
// every written block's CRCs and every new Media payload's SHA-256.
Result<VerifySummary> check_rewritten_archive(const std::string& path,
                                              const std::vector<uint32_t>& written_blocks,
                                              const std::vector<uint32_t>& new_media, bool verify,
                                              const WriterOptions& options);

}  // namespace ordwick
