// The archives a run reads: one generation per command, kept open from the
// command's first open of an archive to its end, and the warning that an
// archive was opened from the other slot because a header slot is damaged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/options.h"
#include "platform/file.h"
#include "reader/archive_index.h"
#include "reader/archive_source.h"

namespace ordwick {

// An archive file opened and validated for reading (source index 0): the open
// handle, which holds the shared reader lock, its byte source, the index and
// the memory account as the open left it.
struct ArchiveView {
    File file;
    std::unique_ptr<FileArchiveSource> source;
    ArchiveIndex index;
    WriterMemory memory;
};
using SharedArchiveView = std::shared_ptr<const ArchiveView>;

// What the run's command layer gives its archive readers through the
// `archive_views` of its `WriterOptions`.
//
// A reading command pins generations: its first open of an archive path is
// kept, and every later open of that path (or of the same file by another
// name) in the command is answered from it. The command thus reads one
// generation from start to end, whatever an edit commits meanwhile: the kept
// handle goes on reading the file it opened, also when a rewrite puts another
// file in its place, and it holds the shared reader lock, so that no edit
// deallocates bytes of that generation while the command runs (reclaiming
// gives up while a reader holds it; an append never overwrites them).
//
// Every run says what it noticed on opening an archive through `notice`,
// each text once.
class ArchiveViews {
  public:
    using Notice = std::function<void(std::string_view)>;

    ArchiveViews(bool pin_generations, Notice notice)
        : pin_generations_(pin_generations), notice_(std::move(notice)) {}

    bool pins_generations() const { return pin_generations_; }
    // Passes `text` to the notice unless the run said it before.
    void notice_once(const std::string& text);

    // The kept view of `path` (or of the file it names, under another name),
    // opened under `options` on first use.
    Result<SharedArchiveView> pinned(const std::string& path, const WriterOptions& options);
    // The kept view of `path`, or null when none was opened.
    SharedArchiveView find(const std::string& path);

  private:
    const bool pin_generations_;
    Notice notice_;
    // Two locks: an open under `views_lock_` may say something.
    std::mutex said_lock_;
    std::set<std::string> said_;
    std::mutex views_lock_;
    std::map<std::string, SharedArchiveView> views_;  // by absolute, normalized path
};

// Opens the archive at `path` for reading and validates it. With views that
// pin generations, the command's kept view of that file is returned instead
// of a new one. A damaged header slot is reported (report_damaged_slot).
Result<SharedArchiveView> open_archive_view(const std::string& path, const WriterOptions& options);

// The command's kept view of `path`, or null when it pins none.
SharedArchiveView kept_archive_view(const std::string& path, const WriterOptions& options);

// A new read-only handle for reading the archive at `path` by offsets of its
// index: of the file of the kept view when the command pinned one for `path`,
// else of the file that the path names.
IoResult<File> open_archive_handle(const std::string& path, const WriterOptions& options);

// "Warning: header slot N is damaged; the archive was opened at generation G
// from the other slot": a damaged slot may have held a newer generation, which
// is then not the one read (nor the one an edit builds on).
std::string damaged_slot_warning(uint32_t slot, uint64_t generation);

// Says the warning through the run's notices when `index` was opened past a
// damaged slot; nothing otherwise or without views.
void report_damaged_slot(const ArchiveIndex& index, const WriterOptions& options);

// For an edit whose source was opened past a damaged slot: "Warning: the edit
// is based on generation G; what header slot N held is not part of it".
void report_edit_generation(const ArchiveIndex& index, const WriterOptions& options);

}  // namespace ordwick
