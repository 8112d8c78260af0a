// Rewrite decision and the checks of a rewritten archive.
#include "edit/compaction.h"

#include "archive/layout.h"
#include "reader/archive_index.h"
#include "reader/stored_block.h"

namespace ordwick {

// Decides whether an in-place edit should become a rewrite, and checks the file such a rewrite
// produces. The decision is pure arithmetic over the planned block table and touches no file. The
// check reopens the output by path and reads through its own index, so table entries are tested as
// stored on disk. An error returned here stops the edit before the output is published over the
// destination.
bool choose_automatic_rewrite(std::span<const StoredBlockRecord> blocks, uint64_t archive_size,
                              uint64_t claimed_end, uint8_t threshold) {
    if (threshold == 0)
        return false;
    using u128 = unsigned __int128;
    u128 live = 0, added = 0;
    for (const StoredBlockRecord& block : blocks) {
        if (block.payload.source_index == kSourceArchive)
            live += block.stored_size;
        else
            added += u128{block.stored_size} + 15;
    }
    const u128 end = std::max(archive_size, claimed_end);
    const u128 used = kDataRegionOffset + live;
    // Unsigned subtraction would wrap to a huge dead size and force a rewrite, so an excess of
    // used bytes counts as no dead space.
    const u128 dead = used > end ? 0 : end - used;
    // Cross-multiplied to avoid rounding: with end 1000, used 700, added 200 and threshold 25,
    // 30000 >= 30000 holds, so equality already triggers the rewrite.
    return dead * 100 >= u128{threshold} * (end + added);
}

Result<VerifySummary> check_rewritten_archive(const std::string& path,
                                              const std::vector<uint32_t>& written_blocks,
                                              const std::vector<uint32_t>& new_media, bool verify,
                                              const WriterOptions& options) {
    auto file = File::open(path, OpenMode::ReadOnly);
    if (!file)
        return std::unexpected(io_error(file.error()));
    const FileArchiveSource source = OW_TRY(FileArchiveSource::open(*file));
    WriterMemory memory = WriterMemory::for_options(options);
    const ArchiveIndex index = OW_TRY(open_archive(source, kSourceIcons, options, memory));
    // The full check replaces the two loops below, which run only without `verify`.
    if (verify)
        return verify_archive_contents(source, index, options);
    Bytes frame, decoded;
    ZstdDecoder decoder;
    for (uint32_t id : written_blocks) {
        if (id >= index.blocks.size())
            return fail(WriterErrorKind::Integrity, "new output block index is out of range");
        const StoredBlockRecord& block = index.blocks[id];
        const size_t n =
            OW_TRY(decode_stored_block(source, block, frame, decoded, decoder, options));
        // Only the first n bytes belong to this block, as the buffer is shared by all iterations.
        if (!matches_crc32c_granules(block, ByteSpan(decoded.data(), n)))
            return fail(WriterErrorKind::Integrity, "new output block CRC-32C mismatch");
    }
    for (uint32_t m : new_media) {
        if (m >= index.media.size())
            return fail(WriterErrorKind::Integrity, "new output Media index is out of range");
        const MediaRecord& record = index.media[m];
        const Digest digest =
            OW_TRY(hash_file_range(source, record.payload.offset, record.payload.length, options));
        if (digest != record.digest)
            return fail(WriterErrorKind::Integrity, "new output Media SHA-256 mismatch");
    }
    // The lighter check reports no totals; success is the whole result.
    return VerifySummary{};
}

}  // namespace ordwick
