// Recursive folder removal over the standard library's file system services.
#include "platform/directory_tree.h"

#include <filesystem>
#include <system_error>

namespace ordwick {

IoResult<void> remove_directory_tree(const std::string& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error)
        return std::unexpected(IoError::from_os(error.value()));
    return {};
}

}  // namespace ordwick
