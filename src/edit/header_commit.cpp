// The slot writer, the commit of an in-place generation and header mirroring.
#include "edit/header_commit.h"

#include <algorithm>

#include "reader/archive_index.h"
#include "reader/header_slots.h"
#include "reader/stored_block.h"

namespace ordwick {

namespace {

// Makes an appended generation the current one with a single header page write, checked on both
// sides. The new blocks are first read back through a second handle and compared with their
// checksums, then the header goes into the commit slot, then the archive is opened afresh and must
// show the new generation. If that last check fails, the slot gets its old page back, or zeros.
// Mirroring copies the committed header over the other slot. Commit, undo and mirroring share one
// slot writer.
Result<File> open_read_only(const std::string& path) {
    auto file = File::open(path, OpenMode::ReadOnly);
    if (!file)
        return std::unexpected(io_error(file.error()));
    return std::move(*file);
}

Status read_back_blocks(const std::string& path, const std::vector<StoredBlockRecord>& blocks,
                        const std::vector<uint32_t>& written_blocks, const WriterOptions& options) {
    File file = OW_TRY(open_read_only(path));
    const FileArchiveSource source = OW_TRY(FileArchiveSource::open(file));
    Bytes frame, decoded;
    ZstdDecoder decoder;
    for (uint32_t id : written_blocks) {
        const StoredBlockRecord& block = blocks.at(id);
        // The buffers and the decoder are reused from block to block, so only the first n bytes of
        // the decoded buffer count for this one.
        const size_t n =
            OW_TRY(decode_stored_block(source, block, frame, decoded, decoder, options));
        if (!matches_crc32c_granules(block, ByteSpan(decoded.data(), n)))
            return fail(WriterErrorKind::Integrity, "appended block CRC-32C mismatch");
    }
    return {};
}

// Opens the committed archive again and checks that it is the new generation.
Result<VerifySummary> check_committed(const File& file, const CommitRequest& request,
                                      const WriterOptions& options) {
    const FileArchiveSource source = OW_TRY(FileArchiveSource::open(file));
    WriterMemory memory = WriterMemory::for_options(options);
    const ArchiveIndex index = OW_TRY(open_archive(source, kSourceIcons, options, memory));
    // Opening can succeed on a generation other than the one just written, so the numbers must
    // match as well.
    if (index.generation != request.generation)
        return fail(WriterErrorKind::Integrity, "committed generation was not selected");
    if (!request.verify)
        return VerifySummary{};
    return verify_archive_contents(source, index, options);
}

}  // namespace

Status write_header_slot(File& file, const HeaderSlotBytes& header, unsigned slot, bool durable) {
    Bytes page(kHeaderPageSize, 0);
    std::copy(header.begin(), header.end(), page.begin());
    const uint64_t offset = slot == 0 ? kHeaderSlot0Offset : kHeaderSlot1Offset;
    if (auto written = file.write_all_at(page, offset); !written)
        return std::unexpected(io_error(written.error()));
    if (!durable) {
        (void)file.start_writeback(0, 0);  // a hint; the later flush reports any failure
        return {};
    }
    if (auto synced = file.sync(); !synced)
        return std::unexpected(io_error(synced.error()));
    return {};
}

Result<VerifySummary> commit_generation(File& writable, const CommitRequest& request,
                                        const std::vector<StoredBlockRecord>& blocks,
                                        const std::vector<uint32_t>& written_blocks,
                                        const WriterOptions& options, bool& slot_restored) {
    // Nothing has touched the slot yet, so a failed read-back or a cancellation returns with this
    // still true.
    slot_restored = true;
    OW_TRY(read_back_blocks(request.archive_path, blocks, written_blocks, options));
    OW_TRY(check_write_cancelled(options));
    HeaderSlotBytes previous{};
    if (request.previous_page.size() >= kHeaderSlotSize)
        std::copy_n(request.previous_page.begin(), kHeaderSlotSize, previous.begin());
    // The slot writer can only produce header bytes followed by zeros, so the old page is put back
    // only if it has that shape. A page with a nonzero byte at index 256, or one of another
    // length, gives way to the zero page. The size test comes first because the iterators need a
    // full page.
    const bool previous_is_slot =
        request.previous_page.size() == kHeaderPageSize &&
        std::all_of(request.previous_page.begin() + kHeaderSlotSize, request.previous_page.end(),
                    [](uint8_t b) { return b == 0; });
    const bool durable = options.durable != 0;
    auto put_back = [&]() -> Status {
        if (previous_is_slot)
            return write_header_slot(writable, previous, request.commit_slot, durable);
        return write_header_slot(writable, HeaderSlotBytes{}, request.commit_slot, durable);
    };
    // A failed write or flush may still have changed the slot, so the undo runs here too. The
    // caller gets the first error, and the flag carries the outcome of the undo.
    if (auto committed = write_header_slot(writable, request.header, request.commit_slot, durable);
        !committed) {
        slot_restored = put_back().has_value();
        return std::unexpected(committed.error());
    }
    // A file that cannot be opened again leaves the new generation committed.
    slot_restored = false;
    const File reopened = OW_TRY(open_read_only(request.archive_path));
    // Held as a value instead of going through OW_TRY, because an early return here would skip the
    // undo.
    auto checked = check_committed(reopened, request, options);
    if (checked)
        return *checked;
    // If the undo fails as well, its error replaces that of the check and the flag stays false.
    if (auto undone = put_back(); !undone)
        return std::unexpected(undone.error());
    slot_restored = true;
    return std::unexpected(checked.error());
}

Status mirror_committed_header(const std::string& path, const WriterOptions& options) {
    auto file = File::open(path, OpenMode::ReadWrite);
    if (!file)
        return std::unexpected(io_error(file.error()));
    const FileArchiveSource source = OW_TRY(FileArchiveSource::open(*file));
    const CommittedHeader header = OW_TRY(read_committed_header(source, options));
    Bytes pages(kHeaderAreaSize);
    OW_TRY(source.read_exact_at(0, pages));
    const auto committed =
        pages.begin() + static_cast<ptrdiff_t>(header.committed_slot * kHeaderPageSize);
    const auto other =
        pages.begin() + static_cast<ptrdiff_t>((1 - header.committed_slot) * kHeaderPageSize);
    if (std::equal(committed, committed + kHeaderPageSize, other))
        return {};
    HeaderSlotBytes slot;
    std::copy_n(committed, kHeaderSlotSize, slot.begin());
    // Only the slot that is not committed is written, so a failure leaves the committed page as it
    // was. With slot 1 committed, 1 - 1 selects slot 0.
    return write_header_slot(*file, slot, static_cast<unsigned>(1 - header.committed_slot));
}

}  // namespace ordwick
