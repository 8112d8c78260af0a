// The runner of "contents": what an archive holds as "@" lines for a front end,
// and the title ID lookup of a stored add-on that it shares with other commands.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/options.h"
#include "cli/command_registry.h"
#include "reader/archive_queries.h"

namespace ordwick {

RunStatus run_contents_command(CommandCall& call);

// The "@RECIPE" line of a recipe kept for an application: recipe ID, application
// ID, original size, recipe size and name; fails when the recipe does not load.
RunResult<std::string> recipe_listing_line(uint64_t application_id, ByteSpan recipe);

// The title ID of a stored snapshot: its add-on title ID, else its Program ID,
// else the one its content meta NCA carries; 0 when none is found.
RunResult<uint64_t> find_meta_nca(const std::string& archive, const SnapshotSummary& snapshot,
                                  const WriterOptions& options);

}  // namespace ordwick
