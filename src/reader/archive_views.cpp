// The kept views of the archives that a reading command opens, and the
// damaged-slot warning.
#include "reader/archive_views.h"

#include <filesystem>
#include <system_error>

#include "platform/file_probe.h"

namespace ordwick {

namespace {

// The key of a path: absolute and lexically normal, so that the forms in which
// one command names its archive meet (without touching the file system).
std::string view_key(const std::string& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error)
        return path;
    return absolute.lexically_normal().string();
}

Result<File> open_view_file(const std::string& path) {
    auto file = open_regular_file(path);
    if (!file)
        return std::unexpected(io_error(file.error()));
    return std::move(*file);
}

// The view of an open archive file: its byte source (which takes the shared
// reader lock) and its validated index.
Result<SharedArchiveView> open_view_of(File file, const WriterOptions& options) {
    auto view = std::make_shared<ArchiveView>();
    view->file = std::move(file);
    view->source = std::make_unique<FileArchiveSource>(OW_TRY(FileArchiveSource::open(view->file)));
    view->memory = WriterMemory::for_options(options);
    view->index = OW_TRY(open_archive(*view->source, kSourceArchive, options, view->memory));
    return SharedArchiveView(std::move(view));
}

}  // namespace

void ArchiveViews::notice_once(const std::string& text) {
    {
        const std::lock_guard guard(said_lock_);
        if (!said_.insert(text).second)
            return;
    }
    if (notice_)
        notice_(text);
}

Result<SharedArchiveView> ArchiveViews::pinned(const std::string& path,
                                               const WriterOptions& options) {
    const std::string key = view_key(path);
    // Opening under the lock keeps two threads of a command from opening two
    // generations.
    const std::lock_guard guard(views_lock_);
    if (auto found = views_.find(key); found != views_.end())
        return found->second;
    File file = OW_TRY(open_view_file(path));
    // The same file under another name shares the view opened first.
    if (auto info = file.info()) {
        for (const auto& [other, kept] : views_) {
            auto kept_info = kept->file.info();
            if (kept_info && kept_info->identity == info->identity) {
                views_.emplace(key, kept);
                return kept;
            }
        }
    }
    SharedArchiveView view = OW_TRY(open_view_of(std::move(file), options));
    views_.emplace(key, view);
    return view;
}

SharedArchiveView ArchiveViews::find(const std::string& path) {
    const std::string key = view_key(path);
    const std::lock_guard guard(views_lock_);
    auto found = views_.find(key);
    return found != views_.end() ? found->second : nullptr;
}

Result<SharedArchiveView> open_archive_view(const std::string& path, const WriterOptions& options) {
    OW_TRY(validate_writer_options(options));
    ArchiveViews* views = options.archive_views.get();
    if (!views || !views->pins_generations())
        return open_view_of(OW_TRY(open_view_file(path)), options);
    return views->pinned(path, options);
}

SharedArchiveView kept_archive_view(const std::string& path, const WriterOptions& options) {
    return options.archive_views ? options.archive_views->find(path) : nullptr;
}

IoResult<File> open_archive_handle(const std::string& path, const WriterOptions& options) {
    if (const SharedArchiveView view = kept_archive_view(path, options))
        return reopen_for_reading(view->file);
    return open_regular_file(path);
}

std::string damaged_slot_warning(uint32_t slot, uint64_t generation) {
    return "Warning: header slot " + std::to_string(slot) +
           " is damaged; the archive was opened at generation " + std::to_string(generation) +
           " from the other slot";
}

void report_damaged_slot(const ArchiveIndex& index, const WriterOptions& options) {
    if (index.damaged_slot && options.archive_views)
        options.archive_views->notice_once(
            damaged_slot_warning(*index.damaged_slot, index.generation));
}

void report_edit_generation(const ArchiveIndex& index, const WriterOptions& options) {
    if (!index.damaged_slot || !options.archive_views)
        return;
    options.archive_views->notice_once(
        "Warning: the edit is based on generation " + std::to_string(index.generation) +
        "; what header slot " + std::to_string(*index.damaged_slot) + " held is not part of it");
}

}  // namespace ordwick
