// The metadata tail of a new archive: planning the sections after the Data
// region, writing Media, Catalog, Manifest, block index and integrity table,
// and both header slots.
#pragma once

#include <cstdint>
#include <span>

#include "archive/layout.h"
#include "archive/media_region.h"
#include "archive/output_writer.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"

namespace ordwick {

// What the tail is made of; the output position is the end of the Data region.
struct TailContent {
    ByteSpan catalog;
    ByteSpan manifest;
    const MediaLayout* media = nullptr;  // laid out by build_media_header
    MediaStage* stage = nullptr;
    std::span<const BlockRecord> blocks;
    std::span<const uint32_t> integrity;
    bool source_resources = false;  // the Catalog carries a source-resource extension
};

struct WrittenTail {
    HeaderSlotBytes slot{};
    uint64_t archive_size = 0;
    uint64_t peak_temporary_bytes = 0;
};

// Plans the tail, checks it against the archive size limit and the temporary
// disk budget, writes it front to back, then both header slots. `media_peak`
// is the peak of temporary bytes reached while staging Media.
Result<WrittenTail> write_archive_tail(OutputWriter& writer, const TailContent& content,
                                       const WriterOptions& options, uint64_t media_peak);

}  // namespace ordwick
