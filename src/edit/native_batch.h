// The seam through which a batch of native console packages ("add") joins an
// edit: its analysis against the opened archive, which builds the staged
// input, and the grafting of inherited files into the staged archive.
#pragma once

#include "archive/writer_input.h"
#include "base/error.h"
#include "base/options.h"
#include "edit/edit_request.h"
#include "reader/archive_index.h"
#include "reader/archive_source.h"

namespace ordwick {

class NativeBatch {
  public:
    virtual ~NativeBatch() = default;
    // Checks every item against the archive being edited and merges the
    // items' staged inputs into `addition`, which the engine then stages.
    virtual Status analyse(const ArchiveIndex& source, const ArchiveSource& source_bytes,
                           WriterInput& addition, WriterMemory& memory,
                           const WriterOptions& options, NativeAdditionReport& report) = 0;
    // Runs once the staged archive is open: grafts the files the new
    // snapshots take over from the archive being edited into `staged`.
    virtual Status graft(const ArchiveIndex& source, ArchiveIndex& staged, WriterMemory& memory,
                         NativeAdditionReport& report) = 0;
};

}  // namespace ordwick
