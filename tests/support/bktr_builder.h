// Builders of the BKTR structures of update sections: relocation tables, NCA
// compression tables and the metadata integrity block with its hash tree.
#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "native/nca_header.h"

namespace ordwick::fixture {

struct RelocationSpec {
    uint64_t virtual_offset = 0;
    uint64_t physical_offset = 0;
    uint32_t storage = 1;  // 0 base, 1 patch
};

// Root node and buckets of `per_bucket` entries (the last may hold fewer).
Bytes build_relocation_table(const std::vector<RelocationSpec>& entries, uint64_t virtual_size,
                             size_t per_bucket = 818);
// Patch info naming a relocation table at `offset` of the section ("BKTR",
// version 1, `entry_count`).
NcaPatchInfo relocation_patch_info(uint64_t offset, uint64_t size, uint32_t entry_count);

struct CompressionSpec {
    uint64_t virtual_offset = 0;
    uint64_t physical_offset = 0;  // from the data level's start
    uint8_t codec = 0;
    uint32_t physical_size = 0;
};

// Root node and buckets of 682 entries.
Bytes build_compression_table(const std::vector<CompressionSpec>& entries, uint64_t end_offset);
NcaCompressionInfo compression_info(uint64_t table_offset, uint64_t table_size,
                                    uint32_t entry_count);

// A patch section whose tables (`tables`, at `tables_offset` of the section)
// are protected by a metadata integrity block: the hash levels from the
// layers offset X on, then the 232-byte block at M.
struct BktrMetadataSection {
    Bytes section;                     // the section's bytes
    NcaMetadataHashInfo descriptor{};  // offset M, size 232, SHA-256 of the block
    uint64_t tables_offset = 0;        // P
    uint64_t layers_offset = 0;        // X
    uint64_t block_offset = 0;         // M
};
BktrMetadataSection build_bktr_metadata_section(ByteSpan tables, uint64_t tables_offset,
                                                uint32_t block_log2 = 9, uint32_t layers = 3);
// Rewrites the 232-byte block at M with `block` and updates the descriptor's digest.
void replace_bktr_metadata_block(BktrMetadataSection& section, ByteSpan block);

}  // namespace ordwick::fixture
