// The second pass of an edited restoration: the archive ranges of the stored
// source-resource blocks, read from the staged archive, and their bytes staged
// from the recipe's literal operations into the metadata store.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"
#include "import/pinned_root.h"
#include "platform/file.h"
#include "restore/metadata_store.h"

namespace ordwick {

// [start, end) of the extracted archive.
using ArchiveByteRange = std::pair<uint64_t, uint64_t>;

// The stored byte ranges of every block of every source-resource file of the
// staged archive, sorted by start, overlapping and touching ranges merged.
// Each block is charged 32 bytes ("retained resource ranges") on the staged
// archive's memory account.
Result<std::vector<ArchiveByteRange>> load_retained_resource_ranges(const std::string& staging_path,
                                                                    const MetadataStore& store,
                                                                    const WriterOptions& options);

// Reads the recipe below `root` again, skipping the `header_length` bytes of its
// header and node records, and stages the literal bytes that fall into
// `ranges`. The stream must be the one the first pass read (`stream_digest`,
// Integrity "restoration recipe changed during resource replay" otherwise).
// Afterwards the mapping is sorted and every range is checked to lie whole in
// one mapping entry. Nothing happens when `ranges` is empty.
Status replay_resources(const PinnedRoot& root, MetadataStore& store, File& staging,
                        const std::vector<ArchiveByteRange>& ranges, uint64_t header_length,
                        const Digest& stream_digest, const WriterOptions& options);

}  // namespace ordwick
