// The runners of the rebuild recipe commands: "recipe" keeps recipes of further
// packages (or ready recipe files) inside an archive, "rebuild" recreates the
// original packages into a folder, "check-recipe" replays every kept recipe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/command_registry.h"

namespace ordwick {

RunStatus run_recipe_command(CommandCall& call);
RunStatus run_rebuild_command(CommandCall& call);
RunStatus run_check_recipe_command(CommandCall& call);

// True when the last component of `path` has the extension "tqrecipe" in any
// ASCII case; a component that starts with its only "." has no extension.
bool is_recipe_file_path(std::string_view path);

// The file name a rebuilt package gets: the last component of the recipe's
// name read as a path ("/" and "\" both separate); none when the name has no
// last component or that component holds ":".
std::optional<std::string> safe_recipe_file_name(std::string_view name);

}  // namespace ordwick
