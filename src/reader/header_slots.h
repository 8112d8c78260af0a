// Reading the two header slot pages of an archive: which slot is committed,
// the placement of every section it names, and the section digests.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "archive/layout.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"
#include "reader/archive_source.h"

namespace ordwick {

// A slot that passed every rule of a valid header: its fields as read
// (`source_resources` is set for format version 3) and its format version.
struct ParsedHeaderSlot {
    HeaderSlotFields fields;
    uint16_t format_version = 0;
};

// The committed generation's header as the readers use it: the committed
// slot's fields, and what the choice between the two slots found.
struct CommittedHeader : HeaderSlotFields {
    // The larger `archive_size` of two valid slots, else the file's length.
    uint64_t claimed_end = 0;
    uint64_t committed_slot = 0;
    uint16_t format_version = 0;
    // A slot page that was read but is neither a valid header nor all zero:
    // a damaged slot, which may have held a newer generation than the one
    // opened. Opening goes on with the other slot.
    std::optional<uint32_t> damaged_slot;

    // Where the metadata tail starts: the Media region, else the Catalog.
    uint64_t tail_start() const { return media_size != 0 ? media_offset : catalog_offset; }
};

// The 256 bytes of one slot: empty when they are not a valid header.
std::optional<ParsedHeaderSlot> parse_header_slot(ByteSpan slot);

// Page `page` (0 or 1) of the 8192-byte slot area: not a header when it was not
// read or when any of its bytes 256 to 4095 is non-zero.
std::optional<ParsedHeaderSlot> parse_slot_page(ByteSpan pages, const std::array<bool, 2>& read,
                                                unsigned page);

// Reads both slot pages, selects the committed slot, checks the placement of
// every section and proves the Catalog, Manifest and block index digests. The
// length that the slots are checked against is taken after the pages are read
// (and kept as the source's length), so that an edit committed while the
// reader opens the file is never taken for a file cut short.
Result<CommittedHeader> read_committed_header(const ArchiveSource& source,
                                              const WriterOptions& options);

// For tests of runs that share an archive: `hook` runs on the calling thread
// each time that thread is about to read the slot pages (after the first
// length check), so that another run can commit in that window. Empty: none.
void set_before_slot_pages_hook(std::function<void()> hook);

// A section must start at the cursor rounded up to 16 with zero bytes before
// it; the cursor moves to the section's end.
Status place_section(const ArchiveSource& source, uint64_t& cursor, uint64_t offset, uint64_t size,
                     const std::string& name);

}  // namespace ordwick
