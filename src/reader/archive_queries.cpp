// The archive queries: each opens the file read-only, validates the archive
// with open_archive under its own memory account, answers from the index and
// closes the file on every path.
#include "reader/archive_queries.h"

#include <algorithm>
#include <new>
#include <type_traits>

#include "archive/layout.h"
#include "base/checksum.h"
#include "base/utf8.h"
#include "platform/file_probe.h"
#include "reader/archive_views.h"
#include "reader/content_verification.h"
#include "reader/manifest_decoder.h"

namespace ordwick {
namespace {

// Opens `path` (or takes the command's kept view of it), validated with source
// index 0, and runs `body` on the open file, its byte source, the index and the
// query's memory account, which starts as the open left it.
template <typename Body>
std::invoke_result_t<Body, const File&, const ArchiveSource&, const ArchiveIndex&, WriterMemory&>
with_opened_archive(const std::string& path, const WriterOptions& options, Body&& body) {
    // The references passed to `body` belong to this view, which is held only until the return, so
    // `body` must return values that own their data.
    const SharedArchiveView view = OW_TRY(open_archive_view(path, options));
    // Working on a copy keeps one query's charges from adding up in a kept view.
    WriterMemory memory = view->memory;
    // A kept view may have been opened under another limit; the limit of this query's options
    // applies.
    memory.limit = options.memory_limit;
    return body(view->file, *view->source, view->index, memory);
}

bool same_application(const ApplicationRow& app, Platform platform, uint64_t application_id) {
    return app.platform == platform && app.application_id == application_id;
}

std::vector<ProgramSummary> summarize_programs(const ArchiveIndex& index,
                                               const ApplicationRow& app) {
    std::vector<ProgramSummary> out;
    for (const ProgramRow& program : index.programs) {
        // Application ids are compared together with the platform, so equal ids on two platforms
        // stay two applications.
        if (program.platform != app.platform || program.application_id != app.application_id)
            continue;
        ProgramSummary summary;
        summary.program_id = program.program_id;
        // The content id stays unset unless the row says it has one, whatever bytes the row holds.
        if (program.has_content_id)
            summary.content_id = program.content_id;
        summary.kind = program.kind;
        out.push_back(std::move(summary));
    }
    return out;
}

template <size_t N>
bool all_zero(const std::array<uint8_t, N>& bytes) {
    return std::ranges::all_of(bytes, [](uint8_t b) { return b == 0; });
}

Result<ApplicationSummary> summarize_application(const ArchiveIndex& index,
                                                 const ApplicationRow& app, WriterMemory& memory) {
    const uint8_t platform = static_cast<uint8_t>(app.platform);
    // Only platforms 0, 1 and 2 are summarized. One application with another value fails the whole
    // archive summary, because the caller passes the error on.
    if (platform > 2)
        return fail(WriterErrorKind::Integrity, "unsupported application platform");
    ApplicationSummary summary;
    summary.programs = summarize_programs(index, app);
    for (const SnapshotRow& row : index.snapshots) {
        if (same_application(app, row.platform, row.application_id))
            summary.snapshots.push_back(summarize_snapshot(row));
    }
    summary.rebuild_recipes = app.rebuild_recipes;
    for (const SourceResourceRoot& root : app.source_resources) {
        // Source resource roots are flat file sets, so each entry's target is taken directly as an
        // index into the file table, without descending.
        for (const EntryRow& entry : index.manifest.directories[root.directory]) {
            // Charged before the summary is stored, at a fixed 72 bytes plus the name: a 28-byte
            // name costs 100.
            OW_TRY(charge_writer_memory(memory, 72 + entry.name.size(), "source file summary"));
            const FileRow& file = index.manifest.files[entry.target];
            summary.source_files.push_back(
                SourceFileSummary{entry.name, file.logical_size, file.digest, root.kind});
        }
    }
    summary.application_id = app.application_id;
    summary.metadata_source = app.metadata_source;
    summary.platform = platform;
    return summary;
}

// Bytes a compaction or hole punching could give back: the space between the
// tightest packing of the blocks from 8192 and the metadata tail, plus
// whatever lies past the archive's end.
Result<uint64_t> reclaimable_bytes(const File& file, const ArchiveIndex& index) {
    // Packs the blocks on paper, in table order and by stored size alone; their present offsets
    // play no part. If the packed end is 20000, the tail 50000, the archive's end 60000 and the
    // file's length 61000, the result is 30000 + 1000 = 31000.
    uint64_t data_end = kDataRegionOffset;
    for (const StoredBlockRecord& block : index.blocks) {
        // Each block starts on a section boundary, so the padding before it counts as needed space
        // and not as reclaimable.
        data_end = OW_TRY(align_up(data_end, kSectionAlignment));
        data_end += block.stored_size;
    }
    data_end = OW_TRY(align_up(data_end, kSectionAlignment));
    auto info = file.info();
    if (!info)
        return std::unexpected(io_error(info.error()));
    const uint64_t length = info->size;
    const uint64_t tail = index.tail_start;
    const uint64_t end = index.archive_size;
    // The values are unsigned, so each difference is taken only when it is positive; otherwise it
    // would wrap to a huge figure.
    return (tail > data_end ? tail - data_end : 0) + (length > end ? length - end : 0);
}

const SnapshotRow* find_snapshot(const ArchiveIndex& index, const Digest& identity) {
    // A linear search that returns the first match. The pointer refers into index.snapshots and is
    // valid only as long as that vector is unchanged.
    for (const SnapshotRow& row : index.snapshots) {
        if (row.identity == identity)
            return &row;
    }
    return nullptr;
}

Result<Bytes> read_payload_bytes(const ArchiveSource& source, const MediaRecord& record) {
    Bytes bytes;
    try {
        // The size comes from the archive's record, so a failed allocation is reported as a
        // resource limit and does not escape as an exception. Callers compare the size with their
        // own read limit before coming here.
        bytes.resize(record.size);
    } catch (const std::bad_alloc&) {
        return fail(WriterErrorKind::ResourceLimit, "unable to reserve Media payload");
    }
    // Only the read is done here; comparing the bytes with the record's digest is left to the
    // callers.
    OW_TRY(read_exact_at(source, record.payload.offset, MutableByteSpan(bytes)));
    return bytes;
}

}  // namespace

SnapshotSummary summarize_snapshot(const SnapshotRow& row) {
    SnapshotSummary summary;
    summary.program_id = row.program_id;
    // The same key field has two meanings. In add-on form its first eight bytes are a
    // little-endian title id, so 01 02 followed by six zero bytes gives 0x0201, and a zero id is
    // still reported. Otherwise the whole key is the content id, and all zeros mean that there is
    // none.
    if (row.addon_form) {
        summary.addon_title_id = load_u64le(row.content_key.data());
    } else if (!all_zero(row.content_key)) {
        summary.content_id = row.content_key;
    }
    // An all-zero build id likewise means absent, and the optional stays empty.
    if (!all_zero(row.build_id))
        summary.build_id = row.build_id;
    summary.dependencies = row.dependencies;
    summary.identity = row.identity;
    summary.version = row.version;
    // Stored type values above 4 are shown as Unknown and do not fail the summary.
    summary.snapshot_type =
        static_cast<uint8_t>(row.snapshot_type) > 4 ? SnapshotType::Unknown : row.snapshot_type;
    // Tests the summary's own fields, so it must come after they are filled. An add-on form row
    // never qualifies, because its content id is left unset.
    summary.complete_native_base = summary.snapshot_type == SnapshotType::Base &&
                                   summary.content_id.has_value() && summary.build_id.has_value();
    return summary;
}

Result<ArchiveSummary> summarize_archive(const std::string& path, const WriterOptions& options,
                                         bool verify, bool reclaim_figures) {
    return with_opened_archive(
        path, options,
        [&](const File& file, const ArchiveSource& source, const ArchiveIndex& index,
            WriterMemory& memory) -> Result<ArchiveSummary> {
            // Verification comes first, so an archive with damaged contents returns an error and
            // no partial summary.
            if (verify)
                OW_TRY(verify_archive_contents(source, index, options));
            ArchiveSummary summary;
            summary.generation = index.generation;
            summary.damaged_slot = index.damaged_slot;
            // All applications charge the same account, so the memory limit covers their source
            // file summaries together.
            for (const ApplicationRow& app : index.applications)
                summary.applications.push_back(OW_TRY(summarize_application(index, app, memory)));
            if (reclaim_figures) {
                // The two figures differ on failure: an error in the reclaimable count ends the
                // query, while an unavailable allocation size just leaves its field as it was.
                summary.reclaimable = OW_TRY(reclaimable_bytes(file, index));
                auto allocated = allocated_size(file);
                if (allocated)
                    summary.allocated = *allocated;
            }
            return summary;
        });
}

Result<ArchiveSummary> load_archive_summary(const std::string& path, const WriterOptions& options,
                                            bool verify) {
    // The final false skips the space figures, so `reclaimable` and `allocated` keep their default
    // values.
    return summarize_archive(path, options, verify, false);
}

Result<ArchiveSummary> load_archive_summary(const std::filesystem::path& path,
                                            const WriterOptions& options, bool verify) {
    return summarize_archive(path.string(), options, verify, false);
}

Result<std::optional<Bytes>> read_snapshot_nacp(const std::string& path, const Digest& identity,
                                                const WriterOptions& options) {
    return with_opened_archive(
        path, options,
        [&](const File&, const ArchiveSource& source, const ArchiveIndex& index,
            WriterMemory&) -> Result<std::optional<Bytes>> {
            // An unknown identity is an error, whereas a known snapshot without NACP data gives an
            // empty optional; callers can tell the two apart.
            const SnapshotRow* row = find_snapshot(index, identity);
            if (!row)
                return fail(WriterErrorKind::InvalidInput, "snapshot identity is absent");
            if (!row->metadata || row->metadata->nacp_media == kNoIndex)
                return std::nullopt;
            const uint32_t media_index = row->metadata->nacp_media;
            // The index is stored data, so it is checked before it is used on the table; an index
            // equal to the table's size is already outside.
            if (media_index >= index.media.size())
                return fail(WriterErrorKind::Integrity,
                            "NACP media reference outside the Media table");
            const MediaRecord& record = index.media[media_index];
            // Checked before the payload buffer is allocated. Here an oversized record is an
            // integrity error, while read_media_payload reports a resource limit for the same
            // case.
            if (record.size > kNacpReadLimit)
                return fail(WriterErrorKind::Integrity, "NACP media is too large");
            Bytes bytes = OW_TRY(read_payload_bytes(source, record));
            // The bytes are handed out only when their SHA-256 equals the recorded digest.
            if (sha256(bytes) != record.digest)
                return fail(WriterErrorKind::Integrity, "NACP media digest mismatch");
            return bytes;
        });
}

Result<SnapshotPresentation> read_snapshot_presentation(const std::string& path,
                                                        const WriterOptions& options,
                                                        const Digest& identity,
                                                        bool display_media) {
    return with_opened_archive(
        path, options,
        [&](const File&, const ArchiveSource& source, const ArchiveIndex& index,
            WriterMemory& memory) -> Result<SnapshotPresentation> {
            const SnapshotRow* row = find_snapshot(index, identity);
            if (!row)
                return fail(WriterErrorKind::InvalidInput, "snapshot identity is absent");
            SnapshotPresentation presentation;
            // A snapshot without metadata is valid and gives an empty presentation, not an error.
            if (!row->metadata)
                return presentation;
            const SnapshotMetadata& metadata = *row->metadata;
            presentation.title = metadata.title;
            presentation.publisher = metadata.publisher;
            // The icon is read only on request, so a caller wanting just the texts and NACP data
            // does not pay for it in reading time or memory charge.
            if (display_media) {
                presentation.display_media = OW_TRY(read_media_payload(
                    index.media, memory, source, metadata.icon_media, kDisplayMediaReadLimit));
            }
            // Both payloads are charged to the same account, so with the icon present this read
            // has that much less left under the limit.
            presentation.nacp = OW_TRY(read_media_payload(index.media, memory, source,
                                                          metadata.nacp_media, kNacpReadLimit));
            return presentation;
        });
}

Result<std::optional<Bytes>> read_media_payload(const std::vector<MediaRecord>& media,
                                                WriterMemory& memory, const ArchiveSource& source,
                                                uint32_t index, uint64_t limit) {
    // kNoIndex means that no media was recorded. It must be tested before the range check, which
    // would otherwise report it as a bad reference.
    if (index == kNoIndex)
        return std::nullopt;
    if (index >= media.size())
        return fail(WriterErrorKind::Integrity, "display media reference outside table");
    const MediaRecord& record = media[index];
    // The caller's limit bounds this one payload; the charge that follows bounds it together with
    // everything else in the account.
    if (record.size > limit)
        return fail(WriterErrorKind::ResourceLimit, "display media exceeds read limit");
    // Charged before the buffer is allocated, and not released here, so later reads on this
    // account see less room.
    OW_TRY(charge_writer_memory(memory, record.size, "display media"));
    Bytes bytes = OW_TRY(read_payload_bytes(source, record));
    if (sha256(bytes) != record.digest)
        return fail(WriterErrorKind::Integrity, "display media digest mismatch");
    return bytes;
}

Result<std::vector<ListedFile>> snapshot_file_listing(const std::string& path,
                                                      const Digest& identity,
                                                      const WriterOptions& options, bool verify) {
    return with_opened_archive(
        path, options,
        [&](const File&, const ArchiveSource& source, const ArchiveIndex& index,
            WriterMemory& memory) -> Result<std::vector<ListedFile>> {
            // With `verify` the contents are checked before the lookup, so a damaged archive is
            // reported as such even when the identity is absent too.
            if (verify)
                OW_TRY(verify_archive_contents(source, index, options));
            const SnapshotRow* row = find_snapshot(index, identity);
            if (!row)
                return fail(WriterErrorKind::InvalidInput, "snapshot identity not present");
            // The listing owns its paths and block lists, so it can outlive the opened view.
            return snapshot_listing(index, row->root_directory, memory);
        });
}

Result<std::vector<std::pair<uint32_t, std::vector<ListedFile>>>> list_application_trees(
    const std::string& path, const WriterOptions& options, uint8_t platform,
    uint64_t application_id) {
    using Trees = std::vector<std::pair<uint32_t, std::vector<ListedFile>>>;
    return with_opened_archive(
        path, options,
        [&](const File&, const ArchiveSource&, const ArchiveIndex& index,
            WriterMemory& memory) -> Result<Trees> {
            // Stays empty when no application matches or the match has no source resources;
            // neither case is an error.
            Trees trees;
            for (const ApplicationRow& app : index.applications) {
                if (static_cast<uint8_t>(app.platform) != platform ||
                    app.application_id != application_id)
                    continue;
                for (const SourceResourceRoot& root : app.source_resources) {
                    // Each tree is paired with its root's kind. Roots are added one by one without
                    // merging, so two roots of equal kind would give two pairs.
                    trees.emplace_back(root.kind,
                                       OW_TRY(snapshot_listing(index, root.directory, memory)));
                }
            }
            return trees;
        });
}

Result<std::vector<ListedFile>> snapshot_listing(const ArchiveIndex& index, uint32_t root,
                                                 WriterMemory& memory) {
    // The walk yields directories as well as files, each node with its path.
    const SnapshotTree tree = OW_TRY(walk_snapshot_tree(root, index.manifest));
    std::vector<ListedFile> listing;
    for (const TreeNode& node : tree.nodes) {
        // Directories are skipped, so an empty directory leaves no trace in the listing.
        if (!node.file)
            continue;
        const FileRow& file = index.manifest.files[*node.file];
        // Charged before the block list is reserved. A 20-byte path with 3 references costs 20 +
        // 128 + 3 * 80 = 388 bytes. The saturating arithmetic turns an overflow into the largest
        // value, where wrapping would give a small charge.
        OW_TRY(charge_writer_memory(
            memory,
            saturating_add(node.path.size() + 128, saturating_mul(80, file.reference_count)),
            "snapshot reference prototype"));
        ListedFile listed;
        listed.blocks = list_block_references(index, file);
        // One path that is not valid UTF-8 fails the whole listing; it is neither skipped nor
        // altered.
        if (!is_valid_utf8(node.path))
            return fail(WriterErrorKind::Integrity, "non-UTF8 path");
        listed.path = node.path;
        listed.size = file.logical_size;
        listed.digest = file.digest;
        listed.chunk_size = file.chunk_size;
        listing.push_back(std::move(listed));
    }
    return listing;
}

// `file` must come from the same index, since its reference range and the ids found there are used
// as positions in that index's tables without a check here.
std::vector<ListedBlock> list_block_references(const ArchiveIndex& index, const FileRow& file) {
    std::vector<ListedBlock> blocks;
    blocks.reserve(file.reference_count);
    for (uint32_t r = 0; r < file.reference_count; ++r) {
        // A file's references are consecutive: first_reference 10 with a count of 3 reads entries
        // 10, 11 and 12. Each entry is a position in the block table. Order and repeated ids are
        // kept, so a block used twice is listed twice.
        const uint32_t id = index.manifest.block_references[file.first_reference + r];
        const StoredBlockRecord& block = index.blocks[id];
        blocks.push_back(ListedBlock{block.integrity_crcs, block.payload.offset, id,
                                     block.stored_size, block.logical_size,
                                     static_cast<uint8_t>(block.codec)});
    }
    return blocks;
}

Result<uint64_t> allocated_size(const File& file) {
    auto info = file.info();
    if (!info)
        return std::unexpected(io_error(info.error()));
    // This is the space taken on disk, which can be smaller than the file's length when the file
    // has holes.
    return info->allocated_bytes;
}

}  // namespace ordwick
