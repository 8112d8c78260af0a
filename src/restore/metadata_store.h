// The sparse store of an edited restoration: the parts of the extracted
// archive that the recipe keeps as literal bytes (header area, metadata tail,
// source-resource blocks), appended compactly to a staging file and mapped
// back to their archive offsets.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"
#include "platform/file.h"
#include "reader/archive_source.h"

namespace ordwick {

inline constexpr uint64_t kRestoredHeaderArea = 8192;

struct MetadataStore {
    explicit MetadataStore(uint64_t size) : original_size(size) {}

    uint64_t original_size = 0;
    std::vector<RetainedRange> mapping;  // start = archive offset, position = staging offset
    uint64_t staged_bytes = 0;
    Bytes header;  // the archive's first bytes, up to 8192
    std::optional<std::pair<uint64_t, uint64_t>> metadata_range;
};

// Stages the part of `bytes` (at archive offset `offset`) inside
// [range_start, range_end).
Status map_metadata_store(MetadataStore& store, File& staging, uint64_t offset, ByteSpan bytes,
                          uint64_t range_start, uint64_t range_end, const WriterOptions& options);

// Called for every literal piece of the first pass: stages the header area,
// finds the metadata tail from the committed header slot, and stages the tail.
Status parse_restored_header(MetadataStore& store, File& staging, uint64_t offset, ByteSpan bytes,
                             const WriterOptions& options);

// Sorts the mapping by archive offset.
void sort_metadata_store(MetadataStore& store);

// Where [offset, offset + length) of the archive lies in the staging file.
Result<uint64_t> retained_range_bytes(const MetadataStore& store, uint64_t offset, uint64_t length);

}  // namespace ordwick
