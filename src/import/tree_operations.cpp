// pack-tree and add-tree over the tree conversion.
#include "import/tree_operations.h"

#include "platform/followed_info.h"
#include "platform/fs.h"

namespace ordwick {

bool archive_holds_version(const ArchiveSummary& summary, const SnapshotDeclaration& declaration) {
    for (const ApplicationSummary& application : summary.applications) {
        if (application.platform != static_cast<uint8_t>(declaration.platform) ||
            application.application_id != declaration.application_id)
            continue;
        for (const SnapshotSummary& row : application.snapshots) {
            SnapshotType declared = declaration.snapshot_type;
            if (declared == SnapshotType::Base) {
                if (row.snapshot_type == SnapshotType::Base)
                    return true;
                continue;
            }
            bool same_kind =
                (declared == SnapshotType::Dlc && row.snapshot_type == SnapshotType::Dlc) ||
                (is_update_type(declared) && is_update_type(row.snapshot_type));
            if (same_kind && row.version == declaration.numeric_version &&
                row.addon_title_id == declaration.addon_title_id &&
                (!declaration.content_id || row.content_id == declaration.content_id))
                return true;
        }
    }
    return false;
}

Result<ConversionReport> pack_tree(const std::string& root, const ImportManifest& manifest,
                                   const std::string& destination, const ImportLimits& limits,
                                   const WriterOptions& options, ConversionExtras& extras) {
    auto report = convert_trees(root, manifest, destination, ConversionMode::NewArchive, limits,
                                options, extras);
    if (!report) {
        if (is_cancelled(options.cancel))
            return std::unexpected(cancelled_error("tree conversion cancelled"));
        return report;
    }
    if (!report->write_report)
        return std::unexpected(invalid_input_error("no complete views"));
    return report;
}

Result<ConversionReport> pack_tree_default(const std::string& root, const ImportManifest& manifest,
                                           const std::string& destination,
                                           const ImportLimits& limits,
                                           const WriterOptions& options) {
    ConversionExtras extras;
    return pack_tree(root, manifest, destination, limits, options, extras);
}

Result<TreeAdditionReport> add_tree(const std::string& archive, const std::string& root,
                                    const ImportManifest& manifest, const ImportLimits& limits,
                                    const WriterOptions& options) {
    // A link to the archive is followed, as every edit does.
    auto info = followed_path_info(archive);
    if (!info || !info->is_regular)
        return std::unexpected(invalid_input_error("archive to extend does not exist"));
    // The archive must open; the duplicate rule is judged by each wave under
    // its edit lock, where a tree identical to the snapshot held completes an
    // addition that a stopped run left without its receipt.
    OW_TRY(load_archive_summary(archive, options, false));
    ExtensionRecord extension;
    // The waves commit one generation each before the final checks; the
    // checkpoint takes them all back when any later step fails, unless another
    // run committed meanwhile. Automatic compaction would replace the file and
    // is left to a later edit.
    WriterOptions in_place = options;
    in_place.compaction_threshold = 0;
    ConversionExtras extras;
    auto report = convert_trees(root, manifest, archive, ConversionMode::Extend, limits, in_place,
                                extras, &extension);
    GenerationCheckpoint previous(std::move(extension.committed));
    if (!report || is_cancelled(options.cancel)) {
        WriterError failure = is_cancelled(options.cancel)
                                  ? cancelled_error("tree addition cancelled")
                                  : std::move(report).error();
        return std::unexpected(previous.restore_after(std::move(failure)));
    }
    return TreeAdditionReport{
        std::move(report->edit_outcomes), std::move(report->receipt), report->elapsed,
        report->executable_work,          report->compared_bytes,     std::move(previous)};
}

}  // namespace ordwick
