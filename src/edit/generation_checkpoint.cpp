// Putting an archive back to the state a run of in-place additions started from.
#include "edit/generation_checkpoint.h"

#include "archive/layout.h"
#include "edit/edit_paths.h"

namespace ordwick {

// Undoes a run of in-place commits by writing back the header pages the first one found and
// cutting the file to its earlier end. restore() first checks that the recorded commits form an
// unbroken chain, then, under the edit lock, that the file still matches the last of them.
// restore_note() and restore_after() turn a failed restore into text for the run's own error.
Status GenerationCheckpoint::restore() const {
    if (commits_.empty())
        return {};
    const GenerationCommit& first = commits_.front();
    const GenerationCommit& last = commits_.back();
    // Each commit must start from the header pages its predecessor left. A single commit has no
    // predecessor to compare.
    for (size_t i = 1; i < commits_.size(); ++i) {
        if (!(commits_[i].identity == first.identity) ||
            commits_[i].before.header_pages != commits_[i - 1].after.header_pages)
            return fail(WriterErrorKind::Io,
                        "another edit was committed between the waves of this addition");
    }
    EditLock lock = OW_TRY(acquire_edit_lock(first.archive_path));
    if (!(lock.identity == first.identity))
        return fail(WriterErrorKind::Io, "the archive was replaced since this addition");
    Bytes now(kHeaderAreaSize);
    if (auto read = lock.handle.read_exact_at(now, 0); !read)
        return std::unexpected(io_error(read.error()));
    if (now != last.after.header_pages)
        return fail(WriterErrorKind::Io, "another edit was committed after this addition");
    auto info = lock.handle.info();
    if (!info)
        return std::unexpected(io_error(info.error()));
    // A longer file is accepted, because the cut below also drops bytes past the committed end.
    if (info->size < last.after.end)
        return fail(WriterErrorKind::Io, "the archive is shorter than its committed end");
    // The header first, so that no committed header names the appended bytes
    // once they are cut off.
    if (auto written = lock.handle.write_all_at(first.before.header_pages, 0); !written)
        return std::unexpected(io_error(written.error()));
    // The old header must be on disk before the cut. A crash between the two then leaves only
    // unclaimed bytes at the end.
    if (auto synced = lock.handle.sync(); !synced)
        return std::unexpected(io_error(synced.error()));
    if (auto cut = lock.handle.set_size(first.before.end); !cut)
        return std::unexpected(io_error(cut.error()));
    if (auto synced = lock.handle.sync(); !synced)
        return std::unexpected(io_error(synced.error()));
    return {};
}

std::string GenerationCheckpoint::restore_note() const {
    auto restored = restore();
    if (restored)
        return {};
    return " (the archive keeps what was added: " + restored.error().message + ")";
}

WriterError GenerationCheckpoint::restore_after(WriterError failure) const {
    failure.message += restore_note();
    return failure;
}

}  // namespace ordwick
