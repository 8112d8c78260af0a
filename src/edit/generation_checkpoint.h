// The committed state of an archive before a run of in-place additions, kept so
// that a failed or cancelled run can put the archive back as it was, and only
// when no other run has committed to it since.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "edit/edit_request.h"

namespace ordwick {

// An in-place edit changes the archive only in one header page and past its
// committed end; the header pages and the committed end it started from
// therefore fix every byte of the archive before it. A run of several edits
// is undone by putting back the state the first was based on, which is sound
// only while every later edit of the file is one of the run's own: each was
// based on the state the one before it left, and the last one's state is
// still the committed one.
class GenerationCheckpoint {
  public:
    GenerationCheckpoint() = default;
    // The generations one run committed, in order, as the edit engine recorded
    // them under its lock.
    explicit GenerationCheckpoint(std::vector<GenerationCommit> commits)
        : commits_(std::move(commits)) {}

    // Puts the first commit's header pages back and cuts the file to its
    // committed end, under the edit lock; does nothing when the run committed
    // nothing. Refuses, writing nothing, when another run's commit lies
    // between or after the run's own, when the file was replaced or cut, or
    // when the lock is held by another editor; the error names which.
    Status restore() const;

    // restore() for a failed run: "" when the archive is back as it was, else
    // the note to append to the run's failure message.
    std::string restore_note() const;
    // `failure` after restore(), with the note appended to its message.
    WriterError restore_after(WriterError failure) const;

  private:
    std::vector<GenerationCommit> commits_;
};

}  // namespace ordwick
