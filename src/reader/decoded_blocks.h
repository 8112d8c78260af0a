// Where the readers of a run hand the stored blocks they decoded and checked,
// for other work of the same run that needs the same bytes.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "platform/file.h"
#include "reader/archive_records.h"

namespace ordwick {

class DecodedBlocks {
  public:
    virtual ~DecodedBlocks() = default;
    // Block `id` of the archive open as `archive`, as `block` records it: its
    // stored payload as read from there and its logical bytes, which matched
    // its CRC-32C granules. Takes a copy of what it wants before it returns;
    // may take nothing.
    virtual void offer(const File& archive, uint32_t id, const StoredBlockRecord& block,
                       ByteSpan stored, ByteSpan logical) = 0;
};

}  // namespace ordwick
