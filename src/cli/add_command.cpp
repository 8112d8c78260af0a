// "add": the candidates of the given packages against the archive's contents,
// split into updates and DLC that need them, each group one native batch.
#include "cli/add_command.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "cli/archive_command.h"
#include "cli/contents_command.h"
#include "cli/progress_reporter.h"
#include "cli/recipe_scans.h"
#include "cli/run_context.h"
#include "native/inventory_limits.h"
#include "native/native_addition.h"
#include "native/source_inventory.h"
#include "platform/fs.h"
#include "reader/archive_queries.h"
#include "restore/recipe_builder.h"

namespace ordwick {

namespace {

struct ContentEntry {
    uint64_t id = 0;
    uint32_t version = 0;
    SnapshotType type = SnapshotType::Base;
};

struct Dependency {
    uint64_t application_id = 0;
    uint32_t required_version = 0;
};

struct Candidate {
    std::string path;
    uint64_t title_id = 0;
    uint32_t version = 0;
    std::string_view word;
    uint64_t matching_id = 0;
    std::optional<Dependency> dependency;
};

void emit_skipped(const Candidate& c, std::string_view why) {
    emit_line(OutputStream::Stdout, "@SKIPPED\t" + std::string(c.word) + "\t" +
                                        hex_u64(c.title_id) + "\t" + std::to_string(c.version) +
                                        "\t" + std::string(why));
}

RunResult<std::vector<ContentEntry>> archive_contents(const std::string& archive,
                                                      const WriterOptions& options) {
    const ArchiveSummary summary = OW_TRY(load_archive_summary(archive, options, false));
    std::vector<ContentEntry> list;
    for (const ApplicationSummary& app : summary.applications) {
        for (const SnapshotSummary& s : app.snapshots) {
            uint64_t id = app.application_id;
            if (s.snapshot_type == SnapshotType::Dlc)
                id = OW_TRY(find_meta_nca(archive, s, options));
            list.push_back({id, s.version, s.snapshot_type});
        }
    }
    return list;
}

// A failure of the command layer as the edit engine's error, with its text.
WriterError as_writer_error(const RunError& error) {
    if (const WriterError* e = error.writer_error())
        return *e;
    return make_error(WriterErrorKind::InvalidInput, error.display());
}

// The recipe step of the last batch: the scans, still running while the
// additions are analysed and staged, are joined here, and the recipe of each is
// kept under the game its source holds.
class SourceRecipeProvider final : public RecipeProvider {
  public:
    SourceRecipeProvider(RecipeScanSet& scans, const std::map<std::string, uint64_t>& games,
                         const WriterOptions& options)
        : scans_(scans), games_(games), options_(options) {}

    Result<std::vector<KeptRecipe>> provide_recipes(const AvailableFiles& available) override {
        auto joined = join_recipe_scans(scans_);
        if (!joined)
            return std::unexpected(as_writer_error(joined.error()));
        auto built = build_source_recipes(*joined, available, options_);
        if (!built)
            return std::unexpected(as_writer_error(built.error()));
        std::vector<KeptRecipe> kept;
        for (const BuiltRecipe& recipe : *built) {
            auto game = games_.find(recipe.path);
            if (game == games_.end())
                return fail(WriterErrorKind::InvalidInput, "a rebuild recipe source names no game");
            kept.push_back(KeptRecipe{game->second, Platform::Switch1, recipe.recipe.bytes});
        }
        recipes = std::move(*built);
        return kept;
    }

    std::vector<BuiltRecipe> recipes;

  private:
    RecipeScanSet& scans_;
    const std::map<std::string, uint64_t>& games_;
    const WriterOptions& options_;
};

// A given package that cannot be used fails the command before anything is
// added, as "pack" refuses it: a read that failed, always; else its first error
// finding (a truncated package, one without usable content meta) when another
// package holds something to add. Packages of which none holds an update or a
// DLC fail below with "no update or DLC found in the given files".
RunStatus refuse_unusable_packages(const Inventory& inventory) {
    for (const SourcePackage& package : inventory.packages) {
        if (const ScanIssue* issue = find_read_failure(package.issues))
            return fail(WriterErrorKind::Io, package.path + ": " + issue->message);
    }
    const bool any_kind = std::any_of(
        inventory.packages.begin(), inventory.packages.end(), [](const SourcePackage& package) {
            return std::any_of(
                package.content_metas.begin(), package.content_metas.end(),
                [](const ContentMeta& meta) {
                    return snapshot_kind_word(content_kind_byte(meta.meta_type)).has_value();
                });
        });
    if (!any_kind)
        return {};
    for (const SourcePackage& package : inventory.packages) {
        for (const ScanIssue& issue : package.issues) {
            if (issue.severity == 2)
                return fail(WriterErrorKind::InvalidInput, package.path + ": " + issue.message);
        }
    }
    return {};
}

// The candidates of the given packages: each update and DLC not yet in the
// archive, checked against the archive's games ("@SKIPPED" for one already
// there or listed twice). A base, or a package for a game the archive does not
// hold, fails the command. `any_kind` is set when a package holds an update or
// a DLC at all.
RunResult<std::vector<Candidate>> collect_candidates(const Inventory& inventory,
                                                     const std::vector<ContentEntry>& contents,
                                                     bool& any_kind) {
    std::vector<Candidate> candidates;
    std::set<std::tuple<uint64_t, uint32_t, std::string_view>> met;
    for (const SourcePackage& package : inventory.packages) {
        for (const ContentMeta& meta : package.content_metas) {
            const uint8_t kind = content_kind_byte(meta.meta_type);
            const std::optional<std::string_view> word = snapshot_kind_word(kind);
            if (!word)
                continue;
            any_kind = true;
            if (kind == 0) {
                return fail_text(package.path +
                                 " holds a base game; an TQ holds one base, convert it instead");
            }
            Candidate c{package.path, meta.title_id, meta.version, *word, 0, std::nullopt};
            c.matching_id = kind == 1 ? meta.application_id : meta.title_id;
            const SnapshotType type = kind == 1 ? SnapshotType::Update : SnapshotType::Dlc;
            const bool archived = std::any_of(contents.begin(), contents.end(), [&](const auto& e) {
                const bool same_type = kind == 1 ? is_update_type(e.type) : e.type == type;
                return e.id == c.matching_id && same_type && e.version == c.version;
            });
            if (archived) {
                emit_skipped(c, "already in the archive");
                continue;
            }
            if (!met.emplace(c.matching_id, c.version, c.word).second) {
                emit_skipped(c, "listed twice");
                continue;
            }
            const bool has_game = std::any_of(contents.begin(), contents.end(), [&](const auto& e) {
                return e.type == SnapshotType::Base && e.id == meta.application_id;
            });
            if (!has_game) {
                return fail_text(package.path + ": this " + std::string(c.word) + " is for game " +
                                 hex_u64(meta.application_id) +
                                 ", which is not in this archive; nothing was added");
            }
            if (kind == 2 && meta.required_application_version) {
                const uint32_t required = *meta.required_application_version;
                const bool satisfied =
                    std::any_of(contents.begin(), contents.end(), [&](const auto& e) {
                        return e.id == meta.application_id && e.type != SnapshotType::Dlc &&
                               e.version >= required;
                    });
                if (!satisfied)
                    c.dependency = Dependency{meta.application_id, required};
            }
            candidates.push_back(std::move(c));
        }
    }
    return candidates;
}

// The candidates in two groups: first those the archive already satisfies,
// then the DLC that need an update given beside them. A DLC whose update
// neither the archive nor the given files hold fails the command.
using CandidateGroups = std::array<std::vector<Candidate>, 2>;
RunResult<CandidateGroups> group_by_dependency(std::vector<Candidate>& candidates) {
    CandidateGroups groups;
    for (Candidate& c : candidates) {
        if (!c.dependency) {
            groups[0].push_back(std::move(c));
            continue;
        }
        const bool given = std::any_of(candidates.begin(), candidates.end(), [&](const auto& u) {
            return u.word == "update" && u.matching_id == c.dependency->application_id &&
                   u.version >= c.dependency->required_version;
        });
        if (!given) {
            return fail_text(
                c.path + ": this DLC needs version " +
                std::to_string(c.dependency->required_version) + " of game " +
                hex_u64(c.dependency->application_id) +
                "; neither the archive nor the given files have it; nothing was added");
        }
        groups[1].push_back(std::move(c));
    }
    return groups;
}

// The game of each given package that holds an update or a DLC.
std::map<std::string, uint64_t> package_games(const Inventory& inventory) {
    std::map<std::string, uint64_t> games;
    for (const SourcePackage& package : inventory.packages) {
        for (const ContentMeta& meta : package.content_metas) {
            if (snapshot_kind_word(content_kind_byte(meta.meta_type))) {
                games.emplace(package.path, meta.application_id);
                break;
            }
        }
    }
    return games;
}

// Adds each non-empty group as one native batch (the last one with the recipe
// step when scans run) and prints its "@ADDED" lines, then the summary of each
// recipe kept. True when anything was added.
RunResult<bool> add_groups(const std::string& archive, const CandidateGroups& groups,
                           const InventoryLimits& limits, RecipeScanSet& scans,
                           const std::map<std::string, uint64_t>& games,
                           const WriterOptions& writer) {
    const size_t last = groups[1].empty() ? 0 : 1;
    std::shared_ptr<SourceRecipeProvider> provider;
    bool added = false;
    for (size_t g = 0; g < 2; ++g) {
        if (groups[g].empty())
            continue;
        NativeAdditionBatchInput batch;
        batch.limits = limits;
        for (const Candidate& c : groups[g])
            batch.items.push_back({c.path, c.title_id, c.version, std::nullopt});
        std::shared_ptr<RecipeProvider> step;
        if (g == last && !scans.entries.empty()) {
            provider = std::make_shared<SourceRecipeProvider>(scans, games, writer);
            step = provider;
        }
        OW_TRY(add_native_batch(archive, archive, std::move(batch), writer, false, step));
        for (const Candidate& c : groups[g]) {
            emit_line(OutputStream::Stdout, "@ADDED\t" + std::string(c.word) + "\t" +
                                                hex_u64(c.title_id) + "\t" +
                                                std::to_string(c.version));
            added = true;
        }
    }
    if (provider) {
        for (const BuiltRecipe& recipe : provider->recipes)
            print_recipe_summary(recipe.path, recipe.recipe);
    }
    return added;
}

}  // namespace

RunStatus run_add_command(CommandCall& call) {
    const std::string archive = call.positional.at(1);
    const std::vector<std::string> sources(call.positional.begin() + 2, call.positional.end());
    WriterOptions& writer = call.writer;

    const InventoryLimits limits = default_inventory_limits(true);
    InventoryUnderScan scanned = OW_TRY(inventory_with_recipe_scans(
        sources, limits, call.options.recipe != RecipeChoice::Off, writer));
    RecipeScanSet& scans = scanned.scans;
    const Inventory& inventory = scanned.inventory;
    OW_TRY(refuse_unusable_packages(inventory));
    const std::vector<ContentEntry> contents = OW_TRY(archive_contents(archive, writer));
    ProgressReporter reporter = start_counter_progress(call.options.frontend, writer.progress);

    bool any_kind = false;
    std::vector<Candidate> candidates = OW_TRY(collect_candidates(inventory, contents, any_kind));
    const CandidateGroups groups = OW_TRY(group_by_dependency(candidates));
    const std::map<std::string, uint64_t> games = package_games(inventory);
    const bool added = OW_TRY(add_groups(archive, groups, limits, scans, games, writer));
    if (!added && !any_kind)
        return fail_text("no update or DLC found in the given files");
    OW_TRY(emit_archive_size(archive));
    reporter.stop();
    stop_recipe_scans(scans);
    return {};
}

}  // namespace ordwick
