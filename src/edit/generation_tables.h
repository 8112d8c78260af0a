// The output tables of a new generation: every needed block and Media record
// of the inputs mapped to an output index (identical icons and staged blocks
// stored once, staged blocks kept as the staging write stored them), and the
// Manifest trees rebuilt with output indices.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "archive/block_compression.h"
#include "archive/manifest.h"
#include "base/error.h"
#include "base/options.h"
#include "edit/edit_request.h"
#include "reader/archive_index.h"
#include "reader/archive_source.h"

namespace ordwick {

// One output Media record, in output order.
struct MediaPlanRecord {
    Digest digest{};
    uint64_t size = 0;
    PayloadRange payload;
    uint16_t type = 0;
    uint64_t region_offset = 0;  // from the start of the new Media region
};

// Adds every block id that a file under `directory` refers to.
Status collect_tree_blocks(const ArchiveIndex& index, uint32_t directory,
                           std::set<uint32_t>& blocks, uint32_t depth);

// The mapping state of one edit. Inputs and payload sources are borrowed.
class GenerationTables {
  public:
    GenerationTables(std::span<const ArchiveIndex* const> inputs,
                     std::span<const ArchiveSource* const> sources, const WriterOptions& options,
                     EditOutcome& outcome);

    // The output block id of block `block` of input `input`; copied at most once.
    Result<uint32_t> copy_block(uint8_t input, uint32_t block);
    // The output Media index of Media record `media` of input `input`.
    Result<uint32_t> plan_media(uint8_t input, uint32_t media);
    // The output directory of directory `directory` of input `input`.
    Result<uint32_t> rebuild_tree(uint8_t input, uint32_t directory, uint32_t depth);

    // The staged batch's size, counted against the temporary-disk budget.
    void set_temporary_base(uint64_t bytes) { temporary_base_ = bytes; }
    // Compares, on up to `workers` threads side by side, the payload of every
    // staged block with that of the first block mapped so far that has the
    // same stored form (codec, sizes and CRCs), the comparison copy_block makes
    // first. copy_block then takes the answer instead of reading both payloads
    // again; a comparison that fails here is left to copy_block, which makes
    // it again and reports its failure as before.
    void compare_staged_ahead(uint32_t workers);

    std::vector<StoredBlockRecord>& blocks() { return blocks_; }
    std::vector<MediaPlanRecord>& media() { return media_; }
    ManifestTables& manifest() { return manifest_; }

  private:
    Result<uint32_t> append_block(uint8_t input, uint32_t block, StoredBlockRecord copy,
                                  uint64_t key);
    Result<bool> same_payload(const PayloadRange& a, const PayloadRange& b) const;
    // The first mapped block with the stored form of `copy` among `ids`.
    std::optional<uint32_t> first_same_form(const std::vector<uint32_t>& ids,
                                            const StoredBlockRecord& copy) const;
    // The logical bytes of a block, decoded with the tables' own decoder.
    Result<Bytes> decode_block(const StoredBlockRecord& block);

    std::span<const ArchiveIndex* const> inputs_;
    std::span<const ArchiveSource* const> sources_;
    const WriterOptions& options_;
    EditOutcome& outcome_;
    uint64_t temporary_base_ = 0;

    std::vector<StoredBlockRecord> blocks_;
    std::vector<std::vector<std::optional<uint32_t>>> block_remap_;
    std::unordered_map<uint64_t, std::vector<uint32_t>> block_keys_;
    // By staged block: the block compare_staged_ahead compared it with, and
    // whether their payloads are equal.
    struct AheadAnswer {
        bool known = false;
        bool same = false;
        uint32_t with = 0;
    };
    std::vector<AheadAnswer> staged_ahead_;
    std::vector<MediaPlanRecord> media_;
    std::vector<std::vector<std::optional<uint32_t>>> media_remap_;
    std::map<std::tuple<uint64_t, uint16_t, Digest>, std::vector<uint32_t>> icon_keys_;
    ManifestTables manifest_;
    ZstdDecoder decoder_;
    Bytes frame_;
};

}  // namespace ordwick
