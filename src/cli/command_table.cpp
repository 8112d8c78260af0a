// The command runners of this build. A command family joins by adding its
// runner here; commands without an entry report that they are not available.
#include "cli/add_command.h"
#include "cli/add_tree_command.h"
#include "cli/command_registry.h"
#include "cli/contents_command.h"
#include "cli/edit_commands.h"
#include "cli/extract_commands.h"
#include "cli/info_command.h"
#include "cli/inspect_tree_command.h"
#include "cli/pack_command.h"
#include "cli/pack_tree_command.h"
#include "cli/pack_tree_restoration.h"
#include "cli/qel_commands.h"
#include "cli/recipe_commands.h"
#include "cli/restore_command.h"
#include "cli/scan_command.h"

namespace ordwick {

namespace {

// Each function's parameter type picks the kind of runner its entry holds. The caller must ask for
// that same kind: changing a runner's signature from CommandCall to CommandInput also means
// changing which call function run_command uses. The lookup takes the first matching name, so a
// second entry of the same name would never run. An automatic "pack-tree" goes through two
// entries, first the automatic one, which rewrites the operands, then the plain "pack-tree" with
// five of them.
constexpr CommandTableEntry kCommandTable[] = {
    {"info", run_info_command},
    {"verify", run_verify_command},
    {"contents", run_contents_command},
    {"recipe", run_recipe_command},
    {"rebuild", run_rebuild_command},
    {"check-recipe", run_check_recipe_command},
    {"scan", run_scan_command},
    {"pack", run_pack_command},
    {"add", run_add_command},
    {"remove", run_remove_command},
    {"compact", run_compact_command},
    {"set-metadata", run_set_metadata_command},
    {"pack-qel", run_pack_qel_command},
    {"check-qel", run_check_qel_command},
    {"extract", run_extract_command},
    {"extract-ncas", run_extract_ncas_command},
    {"extract-exefs", run_extract_exefs_command},
    {"restore", run_restore_command},
    {"inspect-tree", run_inspect_tree_command},
    {kPackTreeAutomatic, run_pack_tree_automatic},
    {"pack-tree", run_pack_tree_command},
    {kPackTreeRestoration, run_pack_tree_restoration},
    {"add-tree", run_add_tree_command},
};

}  // namespace

std::span<const CommandTableEntry> builtin_command_runners() {
    // The span takes its length from the array, so a new entry needs no count updated, and it
    // stays valid for the whole run.
    return kCommandTable;
}

}  // namespace ordwick
