// The in-memory records of where an archive's stored bytes lie: one per Media
// payload and one per block, read and checked from the Media region and the
// block index with its integrity table.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/layout.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"
#include "reader/archive_source.h"
#include "reader/header_slots.h"

namespace ordwick {

// Bytes of a payload in one of the open files; `source_index` says which.
struct PayloadRange {
    uint64_t offset = 0;  // absolute in that file
    uint64_t length = 0;
    uint8_t source_index = 0;
    bool operator==(const PayloadRange&) const = default;
};

// One Media payload as the Catalog refers to it by index.
struct MediaRecord {
    Digest digest{};
    uint64_t size = 0;
    PayloadRange payload;  // length is the stored size
    uint16_t type = 0;
    bool operator==(const MediaRecord&) const = default;
};

// One stored block of file content (its id is its position in the list).
struct StoredBlockRecord {
    std::vector<uint32_t> integrity_crcs;  // CRC-32C of each 16 KiB granule
    PayloadRange payload;                  // length equals the stored size
    uint32_t logical_size = 0;
    uint32_t stored_size = 0;
    BlockCodec codec = BlockCodec::Raw;
    bool operator==(const StoredBlockRecord&) const = default;
};

// The Media region's records in descriptor order; empty without a region.
Result<std::vector<MediaRecord>> read_media_region(const ArchiveSource& source,
                                                   const CommittedHeader& header,
                                                   uint8_t source_index);

// The block records in block-id order, each with its granule CRCs. Charges
// the tables on `memory` first ("source block index and integrity metadata").
Result<std::vector<StoredBlockRecord>> read_block_index(const ArchiveSource& source,
                                                        const CommittedHeader& header,
                                                        const WriterOptions& options,
                                                        WriterMemory& memory, uint8_t source_index);

}  // namespace ordwick
