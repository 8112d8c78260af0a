// Exclusive creation of the review files that the tree and QEL imports write
// beside their output.
#include "cli/review_trail.h"

#include "base/bytes.h"

namespace ordwick {

// Creates review files that must not exist yet, and undoes its own work on failure. A file that
// cannot be finished is removed by write_review_file itself, while write_review_files removes the
// finished ones before it.
RunResult<File> create_exclusive(const std::string& path) {
    auto file = File::open(path, OpenMode::CreateExclusive);
    if (!file)
        return fail_text(path + ": " + RunError(file.error()).display());
    return std::move(*file);
}

RunResult<File> write_review_file(const std::string& path, std::string_view text) {
    RunResult<File> file = create_exclusive(path);
    if (!file)
        return file;
    auto written =
        file->write_all(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (written)
        written = file->sync();
    if (!written) {
        // Closed first, since some systems refuse to delete an open file.
        file->close();
        (void)remove_file(path);
        return std::unexpected(RunError(written.error()));
    }
    return std::move(*file);
}

RunStatus write_review_files(
    std::initializer_list<std::pair<const std::string&, std::string_view>> files) {
    TrailList written;
    for (const auto& [path, text] : files) {
        OW_TRY(write_review_file(path, text));
        // Added only once written, so a file that was already in the way is never deleted.
        written.add(path);
    }
    written.keep();
    return {};
}

}  // namespace ordwick
