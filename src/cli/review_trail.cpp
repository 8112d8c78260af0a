// Exclusive creation of the review files that the tree and QEL imports write
// beside their output.
#include "cli/review_trail.h"

#include "base/bytes.h"

namespace ordwick {

RunResult<File> write_review_file(const std::string& path, std::string_view text) {
    auto file = File::open(path, OpenMode::CreateExclusive);
    if (!file)
        return std::unexpected(RunError(file.error()));
    auto written =
        file->write_all(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (written)
        written = file->sync();
    if (!written) {
        file->close();
        (void)remove_file(path);
        return std::unexpected(RunError(written.error()));
    }
    return std::move(*file);
}

}  // namespace ordwick
