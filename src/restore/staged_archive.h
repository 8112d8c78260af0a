// The archive an edited folder came from, read back from the staged bytes of
// its metadata store.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/options.h"
#include "platform/file.h"
#include "reader/archive_index.h"
#include "reader/archive_source.h"
#include "restore/metadata_store.h"

namespace ordwick {

// The staging file opened for reading, the retained source over it and the
// archive index read through that source. Not movable: the source refers to
// the file.
struct StagedArchive {
    File file;
    std::unique_ptr<RetainedArchiveSource> source;
    WriterMemory memory;
    ArchiveIndex index;
};

// Opens the staged archive under a memory account whose charge starts at
// (mapping entries x 64) and whose limit is half of `memory_limit`.
Result<std::unique_ptr<StagedArchive>> open_staged_archive(const std::string& staging_path,
                                                           const MetadataStore& store,
                                                           const WriterOptions& options);

}  // namespace ordwick
