// The committed state of an archive before a run of in-place additions, kept so
// that a failed or cancelled run can put the archive back as it was.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "platform/file.h"

namespace ordwick {

// An in-place edit changes the archive only in one header page and past the
// file's end; its file identity, its length and both header pages therefore
// fix every byte of it. Putting them back undoes every generation committed
// since, leaving the same bytes as before.
class GenerationCheckpoint {
  public:
    // The state of the archive at `archive_path` now.
    static Result<GenerationCheckpoint> take(const std::string& archive_path);

    // Puts the header pages back, then cuts the appended bytes off, under the
    // edit lock; writes nothing when the archive is still as it was. Fails when
    // the path no longer names the same, at least as long, file (it was
    // replaced or cut meanwhile): nothing is written then.
    Status restore() const;

    // restore() for a failed run: "" when the archive is back as it was, else
    // the note to append to the run's failure message.
    std::string restore_note() const;
    // `failure` after restore(), with the note appended to its message.
    WriterError restore_after(WriterError failure) const;

  private:
    std::string path_;
    FileIdentity identity_;
    uint64_t length_ = 0;
    Bytes header_pages_;
};

}  // namespace ordwick
