// Taking and restoring the committed state of an archive.
#include "edit/generation_checkpoint.h"

#include "archive/layout.h"
#include "edit/edit_paths.h"

namespace ordwick {

Result<GenerationCheckpoint> GenerationCheckpoint::take(const std::string& archive_path) {
    auto file = File::open(archive_path, OpenMode::ReadOnly);
    if (!file)
        return std::unexpected(io_error(file.error()));
    auto info = file->info();
    if (!info)
        return std::unexpected(io_error(info.error()));
    GenerationCheckpoint checkpoint;
    checkpoint.path_ = archive_path;
    checkpoint.identity_ = info->identity;
    checkpoint.length_ = info->size;
    checkpoint.header_pages_.resize(kHeaderAreaSize);
    if (auto read = file->read_exact_at(checkpoint.header_pages_, 0); !read)
        return std::unexpected(io_error(read.error()));
    return checkpoint;
}

namespace {

// True when the file at `path` still has the identity, length and header pages
// of the checkpoint.
bool unchanged(const std::string& path, const FileIdentity& identity, uint64_t length,
               const Bytes& header_pages) {
    auto file = File::open(path, OpenMode::ReadOnly);
    if (!file)
        return false;
    auto info = file->info();
    if (!info || !(info->identity == identity) || info->size != length)
        return false;
    Bytes now(header_pages.size());
    return file->read_exact_at(now, 0) && now == header_pages;
}

}  // namespace

Status GenerationCheckpoint::restore() const {
    if (unchanged(path_, identity_, length_, header_pages_))
        return {};
    EditLock lock = OW_TRY(acquire_edit_lock(path_));
    auto info = lock.handle.info();
    if (!info)
        return std::unexpected(io_error(info.error()));
    if (!(lock.identity == identity_) || info->size < length_)
        return fail(WriterErrorKind::Io, "archive was replaced or cut during the edit");
    // The header first, so that no committed header names the appended bytes
    // once they are cut off.
    if (auto written = lock.handle.write_all_at(header_pages_, 0); !written)
        return std::unexpected(io_error(written.error()));
    if (auto synced = lock.handle.sync(); !synced)
        return std::unexpected(io_error(synced.error()));
    if (auto cut = lock.handle.set_size(length_); !cut)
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
