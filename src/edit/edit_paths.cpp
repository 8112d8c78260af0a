// In-place decision, path checks and the edit lock.
#include "edit/edit_paths.h"

#include <vector>

#include "platform/file_lock.h"
#include "platform/file_probe.h"
#include "platform/fs.h"

namespace ordwick {

namespace {

// Components of a path, without empty and "." components; an absolute path
// starts with the component "/".
std::vector<std::string> path_components(const std::string& path) {
    std::vector<std::string> out;
    if (!path.empty() && path.front() == '/')
        out.emplace_back("/");
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (!part.empty() && part != ".")
            out.push_back(std::move(part));
        start = slash + 1;
    }
    return out;
}

// Opened without waiting: a FIFO or device named here must not stall the edit
// before its checks refuse it.
IoResult<std::string> canonical_path(const std::string& path) {
    auto file = open_for_reading_without_waiting(path);
    if (!file)
        return std::unexpected(file.error());
    return file->final_path();
}

bool names_file(const std::string& path) {
    const std::string name = file_name(path);
    return !name.empty() && name != "." && name != "..";
}

}  // namespace

bool same_file_path(const std::string& a, const std::string& b) {
    if (path_components(a) == path_components(b))
        return true;
    auto ca = canonical_path(a);
    if (!ca)
        return false;
    auto cb = canonical_path(b);
    return cb && *ca == *cb;
}

std::string destination_directory(const std::string& destination) {
    std::string parent = parent_path(destination);
    return parent.empty() ? std::string(".") : parent;
}

Result<EditPaths> resolve_edit_paths(const std::string& source, const std::string& destination) {
    // The source is an archive file: a FIFO, a device or a folder named here is
    // refused before any handle to it is opened for writing.
    if (auto opened = open_regular_file(source); !opened)
        return std::unexpected(io_error(opened.error()));
    EditPaths paths;
    paths.in_place = same_file_path(source, destination);
    paths.archive_path = source;
    paths.destination = destination;
    if (paths.in_place) {
        auto canonical = canonical_path(source);
        if (!canonical)
            return std::unexpected(io_error(canonical.error()));
        paths.archive_path = *canonical;
        paths.destination = *canonical;
    }
    if (!names_file(paths.archive_path) || !names_file(paths.destination))
        return fail(WriterErrorKind::InvalidInput, "source and destination must name files");
    if (!File::open_directory(destination_directory(paths.destination)))
        return fail(WriterErrorKind::Io, "destination parent directory does not exist");
    return paths;
}

Result<EditLock> acquire_edit_lock(const std::string& archive_path) {
    // An exclusive lock needs a handle open for writing here; nothing is
    // written through it.
    auto handle = File::open(archive_path, OpenMode::ReadWrite);
    if (!handle)
        return std::unexpected(io_error(handle.error()));
    if (auto locked = try_lock_range(*handle, kEditLockOffset, 1); !locked) {
        return fail(WriterErrorKind::Io, "cannot lock archive for editing: " + locked.error().text);
    }
    auto locked_info = handle->info();
    if (!locked_info)
        return std::unexpected(io_error(locked_info.error()));
    auto again = File::open(archive_path, OpenMode::ReadOnly);
    if (!again)
        return std::unexpected(io_error(again.error()));
    auto path_info_now = again->info();
    if (!path_info_now)
        return std::unexpected(io_error(path_info_now.error()));
    if (!(path_info_now->identity == locked_info->identity)) {
        return fail(WriterErrorKind::Io,
                    "archive was replaced while acquiring its edit lock; retry the edit");
    }
    return EditLock{std::move(*handle), locked_info->identity};
}

}  // namespace ordwick
