// Matching the staged archive's snapshots to the declarations of an edited
// folder, and the retained display and native metadata of each.
#include "restore/retained_metadata_plan.h"

#include <map>
#include <memory>

#include "base/bytes.h"
#include "import/import_limits.h"
#include "reader/archive_index.h"
#include "reader/archive_source.h"
#include "restore/retained_media_reader.h"

namespace ordwick {
namespace {

WriterError integrity(std::string message) {
    return WriterError{WriterErrorKind::Integrity, std::move(message)};
}

constexpr uint32_t kAbsentMedia = 0xFFFF'FFFF;

struct Planning {
    const std::string& staging_path;
    const MetadataStore& store;
    const ArchiveIndex& index;
    WriterMemory& memory;
    const WriterOptions& options;
};

// The retained Media item at `media` (absent for the all-ones index).
Result<MediaSource> retained_media_descriptors(Planning& p, uint32_t media) {
    if (media == kAbsentMedia)
        return MediaSource{};
    if (media >= p.index.media.size())
        return std::unexpected(integrity("retained media index is invalid"));
    const MediaRecord& record = p.index.media[media];
    if (record.type < 1 || record.type > 5)
        return std::unexpected(integrity("unknown retained media type"));
    OW_TRY(charge_writer_memory(p.memory, 1024, "retained media descriptors"));
    const uint64_t at = OW_TRY(retained_range_bytes(p.store, record.payload.offset, record.size));
    return MediaSource{std::make_unique<RetainedNativeMediaReader>(p.staging_path, at, record.size,
                                                                   record.digest, p.options),
                       record.size, record.type};
}

Result<DisplayMetadataInput> retained_display(Planning& p, const SnapshotMetadata& metadata) {
    DisplayMetadataInput display;
    for (const LocalizedMetadata& entry : metadata.localized) {
        LocalizedInput localized;
        localized.language_tag = entry.language;
        localized.title = entry.title;
        localized.icon = OW_TRY(retained_media_descriptors(p, entry.icon_media));
        display.localized.push_back(std::move(localized));
    }
    for (const uint32_t media : metadata.opaque_media) {
        MediaSource item = OW_TRY(retained_media_descriptors(p, media));
        if (!item.present())
            return std::unexpected(integrity("absent retained opaque metadata"));
        display.opaque_media.push_back(std::move(item));
    }
    display.title = metadata.title;
    display.publisher = metadata.publisher;
    display.icon = OW_TRY(retained_media_descriptors(p, metadata.icon_media));
    display.nacp = OW_TRY(retained_media_descriptors(p, metadata.nacp_media));
    return display;
}

using Scope = std::tuple<Platform, uint64_t, std::optional<uint64_t>, SnapshotType, uint32_t>;

Scope row_scope(const SnapshotRow& row) {
    return {row.platform, row.application_id, row.program_id, row.snapshot_type, row.version};
}
Scope declared_scope(const SnapshotDeclaration& d) {
    return {d.platform, d.application_id, d.program_id, d.snapshot_type, d.numeric_version};
}

}  // namespace

Result<RetainedMetadataPlan> plan_retained_metadata(const std::string& staging_path,
                                                    const MetadataStore& store,
                                                    const ImportManifest& manifest,
                                                    const WriterOptions& options) {
    auto staging = File::open(staging_path, OpenMode::ReadOnly);
    if (!staging)
        return std::unexpected(io_error(staging.error()));
    const RetainedArchiveSource source(*staging, store.mapping, store.original_size);
    WriterOptions half = options;
    half.memory_limit = options.memory_limit / 2;
    WriterMemory memory{store.mapping.size() * 64, store.mapping.size() * 64, half.memory_limit};
    const ArchiveIndex index = OW_TRY(open_archive(source, kSourceArchive, half, memory));

    bool unrecognized = !index.retained_extensions.empty();
    for (const ApplicationRow& application : index.applications)
        unrecognized = unrecognized || !application.optional_extensions.empty();
    if (unrecognized)
        return fail(WriterErrorKind::InvalidInput,
                    "edited restoration cannot preserve unrecognized optional catalog extensions");
    for (const ApplicationRow& application : index.applications)
        if (!application.source_resources.empty())
            return fail(WriterErrorKind::InvalidInput,
                        "edited restoration cannot yet preserve source resources; unchanged "
                        "exact restoration remains available");

    std::map<std::string, size_t> by_identity;
    for (size_t i = 0; i < index.snapshots.size(); ++i)
        by_identity[hex_lower(index.snapshots[i].identity)] = i;

    Planning p{staging_path, store, index, memory, options};
    RetainedMetadataPlan plan;
    std::vector<bool> taken(index.snapshots.size(), false);
    size_t owners = 0;
    for (const SnapshotDeclaration& d : manifest.declarations) {
        size_t owner = 0;
        if (auto it = by_identity.find(d.key); it != by_identity.end()) {
            owner = it->second;
        } else {
            size_t found = 0;
            for (size_t i = 0; i < index.snapshots.size(); ++i) {
                if (row_scope(index.snapshots[i]) == declared_scope(d)) {
                    owner = i;
                    ++found;
                }
            }
            if (found == 0)
                return std::unexpected(integrity("retained snapshot metadata owner is absent"));
            if (found > 1)
                return std::unexpected(integrity("ambiguous retained metadata owner"));
        }
        const SnapshotRow& row = index.snapshots[owner];
        if (row_scope(row) != declared_scope(d))
            return std::unexpected(
                integrity("retained metadata scope disagrees with declarations"));
        if (taken[owner])
            return std::unexpected(integrity("duplicate retained snapshot declaration"));
        taken[owner] = true;
        ++owners;

        RetainedSnapshotMetadata kept;
        if (row.metadata)
            kept.display = OW_TRY(retained_display(p, *row.metadata));
        kept.display_version = row.display_version;
        kept.native_metadata = OW_TRY(retained_media_descriptors(p, row.npdm_media));
        plan.extras.snapshots.insert_or_assign(d.key, std::move(kept));

        for (const ApplicationRow& application : index.applications) {
            if (application.platform != row.platform ||
                application.application_id != row.application_id)
                continue;
            if (application.metadata_source == row.identity)
                plan.native_sources.push_back({d.application_id, d.platform, d.key});
            break;
        }
    }
    if (owners != index.snapshots.size())
        return fail(WriterErrorKind::InvalidInput,
                    "edited restoration cannot preserve snapshots absent from the extracted "
                    "declarations (including Unknown snapshots); unchanged exact restoration "
                    "remains available");
    plan.extras.memory_estimate = saturating_add(memory.current, 8'388'608);
    return plan;
}

}  // namespace ordwick
