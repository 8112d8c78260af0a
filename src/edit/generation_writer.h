// Writing the bytes of a new generation: Data blocks, Media region, Catalog,
// Manifest, block index and integrity table, and the generation's header, in
// place behind the archive's committed tail or as a whole new file.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "archive/layout.h"
#include "base/error.h"
#include "base/options.h"
#include "edit/generation_tables.h"
#include "platform/file.h"
#include "reader/archive_records.h"
#include "reader/archive_source.h"

namespace ordwick {

enum class GenerationMode : uint8_t {
    InPlace,  // appended to the archive being edited; kept blocks are not rewritten
    Rewrite,  // a complete archive from offset 0, every block packed from 8192
};

struct GenerationLayout {
    GenerationMode mode = GenerationMode::InPlace;
    bool raw_rewrite = false;   // decode every Zstandard block and store it RAW
    uint64_t append_start = 0;  // in place: where the new bytes begin
    uint64_t generation = 0;
    uint64_t staged_size = 0;             // the staged addition's archive size
    uint64_t staged_temporary_bytes = 0;  // what the staging write reported
    // Called once every payload has been read from the sources and written,
    // before the output is flushed to the device; the sources are not read
    // after it.
    std::function<void()> sources_read;
};

struct WrittenGeneration {
    std::vector<uint32_t> written_blocks;  // output block ids whose payload was written
    std::vector<uint32_t> new_media;       // Media plan indices taken from the staged addition
    uint64_t end = 0;
    uint64_t appended_bytes = 0;
    HeaderSlotBytes header{};
    uint64_t data_end = 0;
    uint64_t dead_bytes = 0;
    uint64_t peak_temporary_bytes = 0;
};

// The append start of an in-place generation: past everything either slot claims.
Result<uint64_t> append_start_of(uint64_t archive_size, uint64_t claimed_end);

// Writes the generation into `output` (positioned at the append start in
// place, at 0 for a rewrite). Every block record becomes (its new offset, its
// stored size, source 0). A rewrite also writes the header into both slots;
// in place the header is only built. The file is flushed to the device.
Result<WrittenGeneration> write_generation(File& output, const GenerationLayout& layout,
                                           std::vector<StoredBlockRecord>& blocks,
                                           std::vector<MediaPlanRecord>& media, ByteSpan catalog,
                                           ByteSpan manifest,
                                           std::span<const ArchiveSource* const> sources,
                                           const WriterOptions& options);

}  // namespace ordwick
