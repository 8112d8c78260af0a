// Finding the source-resource blocks of the staged archive and staging their
// bytes from a second pass over the recipe.
#include "restore/resource_replay.h"

#include <algorithm>

#include "base/reader.h"
#include "restore/recipe_decoder.h"
#include "restore/recipe_stream.h"
#include "restore/restoration_format.h"
#include "restore/staged_archive.h"

namespace ordwick {
namespace {

WriterError integrity(std::string message) {
    return WriterError{WriterErrorKind::Integrity, std::move(message)};
}

constexpr const char* kChanged = "restoration recipe changed during resource replay";

// The decoded recipe read a second time, with the first pass's allowance rule
// and running digest.
class SecondPass {
  public:
    // Both members read the same decoder. Content goes through `limited_`, which hashes and counts
    // it; the stored digest at the end is read from `decoder_` directly, because it is not part of
    // what it covers.
    SecondPass(ByteSource& decoder, const WriterOptions& options)
        : decoder_(&decoder), limited_(decoder, options.memory_limit), options_(options) {}

    Status read(MutableByteSpan buffer) {
        if (auto done = read_exact(limited_, buffer); !done)
            return std::unexpected(io_error(done.error()));
        return {};
    }
    Result<uint8_t> u8() {
        uint8_t value = 0;
        OW_TRY(read(MutableByteSpan(&value, 1)));
        return value;
    }
    Result<uint64_t> u64() {
        uint8_t bytes[8];
        OW_TRY(read(bytes));
        return load_u64le(bytes);
    }
    // Skipped bytes are still read through `limited_`: the running digest must cover the whole
    // content, and the stream can only be passed over by decoding it.
    Status skip(uint64_t count) {
        while (count > 0) {
            const size_t n = static_cast<size_t>(std::min(count, kRecipeCopyPiece));
            buffer_.resize(n);
            OW_TRY(read(buffer_));
            count -= n;
        }
        return {};
    }
    // Skips the header and node records; the allowance grows with the
    // recipe's original size as soon as that is read, as in the first pass.
    Status skip_header(uint64_t header_length, uint64_t original_size) {
        // The first 16 bytes are the 8-byte magic and the 8-byte original size. A shorter header
        // would make `header_length - 16` below wrap to a huge count.
        if (header_length < 16)
            return std::unexpected(integrity(kChanged));
        OW_TRY(skip(16));
        uint64_t allowance = UINT64_MAX;
        // Below 2^60 the product with 16 fits in 64 bits; from there on the allowance is
        // unlimited. With a memory limit of 1 GiB and an original of 1 MiB it becomes 1 GiB + 16
        // MiB. It replaces what is left of the first allowance and is not added to it.
        if (original_size < (uint64_t{1} << 60))
            allowance = saturating_add(options_.memory_limit, 16 * original_size);
        limited_.set_allowance(allowance);
        return skip(header_length - 16);
    }
    // The End record: the running digest, the stored one and nothing after it.
    bool ends_with(const Digest& expected) {
        // The hash is finished before the stored digest is read, and it can be finished only once,
        // so this must be the last call on the pass.
        const Digest running = limited_.finish();
        Digest stored{};
        if (!read_exact(*decoder_, stored))
            return false;
        // A one-byte read has to report end of stream. A further byte and a read error both count
        // as a changed recipe.
        uint8_t probe = 0;
        auto extra = decoder_->read(MutableByteSpan(&probe, 1));
        return extra && *extra == 0 && running == expected && stored == expected;
    }

  private:
    ByteSource* decoder_;
    ExpansionLimitedReader limited_;
    WriterOptions options_;
    Bytes buffer_;
};

// Stages the parts of the piece at archive offset `at` that lie in `ranges`.
Status stage_piece(MetadataStore& store, File& staging, uint64_t at, ByteSpan piece,
                   const std::vector<ArchiveByteRange>& ranges, const WriterOptions& options) {
    const uint64_t end = at + piece.size();
    // Finds the first range that ends after `at`. The ranges are sorted and disjoint, so their
    // ends ascend too and the binary search holds. With [10,20) and [30,40), `at` = 20 gives the
    // second range, since an end is exclusive.
    auto range =
        std::upper_bound(ranges.begin(), ranges.end(), at,
                         [](uint64_t x, const ArchiveByteRange& r) { return x < r.second; });
    for (; range != ranges.end() && range->first < end; ++range)
        OW_TRY(map_metadata_store(store, staging, at, piece, range->first, range->second, options));
    return {};
}

}  // namespace

Result<std::vector<ArchiveByteRange>> load_retained_resource_ranges(const std::string& staging_path,
                                                                    const MetadataStore& store,
                                                                    const WriterOptions& options) {
    const std::unique_ptr<StagedArchive> staged =
        OW_TRY(open_staged_archive(staging_path, store, options));
    const ArchiveIndex& index = staged->index;
    std::vector<ArchiveByteRange> ranges;
    for (const ApplicationRow& application : index.applications) {
        for (const SourceResourceRoot& resource : application.source_resources) {
            for (const EntryRow& entry : index.manifest.directories.at(resource.directory)) {
                const FileRow& file = index.manifest.files.at(entry.target);
                // A file's blocks are a consecutive run in `block_references`, starting at
                // `first_reference`. A block that several files use is added once per reference;
                // the merge below folds the repeats together.
                for (uint32_t r = 0; r < file.reference_count; ++r) {
                    const uint32_t id =
                        index.manifest.block_references.at(file.first_reference + r);
                    const StoredBlockRecord& block = index.blocks.at(id);
                    OW_TRY(charge_writer_memory(staged->memory, 32, "retained resource ranges"));
                    ranges.emplace_back(block.payload.offset,
                                        block.payload.offset + block.stored_size);
                }
            }
        }
    }
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // The ranges are sorted by start, so comparing with the last merged one is enough: [0,10),
    // [10,20), [15,18), [30,40) become [0,20), [30,40). The maximum keeps a contained range such
    // as [15,18) from pulling the end back.
    std::vector<ArchiveByteRange> merged;
    for (const ArchiveByteRange& range : ranges) {
        if (!merged.empty() && range.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, range.second);
        else
            merged.push_back(range);
    }
    return merged;
}

Status replay_resources(const PinnedRoot& root, MetadataStore& store, File& staging,
                        const std::vector<ArchiveByteRange>& ranges, uint64_t header_length,
                        const Digest& stream_digest, const WriterOptions& options) {
    if (ranges.empty())
        return {};
    // The recipe is opened and decoded afresh from its start, since the first pass has consumed
    // its own decoder.
    std::unique_ptr<RecipeStreamDecoder> decoder =
        OW_TRY(RecipeStreamDecoder::open(OW_TRY(open_folder_recipe(root))));
    SecondPass pass(*decoder, options);
    const uint64_t size = store.original_size;
    OW_TRY(pass.skip_header(header_length, size));
    Bytes piece;
    uint64_t position = 0;
    for (;;) {
        OW_TRY(check_write_cancelled(options));
        const uint8_t op = OW_TRY(pass.u8());
        // Archive bytes still to be produced after `position`. The clamp keeps the subtraction
        // from wrapping.
        const uint64_t rest = size - std::min(position, size);
        if (op == static_cast<uint8_t>(RestorationOp::Literal)) {
            const uint64_t length = OW_TRY(pass.u64());
            if (length < 1 || length > rest)
                return std::unexpected(integrity("invalid resource replay literal"));
            // `position` moves with each piece, so `stage_piece` is told the archive offset at
            // which that piece begins.
            for (uint64_t left = length; left > 0;) {
                piece.resize(static_cast<size_t>(std::min(left, kRecipeCopyPiece)));
                OW_TRY(pass.read(piece));
                OW_TRY(stage_piece(store, staging, position, piece, ranges, options));
                position += piece.size();
                left -= piece.size();
            }
        } else if (op == static_cast<uint8_t>(RestorationOp::Block)) {
            OW_TRY(pass.skip(2));  // level, window log
            const uint64_t block_size = OW_TRY(pass.u64());
            const uint64_t stored_length = OW_TRY(pass.u64());
            const uint64_t pieces = OW_TRY(pass.u64());
            // This pass needs only enough checks to step over the block correctly; the piece
            // contents are not interpreted here.
            if (block_size < 1 || block_size > kMaxRestorationBlock || pieces > block_size ||
                stored_length > rest)
                return std::unexpected(integrity("invalid resource replay block"));
            for (uint64_t i = 0; i < pieces; ++i) {
                const uint8_t kind = OW_TRY(pass.u8());
                const uint64_t length = OW_TRY(pass.u64());
                // Bytes that follow kind and length, which must match the fields that
                // `RestorationRecipeReader::read_piece` reads: 12 for node (4) and file offset
                // (8), 17 with hash block size (4) and skip (1), 25 with three 4-byte LZ4 fields
                // and the hash log (1). Kind 0 carries its `length` literal bytes instead, so its
                // entry is not used.
                static constexpr uint64_t kBodies[] = {0, 12, 17, 25};
                if (kind > 3)
                    return std::unexpected(integrity("invalid resource replay piece"));
                OW_TRY(pass.skip(kind == 0 ? length : kBodies[kind]));
            }
            // A block fills `stored_length` bytes of the archive, whatever its decoded size. None
            // of them are staged by this pass, but later literals need the right offset.
            position += stored_length;
        } else if (op == static_cast<uint8_t>(RestorationOp::End)) {
            // `ends_with` has to run at this point, directly after the End byte, because the
            // stored digest is next in the stream.
            if (!pass.ends_with(stream_digest) || position != size)
                return std::unexpected(integrity(kChanged));
            break;
        } else {
            return std::unexpected(integrity("invalid resource replay operation"));
        }
    }
    // Sorting comes after the last mapping is added and before the lookups below. Their results
    // are dropped: only a failure matters, and it ends the replay.
    sort_metadata_store(store);
    for (const ArchiveByteRange& range : ranges)
        OW_TRY(retained_range_bytes(store, range.first, range.second - range.first));
    return {};
}

}  // namespace ordwick
