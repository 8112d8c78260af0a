// Block copy, Media planning and Manifest tree rebuilding of a new generation.
#include "edit/generation_tables.h"

#include <algorithm>

#include "archive/block_dedup.h"
#include "archive/media_region.h"
#include "archive/write_statistics.h"
#include "base/indexed_jobs.h"
#include "reader/catalog_decoder.h"
#include "reader/manifest_decoder.h"
#include "reader/stored_block.h"

namespace ordwick {

namespace {

// Maps blocks, Media records and directory trees of an edit's inputs to indices in one set of
// output tables; it records payload ranges and copies no payloads. rebuild_tree walks an input
// tree and sends each block reference through copy_block, which remembers its answers, so a block
// keeps one output id however many files use it. A staged block can only be matched with blocks
// mapped before it, so archive blocks that are to serve as twins have to be mapped first.
// compare_staged_ahead fits between those two steps; it saves payload reads and does not change
// the result.
constexpr uint64_t kComparePiece = 64 * kKiB;

std::unexpected<WriterError> integrity(const char* message) {
    return fail(WriterErrorKind::Integrity, message);
}
std::unexpected<WriterError> limit(const char* message) {
    return fail(WriterErrorKind::ResourceLimit, message);
}

bool is_icon(uint16_t type) {
    return type == kMediaPngIcon || type == kMediaJpegIcon;
}

// Two blocks stored in the same form: equal stored bytes then hold equal
// logical bytes.
bool same_form(const StoredBlockRecord& a, const StoredBlockRecord& b) {
    // The CRCs cover the logical bytes, so this only filters candidates: two blocks may agree here
    // and still differ, and callers compare the payloads next.
    return a.codec == b.codec && a.stored_size == b.stored_size &&
           a.logical_size == b.logical_size && a.integrity_crcs == b.integrity_crcs;
}

}  // namespace

// Walks depth first and gathers ids in a set, so a block shared by several files is listed once.
// Files are looked up in this index's own table; unlike rebuild_tree, it does not consult
// inherited_files. After an error, the ids found so far stay in `blocks`.
Status collect_tree_blocks(const ArchiveIndex& index, uint32_t directory,
                           std::set<uint32_t>& blocks, uint32_t depth) {
    // The bound also ends the recursion when directory entries form a cycle.
    if (depth > kMaxTreeDepth)
        return integrity("tree exceeds maximum directory depth");
    const DecodedManifest& m = index.manifest;
    if (directory >= m.directories.size())
        return integrity("snapshot root directory is missing");
    for (const EntryRow& entry : m.directories[directory]) {
        if (entry.kind == EntryKind::Directory) {
            OW_TRY(collect_tree_blocks(index, entry.target, blocks, depth + 1));
            continue;
        }
        if (entry.target >= m.files.size())
            return integrity("tree references missing File record");
        const FileRow& file = m.files[entry.target];
        // Summed in 64 bits, because a 32-bit sum could wrap and pass the range check:
        // first_reference 4294967295 with 2 references would end at 1.
        const uint64_t end = uint64_t{file.first_reference} + file.reference_count;
        if (end > m.block_references.size())
            return integrity("tree references missing File record");
        for (uint64_t r = file.first_reference; r < end; ++r)
            blocks.insert(m.block_references[r]);
    }
    return {};
}

GenerationTables::GenerationTables(std::span<const ArchiveIndex* const> inputs,
                                   std::span<const ArchiveSource* const> sources,
                                   const WriterOptions& options, EditOutcome& outcome)
    : inputs_(inputs), sources_(sources), options_(options), outcome_(outcome) {
    // One slot per input record, empty until that record is mapped. The outer vectors are indexed
    // by input number.
    for (const ArchiveIndex* input : inputs) {
        block_remap_.emplace_back(input->blocks.size());
        media_remap_.emplace_back(input->media.size());
    }
}

// Gives the block the next output id and files it under its dedup key, where staged blocks mapped
// later can find it. The payload range still points into the source.
Result<uint32_t> GenerationTables::append_block(uint8_t input, uint32_t block,
                                                StoredBlockRecord copy, uint64_t key) {
    if (blocks_.size() > UINT32_MAX)
        return limit("output block index exceeds u32");
    const uint32_t id = static_cast<uint32_t>(blocks_.size());
    const uint32_t stored = copy.stored_size;
    try {
        blocks_.push_back(std::move(copy));
        block_keys_[key].push_back(id);
    } catch (const std::exception&) {
        return limit("unable to reserve output block");
    }
    block_remap_[input][block] = id;
    if (input == kSourceStagedAddition)
        OW_TRY(add_to(outcome_.added_bytes, stored, "added byte counter overflow"));
    else
        OW_TRY(add_to(outcome_.retained_bytes, stored, "retained byte counter overflow"));
    return id;
}

// Blocks of other inputs are appended without a search for twins. A staged block is tried against
// the mapped blocks of its key, first by stored bytes, then by decoded bytes, and is appended only
// when neither finds a twin.
Result<uint32_t> GenerationTables::copy_block(uint8_t input, uint32_t block) {
    if (input >= inputs_.size() || block >= inputs_[input]->blocks.size())
        return integrity("Manifest block reference is out of range");
    // Later references to the same block return here, before the progress and byte counters are
    // touched again.
    if (const auto& done = block_remap_[input][block])
        return *done;
    StoredBlockRecord copy = inputs_[input]->blocks[block];
    if (input == kSourceStagedAddition && options_.progress)
        add_progress_done(*options_.progress, copy.logical_size);
    // The key comes from the CRCs alone, so blocks with different content can share it; a byte
    // comparison decides.
    const uint64_t key = dedup_key(copy.integrity_crcs);
    auto candidates = block_keys_.find(key);
    const bool has_candidates = candidates != block_keys_.end();
    if (input != kSourceStagedAddition)
        return append_block(input, block, std::move(copy), key);
    if (has_candidates) {
        const std::vector<uint32_t> ids = candidates->second;
        // Content an addition carries unchanged was cut and compressed as the
        // first write did, so its staged payload is mostly the very payload
        // stored already: equal stored bytes under the same codec and CRCs
        // hold equal logical bytes, without decoding either. The staging
        // write read its payload back, so it is sound, and so is its twin.
        const AheadAnswer ahead =
            block < staged_ahead_.size() ? staged_ahead_[block] : AheadAnswer{};
        for (uint32_t id : ids) {
            const StoredBlockRecord& other = blocks_[id];
            if (!same_form(other, copy))
                continue;
            // An answer computed ahead counts only for the very pair it was made for. Ids are
            // added at the end of each key's list, so the first block of the same form found then
            // is still the first one reached here.
            const bool same = ahead.known && ahead.with == id
                                  ? ahead.same
                                  : OW_TRY(same_payload(other.payload, copy.payload));
            if (same) {
                block_remap_[input][block] = id;
                OW_TRY(add_to(outcome_.dedup_hits, 1, "deduplicated block counter overflow"));
                return id;
            }
        }
        // Equal content can be stored differently, for instance raw at 4096 bytes in one block and
        // compressed to 900 in another. Such a pair fails same_form, so the logical bytes are
        // compared. The staged block is decoded once for all candidates.
        const Bytes bytes = OW_TRY(decode_block(copy));
        if (!matches_crc32c_granules(copy, bytes))
            return integrity("staged block CRC-32C mismatch");
        for (uint32_t id : ids) {
            if (blocks_[id].logical_size != copy.logical_size)
                continue;
            const Bytes other = OW_TRY(decode_block(blocks_[id]));
            if (other == bytes) {
                block_remap_[input][block] = id;
                OW_TRY(add_to(outcome_.dedup_hits, 1, "deduplicated block counter overflow"));
                return id;
            }
        }
    }
    // The staging write compressed the block under these same settings, so its
    // frame, or its choice to keep the block raw, is what compressing it again
    // would give: the staged payload is kept as it is, without decoding it here.
    // The staging write read its blocks back, and every appended block is read
    // back and checked again before the new generation is committed.
    if (options_.compress) {
        OW_TRY(add_to(outcome_.compression_input_bytes, copy.logical_size,
                      "compression input byte count overflow"));
        if (copy.codec == BlockCodec::Zstandard) {
            OW_TRY(add_to(outcome_.recompressed_bytes, copy.logical_size,
                          "compressed byte count overflow"));
        }
        OW_TRY(check_temp_disk_budget(options_, temporary_base_));
    }
    return append_block(input, block, std::move(copy), key);
}

// Reuses frame_ and decoder_ across calls, so it must not run on several threads at once. The
// result has its own buffer, which lets copy_block hold two decoded blocks together.
Result<Bytes> GenerationTables::decode_block(const StoredBlockRecord& block) {
    const uint8_t from = block.payload.source_index;
    if (from >= sources_.size() || sources_[from] == nullptr)
        return integrity("payload source handle is missing");
    OW_TRY(decoder_.ensure());
    Bytes output;
    OW_TRY(decode_stored_block(*sources_[from], block, frame_, output, decoder_, options_));
    return output;
}

std::optional<uint32_t> GenerationTables::first_same_form(const std::vector<uint32_t>& ids,
                                                          const StoredBlockRecord& copy) const {
    for (uint32_t id : ids) {
        if (same_form(blocks_[id], copy))
            return id;
    }
    return std::nullopt;
}

// Picks the pairs on the calling thread, then compares them in parallel. No block may be mapped
// while the jobs run, since they read blocks_.
void GenerationTables::compare_staged_ahead(uint32_t workers) {
    if (inputs_.size() <= kSourceStagedAddition)
        return;
    const std::vector<StoredBlockRecord>& staged = inputs_[kSourceStagedAddition]->blocks;
    std::vector<std::pair<uint32_t, uint32_t>> pairs;  // (staged block, mapped block)
    for (uint32_t b = 0; b < staged.size(); ++b) {
        if (block_remap_[kSourceStagedAddition][b])
            continue;
        auto candidates = block_keys_.find(dedup_key(staged[b].integrity_crcs));
        if (candidates == block_keys_.end())
            continue;
        if (const std::optional<uint32_t> id = first_same_form(candidates->second, staged[b]))
            pairs.emplace_back(b, *id);
    }
    // staged_ahead_ is left untouched here, and copy_block makes the comparison itself for a block
    // that has no answer.
    if (pairs.size() < 2 || workers < 2)
        return;
    staged_ahead_.assign(staged.size(), AheadAnswer{});
    // -1 means no answer, 0 different, 1 equal. Each job writes only its own byte, so no lock is
    // needed; vector<bool> would pack neighbours into shared bytes.
    std::vector<int8_t> answers(pairs.size(), -1);
    (void)run_indexed_jobs(pairs.size(), workers, "tq-compare", [&](size_t i) -> Status {
        auto same = same_payload(blocks_[pairs[i].second].payload, staged[pairs[i].first].payload);
        if (same)
            answers[i] = *same ? 1 : 0;
        return {};
    });
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (answers[i] >= 0)
            staged_ahead_[pairs[i].first] = AheadAnswer{true, answers[i] == 1, pairs[i].second};
    }
}

// Reads both ranges in step and stops at the first piece that differs. Its buffers are local,
// which lets compare_staged_ahead call it from several threads.
Result<bool> GenerationTables::same_payload(const PayloadRange& a, const PayloadRange& b) const {
    if (a.length != b.length)
        return false;
    if (a.source_index >= sources_.size() || b.source_index >= sources_.size() ||
        !sources_[a.source_index] || !sources_[b.source_index]) {
        return integrity("payload source handle is missing");
    }
    Bytes left(static_cast<size_t>(std::min(kComparePiece, a.length)));
    Bytes right(left.size());
    for (uint64_t done = 0; done < a.length;) {
        OW_TRY(check_write_cancelled(options_));
        // The last piece may be short: 150 KiB is compared as 64, 64 and 22 KiB.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left.size(), a.length - done));
        OW_TRY(sources_[a.source_index]->read_exact_at(a.offset + done,
                                                       MutableByteSpan(left.data(), n)));
        OW_TRY(sources_[b.source_index]->read_exact_at(b.offset + done,
                                                       MutableByteSpan(right.data(), n)));
        if (!std::equal(left.begin(), left.begin() + static_cast<ptrdiff_t>(n), right.begin()))
            return false;
        done += n;
    }
    return true;
}

// Icons from all inputs share icon_keys_, so an added icon can reuse one from the archive once the
// payloads compare equal. Other Media is not merged, even when digest and size agree, and a second
// reference to such a record is an error.
Result<uint32_t> GenerationTables::plan_media(uint8_t input, uint32_t media) {
    if (input >= inputs_.size() || media >= inputs_[input]->media.size())
        return integrity("Catalog references a missing Media record");
    const MediaRecord& record = inputs_[input]->media[media];
    if (const auto& done = media_remap_[input][media]) {
        if (!is_icon(record.type))
            return integrity("non-icon Media record has more than one owning reference");
        return *done;
    }
    const auto key = std::make_tuple(record.size, record.type, record.digest);
    if (is_icon(record.type)) {
        auto found = icon_keys_.find(key);
        if (found != icon_keys_.end()) {
            for (uint32_t candidate : found->second) {
                const MediaPlanRecord& other = media_[candidate];
                if (other.type != record.type || other.size != record.size ||
                    other.digest != record.digest)
                    continue;
                if (OW_TRY(same_payload(other.payload, record.payload))) {
                    media_remap_[input][media] = candidate;
                    return candidate;
                }
            }
        }
    }
    if (media_.size() >= kMaxMediaRecords)
        return limit("repacked Media record count exceeds TQ 0.1 limit");
    const uint32_t index = static_cast<uint32_t>(media_.size());
    // region_offset stays 0 until the write phase lays out the Media region.
    media_.push_back(MediaPlanRecord{record.digest, record.size, record.payload, record.type, 0});
    media_remap_[input][media] = index;
    if (is_icon(record.type))
        icon_keys_[key].push_back(index);
    return index;
}

// Numbers a directory before its children: in an empty table, a root holding the empty directories
// a and b becomes 0, a becomes 1 and b becomes 2. After an error the tables may hold part of the
// tree.
Result<uint32_t> GenerationTables::rebuild_tree(uint8_t input, uint32_t directory, uint32_t depth) {
    if (depth > kMaxTreeDepth)
        return integrity("Manifest tree exceeds maximum directory depth");
    const ArchiveIndex& index = *inputs_[input];
    if (directory >= index.manifest.directories.size())
        return integrity("snapshot root directory is missing");
    if (manifest_.directories.size() > UINT32_MAX)
        return limit("output directory index exceeds u32");
    const uint32_t out = static_cast<uint32_t>(manifest_.directories.size());
    manifest_.directories.emplace_back();
    // Rows are gathered locally and stored by index at the end, because the recursive calls grow
    // manifest_.directories and could invalidate a reference into it.
    std::vector<EntryRow> entries;
    for (const EntryRow& entry : index.manifest.directories[directory]) {
        OW_TRY(check_write_cancelled(options_));
        EntryRow copy = entry;
        if (entry.kind == EntryKind::Directory) {
            copy.target = OW_TRY(rebuild_tree(input, entry.target, depth + 1));
            entries.push_back(std::move(copy));
            continue;
        }
        uint8_t file_input = input;
        uint32_t file_index = entry.target;
        // An inherited file takes its File row and block references from the archive being edited,
        // so copy_block must get that input number too. The entry row still comes from this input.
        if (auto inherited = index.inherited_files.find(entry.target);
            inherited != index.inherited_files.end()) {
            file_input = kSourceArchive;
            file_index = inherited->second;
        }
        const DecodedManifest& from = inputs_[file_input]->manifest;
        if (file_index >= from.files.size())
            return integrity("Manifest File record is missing");
        FileRow file = from.files[file_index];
        if (manifest_.block_references.size() > UINT32_MAX)
            return limit("output block-reference index exceeds u32");
        // The file's references form one unbroken run, since copy_block adds none itself. A file
        // with references 10 to 12, rebuilt when the table holds 4, gets first_reference 4 and
        // fills 4 to 6.
        const uint32_t first = static_cast<uint32_t>(manifest_.block_references.size());
        const uint64_t end = uint64_t{file.first_reference} + file.reference_count;
        if (end > from.block_references.size())
            return integrity("Manifest block reference is out of range");
        for (uint64_t r = file.first_reference; r < end; ++r) {
            const uint32_t id = OW_TRY(copy_block(file_input, from.block_references[r]));
            manifest_.block_references.push_back(id);
        }
        if (manifest_.files.size() > UINT32_MAX)
            return limit("output file index exceeds u32");
        file.first_reference = first;
        copy.target = static_cast<uint32_t>(manifest_.files.size());
        // Each file entry gets its own row, even when two entries name the same source file; their
        // blocks are still shared through copy_block.
        manifest_.files.push_back(file);
        entries.push_back(std::move(copy));
    }
    manifest_.directories[out] = std::move(entries);
    return out;
}

}  // namespace ordwick
