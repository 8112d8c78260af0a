// Resolving, opening and checking the base NCA of a BKTR section.
#include "restore/bktr_base.h"

#include <variant>

#include "native/source_window.h"
#include "restore/bktr_tables.h"

namespace ordwick {

Result<NcaHeader> read_native_nca_header(SeekableSource& nca, uint64_t nca_size) {
    SourceWindow window(nca, nca_size);
    // The header is expected at offset 0 of the NCA. Each outcome other than a parsed header ends
    // in the one error below.
    NcaHeaderOutcome outcome = parse_nca_header(window, 0, nca_size);
    if (auto* header = std::get_if<NcaHeader>(&outcome))
        return std::move(*header);
    return fail(WriterErrorKind::Integrity, "invalid or encrypted native NCA header");
}

// Each step needs the result of the one before: the snapshot row gives the file index, that opens
// the reader, the reader yields the header, and the header is checked against the relocation runs.
Result<BktrBaseNca> resolve_bktr_base(const File& base_handle, const ArchiveIndex& index,
                                      const SnapshotRow& snapshot,
                                      const std::vector<RelocationEntry>& entries,
                                      uint64_t virtual_size, const WriterOptions& options,
                                      const ProgramNcaResolver& resolve_snapshot_contents) {
    const SnapshotRow* base = OW_TRY(find_bktr_base_snapshot(index, snapshot));
    const uint32_t file_index = OW_TRY(resolve_snapshot_contents(*base));
    NativeArchiveReader reader =
        OW_TRY(open_archived_file_reader(base_handle, index, file_index, options));
    // Parsing uses the same reader that is handed out afterwards, so its position is unspecified
    // on return; `BktrSectionReader::read` seeks before reading.
    NcaHeader header = OW_TRY(read_native_nca_header(reader, reader.size()));
    const size_t section = OW_TRY(check_bktr_base_section(header, entries, virtual_size));
    return BktrBaseNca{file_index, std::move(reader), std::move(header), section};
}

}  // namespace ordwick
