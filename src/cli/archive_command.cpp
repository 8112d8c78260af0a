// The shared start, dispatch and closing line of the archive commands.
#include "cli/archive_command.h"

#include "base/utf8.h"
#include "cli/command_line.h"
#include "cli/command_registry.h"
#include "cli/run_context.h"
#include "native/nacp.h"
#include "platform/followed_info.h"
#include "platform/process.h"

namespace ordwick {

namespace {

// Commands in dispatch order with their counts of positional arguments
// (the command word included); `exact` means exactly `count`.
struct ArchiveCommandShape {
    std::string_view name;
    size_t count;
    // When false, `count` is a minimum: "pack" needs at least three words and "contents" exactly
    // two.
    bool exact;
};

constexpr ArchiveCommandShape kShapes[] = {
    {"pack", 3, false},   {"recipe", 3, false},      {"rebuild", 3, false},
    {"scan", 2, false},   {"contents", 2, true},     {"extract-exefs", 4, true},
    {"restore", 3, true}, {"extract", 3, true},      {"extract-ncas", 3, true},
    {"add", 3, false},    {"remove", 3, false},      {"set-metadata", 4, false},
    {"compact", 2, true}, {"check-recipe", 2, true},
};

}  // namespace

// Searches the table that run_archive_command dispatches from, so a new row is recognised and
// dispatched together. The match is exact and case-sensitive.
bool is_archive_command(std::string_view command) {
    for (const ArchiveCommandShape& shape : kShapes) {
        if (command == shape.name)
            return true;
    }
    return false;
}

RunStatus run_archive_command(std::vector<std::string>& positional, const RunOptions& options) {
    if (options.latest || !options.dlc.empty() || options.platform || options.skip_dlc)
        return usage_error();
    // `positional` must hold at least the command word, since at() throws on an empty vector.
    const std::string& command = positional.at(0);
    if (options.recipe != RecipeChoice::Unset && command != "pack" && command != "add") {
        return fail_text("--recipe and --no-recipe apply to pack and add only");
    }
    ImportLimits limits = default_import_limits();
    WriterOptions writer = default_writer_options();
    OW_TRY(apply_run_options(nullptr, options, limits, writer));
    writer.cancel = run_cancel_token(options);
    // The writer takes the inverse of the option, set after apply_run_options so that this value
    // stands.
    writer.keep_firmware = options.omit_firmware ? 0 : 1;

    CommandCall call{positional, options, limits, writer};
    // The clock starts after the option checks, so the closing line times the command's own work.
    call.start_seconds = monotonic_seconds();
    size_t n = positional.size();
    for (const ArchiveCommandShape& shape : kShapes) {
        if (command != shape.name)
            continue;
        // The names in the table are unique, so a wrong count can end the call here; no later row
        // could match. "extract" with four words is refused, while "add" with four goes on.
        if (shape.exact ? n != shape.count : n < shape.count)
            return usage_error();
        OW_TRY(call_command_runner(command, command, call));
        emit_elapsed_line(call.start_seconds);
        return {};
    }
    return usage_error();
}

std::optional<std::string_view> snapshot_kind_word(uint8_t kind) {
    switch (kind) {
        case 0:
            return "base";
        case 1:
            return "update";
        case 2:
            return "dlc";
        default:
            return std::nullopt;
    }
}

// Bytes 0 to 2 are the ones snapshot_kind_word has words for; 0xFF lands in its default case and
// gives none.
uint8_t content_kind_byte(ContentMetaType type) {
    switch (type.kind()) {
        case ContentMetaKind::Application:
            return 0;
        case ContentMetaKind::Patch:
            return 1;
        case ContentMetaKind::AddOnContent:
            return 2;
        default:
            return 0xFF;
    }
}

RunStatus emit_archive_size(const std::string& archive) {
    const FileInfo info = OW_TRY(followed_path_info(archive));
    emit_line(OutputStream::Stdout, "@SIZE\t" + std::to_string(info.size));
    return {};
}

RunResult<std::array<uint8_t, 32>> parse_snapshot_identity(std::string_view text) {
    // The length is fixed first so that the digits fill all 32 bytes; 63 digits fail here, 64
    // characters with a "g" among them fail in parse_hex.
    if (text.size() != 64)
        return fail_text("not a snapshot identity: " + std::string(text));
    std::array<uint8_t, 32> identity{};
    if (!parse_hex(text, identity)) {
        return std::unexpected(RunError(NumberSyntaxError{"invalid digit found in string"}));
    }
    return identity;
}

std::pair<std::string, std::string> nacp_title_and_version(ByteSpan nacp) {
    constexpr size_t kNacpBytes = 16384;
    // Longer data is accepted, but just the first 16,384 bytes are read.
    if (nacp.size() < kNacpBytes)
        return {};
    NacpInfo info = read_nacp(nacp.first(kNacpBytes));
    std::string title;
    for (const NacpTitle& entry : info.titles) {
        // Trimming serves the blank test alone; display_text receives the untrimmed name. With no
        // usable entry the title stays empty and the version is still returned.
        if (entry.name && !trim_white_space(*entry.name).empty()) {
            title = display_text(*entry.name);
            break;
        }
    }
    return {title, display_text(info.display_version.value_or(""))};
}

}  // namespace ordwick
