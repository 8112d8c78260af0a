// The round-trip properties that the fuzz targets check on what a parser or a
// command accepted; each stops the process through property_failed when the
// property does not hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/rebuild_recipe.h"
#include "base/bytes.h"
#include "restore/romfs_walk.h"

namespace ordwick::fuzz {

// Every file the walk gave lies inside the image [data_offset, data_offset + data_size).
void check_romfs_files_inside(const std::vector<RomfsEntry>& entries, uint64_t data_offset,
                              uint64_t data_size);

// `block` decodes through the NCA LZ4 decoder to exactly `input`.
void check_lz4_decodes_to(ByteSpan block, ByteSpan input);

// The restoration LZ4 encoder's block of `input` decodes back to it, through
// the NCA decoder and through liblz4.
void check_lz4_round_trip(ByteSpan input, uint8_t hash_log);

// The recipe encoder takes back what the parser accepted: the head it lays out
// from `parsed` (with the name's own bytes) is the head of `bytes`, and when
// the literal area decodes to its total (up to a small bound), a whole recipe
// made from the parts parses to the same recipe.
void check_recipe_reencodes(ByteSpan bytes, const RebuildRecipe& parsed);

// "verify" of an archive a command wrote passes.
void check_archive_verifies(const std::string& archive, const std::string& writer);

}  // namespace ordwick::fuzz
