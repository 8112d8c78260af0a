// The runner behind the fourteen archive commands ("pack", "add", "remove",
// "compact", "set-metadata", "scan", "contents", "extract", "extract-ncas",
// "extract-exefs", "restore", "recipe", "rebuild", "check-recipe"): the options
// they refuse, their limits and options, positional counts and closing line, and
// the small helpers that several of them share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "cli/run_options.h"
#include "cli/run_status.h"
#include "native/content_types.h"

namespace ordwick {

bool is_archive_command(std::string_view command);

// Checks the refused options, builds the limits and writer options (with the
// run's cancel token), dispatches on the command word and its count of
// positional arguments, and ends a success with "elapsed_s=".
RunStatus run_archive_command(std::vector<std::string>& positional, const RunOptions& options);

// "base", "update" or "dlc" for the kind byte of a content meta record; none
// for any other kind.
std::optional<std::string_view> snapshot_kind_word(uint8_t kind);
// The kind byte of a content meta as the command layer reads it: 0 application,
// 1 patch, 2 add-on content, 0xFF for every other meta type.
uint8_t content_kind_byte(ContentMetaType type);
// The title (the first language entry whose title is not blank) and the display
// version of NACP bytes, both made safe for output; two empty texts for data
// shorter than 16,384 bytes.
std::pair<std::string, std::string> nacp_title_and_version(ByteSpan nacp);
// Prints "@SIZE\t" and the archive's length. A path that is a symbolic link
// gives the length of the archive it names, not the link's own.
RunStatus emit_archive_size(const std::string& archive);
// 64 hexadecimal digits (either case) to 32 bytes.
RunResult<std::array<uint8_t, 32>> parse_snapshot_identity(std::string_view text);

}  // namespace ordwick
