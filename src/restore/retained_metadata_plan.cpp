// Matching the staged archive's snapshots to the declarations of an edited
// folder, the retained display and native metadata of each, and the readers
// of the retained source resources.
#include "restore/retained_metadata_plan.h"

#include <algorithm>
#include <map>
#include <memory>

#include "base/bytes.h"
#include "import/import_limits.h"
#include "reader/archive_index.h"
#include "reader/archive_source.h"
#include "restore/retained_media_reader.h"
#include "restore/retained_resource_reader.h"
#include "restore/staged_archive.h"

namespace ordwick {
namespace {

// Builds the plan of an edited restoration from the staged archive's index. plan_retained_metadata
// pairs each declaration with one snapshot row, then collects display data, native media, program
// content ids and source resources into the plan's extras. The helpers share a Planning bundle:
// its memory account is charged as descriptors are made, and its store maps payload offsets to
// offsets in the staging file. Media and resource payloads leave here as readers that open the
// staging file later, not as loaded bytes.
WriterError integrity(std::string message) {
    return WriterError{WriterErrorKind::Integrity, std::move(message)};
}

constexpr uint32_t kAbsentMedia = 0xFFFF'FFFF;

// Holds references only, so it must not outlive the staged archive that owns index and memory. The
// readers made from it keep their own path and options.
struct Planning {
    const std::string& staging_path;
    const MetadataStore& store;
    const ArchiveIndex& index;
    WriterMemory& memory;
    const WriterOptions& options;
};

// The retained Media item at `media` (absent for the all-ones index).
Result<MediaSource> retained_media_descriptors(Planning& p, uint32_t media) {
    // Tested before the bounds check, which would otherwise refuse the all-ones index as out of
    // range. The empty MediaSource lets callers tell an absent item from a broken one.
    if (media == kAbsentMedia)
        return MediaSource{};
    if (media >= p.index.media.size())
        return std::unexpected(integrity("retained media index is invalid"));
    const MediaRecord& record = p.index.media[media];
    if (record.type < 1 || record.type > 5)
        return std::unexpected(integrity("unknown retained media type"));
    // A flat 1024 bytes is charged per present item whatever its payload size, because the payload
    // stays on disk. An icon, a nacp and two opaque items charge 4096 together.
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
    // An icon or nacp may be absent, but an item listed as opaque must exist. The list order is
    // kept.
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

// One source resource of `application`: a reader per file over the file's
// staged blocks.
Result<SourceResourceInput> retained_resource_group(Planning& p, const ApplicationRow& application,
                                                    const SourceResourceRoot& resource) {
    const DecodedManifest& manifest = p.index.manifest;
    SourceResourceInput group;
    for (const EntryRow& entry : manifest.directories.at(resource.directory)) {
        const FileRow& file = manifest.files.at(entry.target);
        std::vector<StoredBlockRecord> blocks;
        blocks.reserve(file.reference_count);
        // The file's blocks are a consecutive run of the reference table: first_reference 10 with
        // a count of 3 takes the ids at 10, 11 and 12. Their order must be kept, because the
        // reader finds a block by dividing the file position by the chunk size.
        for (uint32_t r = 0; r < file.reference_count; ++r) {
            const uint32_t id = manifest.block_references.at(file.first_reference + r);
            // This is a copy because its payload offset is rewritten below, while the index stays
            // as it was for other files that may refer to the same block.
            StoredBlockRecord block = p.index.blocks.at(id);
            // The charge is 128 bytes plus 4 for each CRC, so a block with 16 CRCs costs 192.
            // Saturating arithmetic turns an overflow into the largest value instead of a small
            // wrapped one.
            OW_TRY(charge_writer_memory(
                p.memory, saturating_add(128, saturating_mul(4, block.integrity_crcs.size())),
                "retained resource block descriptors"));
            block.payload.offset =
                OW_TRY(retained_range_bytes(p.store, block.payload.offset, block.stored_size));
            blocks.push_back(std::move(block));
        }
        auto reader = std::make_unique<RetainedResourceReader>(p.staging_path, std::move(blocks),
                                                               file.chunk_size, file.logical_size,
                                                               file.digest, p.options);
        group.files.push_back(
            file_entry(entry.name, new_file_input(file.logical_size, std::move(reader))));
    }
    const uint8_t platform = static_cast<uint8_t>(application.platform);
    if (platform != 1 && platform != 2)
        return std::unexpected(integrity("unknown retained platform"));
    group.kind = resource.kind;
    group.platform = application.platform;
    group.application_id = application.application_id;
    return group;
}

using Scope = std::tuple<Platform, uint64_t, std::optional<uint64_t>, SnapshotType, uint32_t>;

// Lists its fields in the same order as declared_scope, so that the two tuples compare field by
// field. An absent program_id equals only another absent one.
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
    // Owns the index and the memory account that the references below point into, so it has to
    // live until the plan is returned.
    const std::unique_ptr<StagedArchive> staged =
        OW_TRY(open_staged_archive(staging_path, store, options));
    const ArchiveIndex& index = staged->index;
    WriterMemory& memory = staged->memory;

    // Checked before any matching, since nothing below carries such extensions into the plan and
    // they would be dropped silently.
    bool unrecognized = !index.retained_extensions.empty();
    for (const ApplicationRow& application : index.applications)
        unrecognized = unrecognized || !application.optional_extensions.empty();
    if (unrecognized)
        return fail(WriterErrorKind::InvalidInput,
                    "edited restoration cannot preserve unrecognized optional catalog extensions");

    // Keys are lower-case hex, so a declaration is found directly only when its key is written the
    // same way.
    std::map<std::string, size_t> by_identity;
    for (size_t i = 0; i < index.snapshots.size(); ++i)
        by_identity[hex_lower(index.snapshots[i].identity)] = i;

    Planning p{staging_path, store, index, memory, options};
    RetainedMetadataPlan plan;
    // Marks the rows that a declaration has claimed. Together with owners it proves below that the
    // pairing is one to one.
    std::vector<bool> taken(index.snapshots.size(), false);
    size_t owners = 0;
    for (const SnapshotDeclaration& d : manifest.declarations) {
        size_t owner = 0;
        if (auto it = by_identity.find(d.key); it != by_identity.end()) {
            owner = it->second;
        } else {
            // The key is no known identity, so the row is sought by scope. The loop counts all
            // matches instead of stopping at the first, so that two rows of equal scope are
            // refused rather than one being picked by position.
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
        // Matters for a row found by key: the key may still name the row although the
        // declaration's version, for example, has been changed. A row found by scope passes by
        // construction.
        if (row_scope(row) != declared_scope(d))
            return std::unexpected(
                integrity("retained metadata scope disagrees with declarations"));
        // Two declarations can reach the same row, for instance one by its key and another by its
        // scope.
        if (taken[owner])
            return std::unexpected(integrity("duplicate retained snapshot declaration"));
        taken[owner] = true;
        ++owners;

        RetainedSnapshotMetadata kept;
        if (row.metadata)
            kept.display = OW_TRY(retained_display(p, *row.metadata));
        kept.display_version = row.display_version;
        kept.native_metadata = OW_TRY(retained_media_descriptors(p, row.npdm_media));
        kept.native_value = row.required_system_version;  // the row's flag and value
        // Stored under the declaration's key, which may differ from the row's identity when the
        // match was made by scope.
        plan.extras.snapshots.insert_or_assign(d.key, std::move(kept));

        // Stops at the first application with the row's platform and id, whether or not this
        // snapshot is its metadata source, so a declaration adds at most one native source.
        for (const ApplicationRow& application : index.applications) {
            if (application.platform != row.platform ||
                application.application_id != row.application_id)
                continue;
            if (application.metadata_source == row.identity)
                plan.native_sources.push_back({d.application_id, d.platform, d.key});
            break;
        }
    }
    // Repeated claims were refused above, so owners counts distinct rows. Five rows with four
    // declarations give 4 against 5, and the edit is refused instead of losing a snapshot.
    if (owners != index.snapshots.size())
        return fail(WriterErrorKind::InvalidInput,
                    "edited restoration cannot preserve snapshots absent from the extracted "
                    "declarations (including Unknown snapshots); unchanged exact restoration "
                    "remains available");
    for (const ProgramRow& program : index.programs)
        if (program.has_content_id)
            plan.extras.programs.insert_or_assign(
                ProgramScope{program.platform, program.application_id, program.program_id},
                program.content_id);
    for (const ApplicationRow& application : index.applications) {
        if (application.source_resources.empty())
            continue;
        // By now each snapshot row has its declaration, so this fails for an application that has
        // source resources but no snapshot row.
        const bool owned = std::any_of(manifest.declarations.begin(), manifest.declarations.end(),
                                       [&](const auto& d) {
                                           return d.platform == application.platform &&
                                                  d.application_id == application.application_id;
                                       });
        if (!owned)
            return std::unexpected(integrity("retained resource owner has no exported snapshot"));
        for (const SourceResourceRoot& resource : application.source_resources)
            plan.extras.resources.push_back(
                OW_TRY(retained_resource_group(p, application, resource)));
    }
    // Adds 8 MiB to what is currently charged: 1,000,000 bytes charged gives an estimate of
    // 9,388,608.
    plan.extras.memory_estimate = saturating_add(memory.current, 8'388'608);
    return plan;
}

}  // namespace ordwick
