// "contents": applications with their snapshots and storage, source resource
// files, kept rebuild recipes, reclaimable and allocated space and the size.
#include "cli/contents_command.h"

#include <array>
#include <initializer_list>
#include <string_view>

#include "archive/rebuild_recipe.h"
#include "base/record_text.h"
#include "cli/archive_command.h"
#include "cli/run_context.h"
#include "native/snapshot_file_read.h"
#include "platform/fs.h"

namespace ordwick {

namespace {

// A content meta NCA smaller than this carries no header worth reading.
constexpr uint64_t kMetaNcaMinimumSize = 1024;

// The size floor also means that the 544 bytes find_meta_nca reads from the start lie within the
// file.
bool is_meta_nca_candidate(const ListedFile& file) {
    return file.path.ends_with(".cnmt.nca") && file.size >= kMetaNcaMinimumSize;
}

// The type word of "@SNAPSHOT" and its second ID.
RunResult<std::pair<std::string_view, uint64_t>> snapshot_word_and_id(
    const std::string& archive, uint64_t application_id, const SnapshotSummary& snapshot,
    const WriterOptions& options) {
    // Base and update IDs are derived from the application ID: 0x0100000000010000 gives
    // 0x0100000000010800 for an update. Only an add-on needs a lookup, which may read the archive;
    // an unknown type ends up as "other" below.
    switch (snapshot.snapshot_type) {
        case SnapshotType::Base:
            return std::pair{std::string_view("base"), application_id};
        case SnapshotType::Update:
        case SnapshotType::StandaloneUpdate:
            return std::pair{std::string_view("update"), application_id + 0x800};
        case SnapshotType::Dlc:
            return std::pair{std::string_view("dlc"),
                             OW_TRY(find_meta_nca(archive, snapshot, options))};
        case SnapshotType::Unknown:
            break;
    }
    return std::pair{std::string_view("other"), application_id};
}

RunStatus emit_snapshot(const std::string& archive, uint64_t application_id,
                        const SnapshotSummary& snapshot, const WriterOptions& options) {
    auto [word, second_id] =
        OW_TRY(snapshot_word_and_id(archive, application_id, snapshot, options));
    SnapshotPresentation presentation =
        OW_TRY(read_snapshot_presentation(archive, options, snapshot.identity, false));
    std::string title;
    std::string display_version;
    if (presentation.nacp)
        std::tie(title, display_version) = nacp_title_and_version(*presentation.nacp);
    // The title in the NACP goes first; the stored title is used only when the NACP is absent or
    // gives an empty one. The display version has no such fallback and stays empty.
    if (title.empty() && presentation.title)
        title = display_text(*presentation.title);
    const std::string identity = to_hex(snapshot.identity);
    emit_tagged("@SNAPSHOT", {identity, word, hex_u64(application_id), hex_u64(second_id),
                              std::to_string(snapshot.version), display_version, title});
    // The identity is repeated so that a reader can join this line to its "@SNAPSHOT" line.
    emit_tagged("@STORAGE", {identity, snapshot.content_id ? "native" : "tree"});
    return {};
}

RunStatus emit_resources_and_recipes(const ApplicationSummary& app) {
    for (const SourceFileSummary& file : app.source_files) {
        emit_tagged("@RESOURCE", {hex_u64(app.application_id), std::to_string(file.kind),
                                  std::to_string(file.size), display_text(file.name)});
    }
    // A recipe that does not load ends the whole listing with its error, unlike a resource, which
    // is printed from its summary alone.
    for (const Bytes& recipe : app.rebuild_recipes)
        emit_line(OutputStream::Stdout, OW_TRY(recipe_listing_line(app.application_id, recipe)));
    return {};
}

}  // namespace

// Returns the text instead of printing it, so the caller chooses where the line goes. Loading the
// recipe first means no partial line comes out of a bad one.
RunResult<std::string> recipe_listing_line(uint64_t application_id, ByteSpan recipe) {
    RecipeSummary summary = OW_TRY(load_rebuild_recipe(recipe));
    std::string line = "@RECIPE\t" + to_hex(summary.recipe_sha256);
    for (const std::string& field :
         {hex_u64(application_id), std::to_string(summary.source_size),
          std::to_string(summary.recipe_bytes), display_text(summary.name)}) {
        line += '\t';
        line += field;
    }
    return line;
}

RunResult<uint64_t> find_meta_nca(const std::string& archive, const SnapshotSummary& snapshot,
                                  const WriterOptions& options) {
    // An ID already in the summary answers at once; the snapshot's files are listed only when both
    // are absent.
    if (snapshot.addon_title_id)
        return *snapshot.addon_title_id;
    if (snapshot.program_id)
        return *snapshot.program_id;
    auto listing = snapshot_file_listing(archive, snapshot.identity, options, false);
    // A listing that fails counts as "not found", so that one add-on without a readable listing
    // still gets its line, with an ID of 0.
    if (!listing)
        return 0;
    for (const ListedFile& file : *listing) {
        if (!is_meta_nca_candidate(file))
            continue;
        // The last field used ends at byte 536 (528 plus 8), so this buffer covers all that is
        // read below.
        std::array<uint8_t, 544> head{};
        // An unreadable candidate is passed over, and the next one may still give the ID.
        if (!read_snapshot_file(archive, snapshot.identity, file.path, 0, head, options))
            continue;
        // The mark sits at byte 512. "NCA" is compared without its fourth character, so any
        // version digit is accepted, while "DNCA" must match in full.
        const bool marked = std::equal(head.begin() + 512, head.begin() + 515, "NCA") ||
                            std::equal(head.begin() + 512, head.begin() + 516, "DNCA");
        // The first marked candidate decides: its ID is the little-endian 64-bit value 16 bytes
        // after the mark.
        if (marked)
            return load_u64le(head.data() + 528);
    }
    return 0;
}

namespace {

RunStatus list_contents(CommandCall& call) {
    // Needs the archive operand to be present: at() throws when there is none, so the operand
    // count has to be checked before the runner is called.
    const std::string& archive = call.positional.at(1);
    const WriterOptions& options = call.writer;
    ArchiveSummary summary = OW_TRY(summarize_archive(archive, options, false, true));
    // Two passes over the applications: the snapshots of all of them come first, then the
    // resources and recipes. Lines go out as they are made, so a failure part-way leaves the
    // earlier ones already printed.
    for (const ApplicationSummary& app : summary.applications) {
        emit_tagged("@APP", {hex_u64(app.application_id),
                             variant_name(static_cast<Platform>(app.platform))});
        for (const SnapshotSummary& snapshot : app.snapshots)
            OW_TRY(emit_snapshot(archive, app.application_id, snapshot, options));
    }
    for (const ApplicationSummary& app : summary.applications)
        OW_TRY(emit_resources_and_recipes(app));
    emit_tagged("@RECLAIMABLE", {std::to_string(summary.reclaimable)});
    // Without a known allocation the line is left out rather than printed as 0.
    if (summary.allocated)
        emit_tagged("@ALLOCATED", {std::to_string(*summary.allocated)});
    OW_TRY(emit_archive_size(archive));
    return {};
}

}  // namespace

RunStatus run_contents_command(CommandCall& call) {
    // The listing runs to its end or its error first; its result is then passed on together with
    // the token and the name of the work.
    return name_cancelled_work(list_contents(call), call.writer.cancel, "contents listing");
}

}  // namespace ordwick
