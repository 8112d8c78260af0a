// The first steps of an edit: whether it happens in place, the checks of its
// two paths, and the one-byte edit lock with the check that the locked file is
// still the file at the path.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/file.h"

namespace ordwick {

// The byte an editor locks: beyond any real data offset, so readers never meet it.
inline constexpr uint64_t kEditLockOffset = 0x7FFFFFFFFFFFFFFF;

struct EditPaths {
    bool in_place = false;
    std::string archive_path;  // canonical when in place
    std::string destination;   // the archive path again when in place
};

// True when the two paths are equal component by component, or both resolve
// to the same canonical path. A path that cannot be resolved is no error.
bool same_file_path(const std::string& a, const std::string& b);

// The in-place decision and the path checks: both paths name files ("source
// and destination must name files") and the destination's parent directory
// exists ("destination parent directory does not exist").
Result<EditPaths> resolve_edit_paths(const std::string& source, const std::string& destination);

// The directory a destination lives in ("." for a bare name).
std::string destination_directory(const std::string& destination);

// An open handle of the archive carrying the edit lock; closing it releases it.
struct EditLock {
    File handle;
    FileIdentity identity;
};

// Opens the archive, takes the lock without waiting ("cannot lock archive for
// editing: " and the system's text) and checks that the path still names the
// locked file ("archive was replaced while acquiring its edit lock; retry the
// edit").
Result<EditLock> acquire_edit_lock(const std::string& archive_path);

}  // namespace ordwick
