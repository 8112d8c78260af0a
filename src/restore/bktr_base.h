// Opening the exact base of a BKTR section: the base snapshot's Program NCA,
// its decrypted header and its one standalone RomFS section.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/error.h"
#include "base/options.h"
#include "native/nca_header.h"
#include "platform/file.h"
#include "reader/archive_index.h"
#include "reader/archived_file_reader.h"
#include "restore/bktr_section_reader.h"

namespace ordwick {

// Parses the first 3,072 bytes of `nca` with `parse_nca_header`; anything but a
// decrypted, readable header is `Integrity` "invalid or encrypted native NCA
// header".
Result<NcaHeader> read_native_nca_header(SeekableSource& nca, uint64_t nca_size);

// The archive file index of a snapshot row's Program NCA
// (`resolve_snapshot_contents`).
using ProgramNcaResolver = std::function<Result<uint32_t>(const SnapshotRow&)>;

struct BktrBaseNca {
    uint32_t file_index = 0;
    NativeArchiveReader reader;
    NcaHeader header;
    size_t section = 0;  // list position of the base RomFS section in `header`
};

// Run only when some relocation comes from the base: finds the base snapshot
// of `snapshot` (its one `RequiredBase` dependency), resolves its Program NCA,
// opens it on `base_handle` (the extraction's second handle of the archive),
// reads its header and checks its RomFS section and every base run's extent.
Result<BktrBaseNca> resolve_bktr_base(const File& base_handle, const ArchiveIndex& index,
                                      const SnapshotRow& snapshot,
                                      const std::vector<RelocationEntry>& entries,
                                      uint64_t virtual_size, const WriterOptions& options,
                                      const ProgramNcaResolver& resolve_snapshot_contents);

}  // namespace ordwick
