// The order of work that fills the output tables of a new generation.
#include "edit/generation_content.h"

#include <algorithm>

#include "archive/compression_pool.h"

namespace ordwick {

namespace {

// Carries out an EditPlan against the output tables and returns the catalog rows, the serialized
// extensions and the set of available files. build_generation_content works in a fixed order:
// Media, kept source blocks, preparation of the staged blocks, snapshot trees, source resources,
// the extra tree and finally the rows. On the way it overwrites the plan's Media and directory
// indices with output ones, so a plan can be used only once. kept_archive_blocks determines which
// blocks of the edited archive the result still needs.
std::unexpected<WriterError> limit(const char* message) {
    return fail(WriterErrorKind::ResourceLimit, message);
}

Result<uint32_t> map_media(GenerationTables& tables, uint8_t input, uint32_t index) {
    // An absent Media stays absent and takes no place in the output table.
    if (index == kNoIndex)
        return kNoIndex;
    return tables.plan_media(input, index);
}

// What identifies a source resource's content: its entries' names, sizes and digests.
struct ResourceEntry {
    std::string name;
    uint64_t size = 0;
    Digest digest{};
    bool operator==(const ResourceEntry&) const = default;
};

// Entries keep their directory order, so two resources are equal only if they list the same files
// in the same order. The directory must hold files only, since each target is used as a file
// index.
std::vector<ResourceEntry> resource_entries(const ArchiveIndex& index, uint32_t directory) {
    std::vector<ResourceEntry> out;
    for (const EntryRow& e : index.manifest.directories[directory]) {
        const FileRow& f = index.manifest.files[e.target];
        out.push_back(ResourceEntry{e.name, f.logical_size, f.digest});
    }
    return out;
}

bool same_application(const ApplicationRow& row, const CatalogApplication& app) {
    return row.platform == app.platform && row.application_id == app.application_id;
}

}  // namespace

// Collects into one set, so a block shared by several trees is listed once and the result is in
// ascending order. The rows in `kept` must still hold the source's own root directory indices.
Result<std::set<uint32_t>> kept_archive_blocks(const ArchiveIndex& source,
                                               std::span<const SnapshotRow* const> kept,
                                               const std::set<ApplicationKey>& applications) {
    std::set<uint32_t> live;
    for (const SnapshotRow* row : kept)
        OW_TRY(collect_tree_blocks(source, row->root_directory, live, 0));
    for (const ApplicationRow& row : source.applications) {
        if (!applications.contains({row.platform, row.application_id}))
            continue;
        for (const SourceResourceRoot& root : row.source_resources)
            OW_TRY(collect_tree_blocks(source, root.directory, live, 0));
    }
    if (source.extra_tree_root)
        OW_TRY(collect_tree_blocks(source, *source.extra_tree_root, live, 0));
    return live;
}

Result<GenerationContent> build_generation_content(EditPlan& plan,
                                                   std::span<const ArchiveIndex* const> inputs,
                                                   GenerationTables& tables,
                                                   const WriterOptions& options) {
    GenerationContent content;
    std::vector<SnapshotRow*> rows;
    for (PlannedSnapshot& s : plan.snapshots)
        rows.push_back(&s.row);
    // Remembers the output indices of the ranges mapped in the first pass, so that the
    // per-snapshot pass reuses them and does not plan those Media again.
    std::vector<std::vector<uint32_t>> mapped_opaque(plan.snapshots.size());
    std::vector<bool> opaque_done(plan.snapshots.size(), false);

    // Media, first the opaque ranges of every metadata source, contiguous.
    for (CatalogApplication& app : plan.applications) {
        if (app.metadata_source == kNoIndex)
            continue;
        PlannedSnapshot& source = plan.snapshots[app.metadata_source];
        if (!carries_metadata(source.row) || source.row.metadata->opaque_media.empty())
            continue;
        std::vector<uint32_t>& mapped = mapped_opaque[app.metadata_source];
        for (uint32_t media : source.row.metadata->opaque_media) {
            // The catalog stores the range as a start and a count, so each Media must land on the
            // next free index. With five Media in the table, a range of three has to become 5, 6,
            // 7, stored as start 5 and count 3; any other index breaks the range. Running this
            // pass first keeps icons and other display Media from taking places inside it.
            const uint64_t expected = tables.media().size();
            if (expected >= UINT32_MAX)
                return limit("Media index exceeds u32");
            const uint32_t index = OW_TRY(tables.plan_media(source.input, media));
            if (index != expected) {
                return fail(WriterErrorKind::Integrity,
                            "selected opaque media range is not contiguous");
            }
            mapped.push_back(index);
        }
        app.first_opaque_source = mapped.front();
        app.opaque_source_count = static_cast<uint32_t>(mapped.size());
        opaque_done[app.metadata_source] = true;
    }
    // Then per snapshot its NPDM and display Media.
    for (size_t i = 0; i < plan.snapshots.size(); ++i) {
        PlannedSnapshot& s = plan.snapshots[i];
        s.row.npdm_media = OW_TRY(map_media(tables, s.input, s.row.npdm_media));
        // An empty record is dropped here, which leaves the display part of the catalog row unset
        // further down.
        if (!carries_metadata(s.row)) {
            s.row.metadata.reset();
            continue;
        }
        SnapshotMetadata& m = *s.row.metadata;
        m.icon_media = OW_TRY(map_media(tables, s.input, m.icon_media));
        m.nacp_media = OW_TRY(map_media(tables, s.input, m.nacp_media));
        for (LocalizedMetadata& entry : m.localized)
            entry.icon_media = OW_TRY(map_media(tables, s.input, entry.icon_media));
        if (opaque_done[i]) {
            m.opaque_media = mapped_opaque[i];
            continue;
        }
        for (uint32_t& media : m.opaque_media)
            media = OW_TRY(map_media(tables, s.input, media));
    }

    // Live blocks of the archive being edited, in their old order.
    const ArchiveIndex& source = *inputs[kSourceArchive];
    // This has to happen before the trees are rebuilt: the pointers lead into the plan, and the
    // block collection needs root directories in the source's numbering.
    std::vector<const SnapshotRow*> kept;
    for (const PlannedSnapshot& s : plan.snapshots) {
        if (s.input == kSourceArchive)
            kept.push_back(&s.row);
    }
    std::set<ApplicationKey> applications;
    for (const CatalogApplication& app : plan.applications)
        applications.emplace(app.platform, app.application_id);
    const std::set<uint32_t> live = OW_TRY(kept_archive_blocks(source, kept, applications));
    for (uint32_t block : live) {
        // Checked before each block, so a cancelled edit stops between two copies.
        OW_TRY(check_write_cancelled(options));
        OW_TRY(tables.copy_block(kSourceArchive, block));
    }

    if (inputs.size() > kSourceStagedAddition) {
        const ArchiveIndex& staged = *inputs[kSourceStagedAddition];
        uint64_t logical = 0;
        // The sum feeds only the progress total, so it saturates on overflow and does not fail the
        // edit.
        for (const StoredBlockRecord& block : staged.blocks)
            logical = saturating_add(logical, block.logical_size);
        if (options.progress)
            add_progress_total(*options.progress, logical);
        tables.set_temporary_base(staged.archive_size);
        tables.compare_staged_ahead(standalone_worker_count(options));
    }

    // Trees of the snapshots.
    for (PlannedSnapshot& s : plan.snapshots)
        s.row.root_directory = OW_TRY(tables.rebuild_tree(s.input, s.row.root_directory, 0));

    // Source resources, a repeated one taken once per application.
    for (uint32_t a = 0; a < plan.applications.size(); ++a) {
        const CatalogApplication& app = plan.applications[a];
        // Resources already taken for this application, compared by kind and content. The edited
        // archive comes first, so a staged resource with the same kind and files is skipped. The
        // list starts empty for each application, so two applications with equal resources each
        // get their own entry.
        std::vector<std::pair<uint32_t, std::vector<ResourceEntry>>> taken;
        std::vector<std::pair<uint32_t, uint32_t>> pairs;
        for (uint8_t input = 0; input < inputs.size(); ++input) {
            for (const ApplicationRow& row : inputs[input]->applications) {
                if (!same_application(row, app))
                    continue;
                for (const SourceResourceRoot& root : row.source_resources) {
                    auto entries = resource_entries(*inputs[input], root.directory);
                    if (std::any_of(taken.begin(), taken.end(), [&](const auto& t) {
                            return t.first == root.kind && t.second == entries;
                        })) {
                        continue;
                    }
                    taken.emplace_back(root.kind, std::move(entries));
                    const uint32_t directory =
                        OW_TRY(tables.rebuild_tree(input, root.directory, 0));
                    pairs.emplace_back(root.kind, directory);
                }
            }
        }
        if (pairs.empty())
            continue;
        // Sorting by kind and then by directory makes the stored order independent of the order in
        // which the inputs listed the resources.
        std::sort(pairs.begin(), pairs.end());
        content.extensions.push_back(serialize_source_resource_extension(a, pairs));
    }

    // The extra file tree of whichever input carries one.
    for (uint8_t input = 0; input < inputs.size(); ++input) {
        if (!inputs[input]->extra_tree_root)
            continue;
        const uint32_t root =
            OW_TRY(tables.rebuild_tree(input, *inputs[input]->extra_tree_root, 0));
        content.extensions.push_back(serialize_extra_tree_extension(root));
    }

    // Taken after all trees are rebuilt, when the file table is complete. Files with equal size
    // and digest collapse into one entry.
    for (const FileRow& file : tables.manifest().files)
        content.available_files.emplace(file.logical_size, file.digest);

    // Rows follow the plan's snapshot order, because the first_snapshot and metadata_source
    // indices already assigned count in that order. The Media and directory fields copied here
    // hold output indices by now.
    for (const PlannedSnapshot& s : plan.snapshots) {
        CatalogSnapshotRow row;
        row.program = s.program;
        row.snapshot_type = s.row.snapshot_type;
        row.has_addon_title_id = s.row.addon_form;
        row.numeric_version = s.row.version;
        row.root_directory = s.row.root_directory;
        row.logical_size = s.row.logical_size;
        row.display_version = s.row.display_version;
        row.content_key = s.row.content_key;
        row.dependencies = s.row.dependencies;
        row.snapshot_identity = s.row.identity;
        row.build_id = s.row.build_id;
        if (s.row.metadata) {
            const SnapshotMetadata& m = *s.row.metadata;
            CatalogDisplayRow display;
            display.title = m.title;
            display.publisher = m.publisher;
            display.icon_media = m.icon_media;
            display.nacp_media = m.nacp_media;
            for (const LocalizedMetadata& entry : m.localized)
                display.localized.push_back({entry.language, entry.title, entry.icon_media});
            display.opaque_media = m.opaque_media;
            row.display = std::move(display);
        }
        row.npdm_media = s.row.npdm_media;
        row.native_value = s.row.required_system_version;
        content.rows.push_back(std::move(row));
    }
    return content;
}

}  // namespace ordwick
