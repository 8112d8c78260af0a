// Building rebuild recipes from scanned source packages against an archive,
// the content index of an archive's files, and keeping recipes in an archive
// under the game that holds their files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/enums.h"
#include "base/error.h"
#include "base/options.h"
#include "reader/archive_queries.h"
#include "restore/source_scan.h"

namespace ordwick {

// (size, SHA-256): how a recipe names an archive file.
using ArchiveFileKey = std::pair<uint64_t, Digest>;
using ArchiveFileKeys = std::set<ArchiveFileKey>;
// One archive file per content key, with its blocks in order.
using ArchiveFileIndex = std::map<ArchiveFileKey, std::vector<ListedBlock>>;

struct UnstoredEntry {
    std::string name;
    uint64_t size = 0;

    bool operator==(const UnstoredEntry&) const = default;
};

struct SourceRecipe {
    Bytes bytes;                          // the complete "TQRECIPE"
    std::vector<UnstoredEntry> unstored;  // entries carried as literal bytes, in file order
    double elapsed = 0;                   // seconds from the start of the scan
    uint64_t source_bytes = 0;
    uint64_t archive_bytes = 0;
    uint64_t fill_bytes = 0;
    uint64_t literal_bytes = 0;
    uint64_t recipe_bytes = 0;
    uint64_t segments = 0;
};

// A recipe attached to the game of the archive that holds all its files.
struct RecipeToKeep {
    Bytes bytes;
    Platform platform = Platform::Unknown;
    uint64_t application_id = 0;

    bool operator==(const RecipeToKeep&) const = default;
};

// Commits the recipes inside the archive in one new generation.
using RecipeKeeper = std::function<Status(
    const std::string& archive, std::vector<RecipeToKeep> recipes, const WriterOptions& options)>;

// Every file of every snapshot tree and source-resource tree of the archive
// by content; a later file with the same key replaces an earlier one.
Result<ArchiveFileIndex> index_archive_files(const std::string& archive,
                                             const WriterOptions& options);
Result<ArchiveFileKeys> archive_file_index(const std::string& archive,
                                           const WriterOptions& options);

// The recipe of a scanned source: entries whose content is in `keys` become
// archive-file segments, the rest literal bytes copied again from the source.
Result<SourceRecipe> build_rebuild_recipe(const SourceScan& scan, const ArchiveFileKeys& keys,
                                          const WriterOptions& options);

// Scan, index and build for one source.
Result<SourceRecipe> make_source_recipe(const std::string& source, const std::string& archive,
                                        const WriterOptions& options);

// Attaches each recipe to the first game of the archive whose files include
// every file of the recipe, then hands them all to `keeper`. Nothing reaches
// the archive when a recipe fails to load or to find its game.
Status keep_recipes_in_archive(const std::string& archive, const std::vector<Bytes>& recipes,
                               const WriterOptions& options, const RecipeKeeper& keeper);
// The same through the archive editor.
Status keep_recipes_in_archive(const std::string& archive, const std::vector<Bytes>& recipes,
                               const WriterOptions& options);

// The name a recipe records for a source path: its last component, with
// invalid UTF-8 replaced by U+FFFD; empty when the path has none.
std::string recipe_name_for_path(const std::string& path);

}  // namespace ordwick
