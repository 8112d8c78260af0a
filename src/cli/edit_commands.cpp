// "remove", "compact" and "set-metadata": operands, the edit engine's entry
// points, and the lines they print.
#include "cli/edit_commands.h"

#include "archive/media_region.h"
#include "base/bytes.h"
#include "cli/archive_command.h"
#include "cli/progress_reporter.h"
#include "cli/run_context.h"
#include "edit/edit_request.h"
#include "platform/file.h"
#include "platform/file_probe.h"
#include "platform/followed_info.h"
#include "platform/fs.h"

namespace ordwick {

namespace {

void emit_figure(std::string_view tag, uint64_t value) {
    emit_line(OutputStream::Stdout, std::string(tag) + "\t" + std::to_string(value));
}

// The bytes of the file named by "icon=". An archive keeps no icon above the
// 16 MiB that its readers read back, so a larger icon cannot be kept: it is
// refused before it is read, and the read stops one piece past the limit when
// the file grows. Only
// a regular file is read; the open never waits on a FIFO or a device.
RunResult<Bytes> read_icon_file(const std::string& path) {
    File file = OW_TRY(open_for_reading_without_waiting(path));
    const FileInfo info = OW_TRY(file.info());
    if (!info.is_regular)
        return fail_text("the icon must be a regular file");
    const std::string too_large = "the icon must be at most 16 MiB";
    if (info.size > kDisplayMediaReadLimit)
        return fail_text(too_large);
    Bytes bytes;
    bytes.reserve(static_cast<size_t>(info.size));
    uint8_t piece[65536];
    for (;;) {
        const size_t n = OW_TRY(file.read(piece));
        if (n == 0)
            break;
        bytes.insert(bytes.end(), piece, piece + n);
        if (bytes.size() > kDisplayMediaReadLimit)
            return fail_text(too_large);
    }
    return bytes;
}

}  // namespace

RunResult<uint64_t> parse_application_id_operand(std::string_view text) {
    if (text.starts_with("0x"))
        text.remove_prefix(2);
    uint64_t value = 0;
    bool ok = !text.empty();
    for (char c : text) {
        const int digit = hex_digit_value(c);
        if (digit < 0 || value > (UINT64_MAX >> 4)) {
            ok = false;
            break;
        }
        value = value << 4 | static_cast<uint64_t>(digit);
    }
    if (!ok)
        return fail_text("APPLICATION_ID must be 16 hex digits");
    return value;
}

RunStatus run_remove_command(CommandCall& call) {
    const std::string archive = call.positional.at(1);
    EditRequest request;
    for (size_t i = 2; i < call.positional.size(); ++i)
        request.remove.push_back(OW_TRY(parse_snapshot_identity(call.positional[i])));
    ProgressReporter reporter = start_directory_progress_zero(call.options.frontend, archive);
    const auto outcome = OW_TRY(remove_snapshots(archive, std::move(request), call.writer, false));
    reporter.stop();
    emit_figure("@REMOVED", outcome.removed_snapshots);
    emit_figure("@RECLAIMED", outcome.reclaimed_bytes);
    return emit_archive_size(archive);
}

RunStatus run_compact_command(CommandCall& call) {
    const std::string archive = call.positional.at(1);
    if (call.options.frontend) {
        const FileInfo info = OW_TRY(followed_path_info(archive));
        emit_figure("@TOTAL", info.size);
    }
    ProgressReporter reporter = start_directory_progress_zero(call.options.frontend, archive);
    OW_TRY(compact_archive(archive, call.writer, call.options.no_compress));
    reporter.stop();
    return emit_archive_size(archive);
}

RunStatus run_set_metadata_command(CommandCall& call) {
    const std::string archive = call.positional.at(1);
    MetadataEdit edit;
    edit.application_id = OW_TRY(parse_application_id_operand(call.positional.at(2)));
    for (size_t i = 3; i < call.positional.size(); ++i) {
        const std::string& operand = call.positional[i];
        const size_t equals = operand.find('=');
        const std::string key = equals == std::string::npos ? "" : operand.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : operand.substr(equals + 1);
        if (key == "title") {
            edit.title = value;
        } else if (key == "publisher") {
            edit.publisher = value;
        } else if (key == "icon") {
            edit.icon = OW_TRY(read_icon_file(value));
        } else {
            return fail_text("unknown metadata field: " + operand);
        }
    }
    ProgressReporter reporter = start_directory_progress_zero(call.options.frontend, archive);
    OW_TRY(set_archive_metadata(archive, {std::move(edit)}, call.writer, false));
    reporter.stop();
    return emit_archive_size(archive);
}

}  // namespace ordwick
