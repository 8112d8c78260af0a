// Committing an appended generation by writing its header into the slot that
// is not committed (with read-back before and a re-open check after, undone
// by an invalidating page), and mirroring the committed header into both slots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/layout.h"
#include "base/error.h"
#include "base/options.h"
#include "platform/file.h"
#include "reader/archive_records.h"
#include "reader/content_verification.h"

namespace ordwick {

// Writes slot `slot` (0 or 1) as a whole page: the 256 header bytes, then
// zeros; an all-zero `header` writes the invalidating page. Flushes the file;
// not `durable` (a file that is flushed before anyone else may see it), only
// starts its write-back.
Status write_header_slot(File& file, const HeaderSlotBytes& header, unsigned slot,
                         bool durable = true);

struct CommitRequest {
    std::string archive_path;
    HeaderSlotBytes header{};
    unsigned commit_slot = 1;
    uint64_t generation = 0;
    bool verify = false;
    // The commit slot's page before the edit, written back when the new
    // generation cannot stay committed; empty: the invalidating page of zeros.
    Bytes previous_page;
};

// Reads back every written block, commits the header through `writable`, and
// re-opens the archive to prove the new generation is the committed one
// (fully verified when `verify` is set). A failed check after the commit puts
// the commit slot's previous page back, so the previous generation stays
// committed. Returns the verification summary (all zero without `verify`).
// On failure `slot_restored` tells whether the commit slot is known to hold
// its previous page again (or was never written), so that no header names the
// appended bytes.
Result<VerifySummary> commit_generation(File& writable, const CommitRequest& request,
                                        const std::vector<StoredBlockRecord>& blocks,
                                        const std::vector<uint32_t>& written_blocks,
                                        const WriterOptions& options, bool& slot_restored);

// Makes both slot pages equal to the committed one; writes nothing when they
// already are.
Status mirror_committed_header(const std::string& path, const WriterOptions& options);

}  // namespace ordwick
