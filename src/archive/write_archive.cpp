// The archive write driver: options and input checks, the Catalog model, the
// temporary output and Media stage beside the destination, streaming of every
// tree into deduplicated blocks, Media staging, the Catalog and Manifest, the
// tail, read-back verification and publication.
#include "archive/write_archive.h"

#include <zstd.h>

#include <algorithm>
#include <map>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "archive/archive_tail.h"
#include "archive/block_chunk_store.h"
#include "archive/block_dedup.h"
#include "archive/block_store.h"
#include "archive/catalog_model.h"
#include "archive/catalog_writer.h"
#include "archive/file_streaming.h"
#include "archive/input_plan.h"
#include "archive/manifest.h"
#include "archive/media_region.h"
#include "archive/output_writer.h"
#include "archive/read_back.h"
#include "archive/snapshot_identity.h"
#include "archive/write_charges.h"
#include "base/temp_file.h"
#include "platform/fs.h"
#include "platform/thread.h"

namespace ordwick {

namespace {

constexpr size_t kMaxSourceResources = 4096;
constexpr uint64_t kWritebackStep = 8 * kMiB;
constexpr const char* kSystemUpdateFile = "partition.hfs0";

// The bare error converts to whichever Result or Status the caller returns, so one helper serves
// functions with different value types.
std::unexpected<WriterError> invalid(const char* message) {
    return fail(WriterErrorKind::InvalidInput, message);
}
std::unexpected<WriterError> limit(const char* message) {
    return fail(WriterErrorKind::ResourceLimit, message);
}

// ---- preparation --------------------------------------------------------------

bool has_application(const std::vector<ApplicationInput>& applications, Platform platform,
                     uint64_t id) {
    return std::any_of(applications.begin(), applications.end(), [&](const ApplicationInput& a) {
        return a.platform == platform && a.application_id == id;
    });
}

// Checks the resources in input order, stops at the first failure and adds the plan of each
// accepted file set to `totals`. It looks owners up in the input's application list, so it has to
// run before that list is moved into the Catalog model.
Status check_source_resources(std::vector<SourceResourceInput>& resources,
                              const std::vector<ApplicationInput>& applications,
                              const WriterOptions& options, PlanTotals& totals) {
    if (resources.size() > kMaxSourceResources)
        return limit("too many source resources");
    for (SourceResourceInput& resource : resources) {
        // Flat means at least one entry and no directory among them. An empty set has to be ruled
        // out separately, because `none_of` is true for an empty range.
        bool flat = !resource.files.empty() &&
                    std::none_of(resource.files.begin(), resource.files.end(),
                                 [](const InputEntry& e) { return e.is_directory(); });
        if ((resource.kind != kSourceResourceOrdinary &&
             resource.kind != kSourceResourceSystemUpdate) ||
            !flat) {
            return invalid("source resources must be nonempty flat file sets of a known kind");
        }
        // The count is tested first, so `files[0]` is read only when there is exactly one file.
        if (resource.kind == kSourceResourceSystemUpdate &&
            (resource.files.size() != 1 || resource.files[0].name != kSystemUpdateFile)) {
            return invalid("system update resource must contain partition.hfs0");
        }
        // Both platform and application ID must match: the same ID on another platform does not
        // make an owner.
        if (!has_application(applications, resource.platform, resource.application_id)) {
            return invalid("source resource application is absent");
        }
        OW_TRY(plan_input_tree(resource.files, 0, options, totals));
    }
    return {};
}

// Applies the limits to the sum of both plans: with `max_files` at 100, 60 snapshot files and 50
// resource files are refused although each plan would pass alone. The sums saturate, since a
// wrapped sum could look small and pass.
Status check_record_limits(const PlanTotals& main, const PlanTotals& extra,
                           const WriterOptions& options) {
    const uint64_t files = saturating_add(main.files, extra.files);
    const uint64_t directories = saturating_add(main.directories, extra.directories);
    const uint64_t entries = saturating_add(main.entries, extra.entries);
    if (files > options.max_files || directories > options.max_directories ||
        entries > options.max_entries) {
        return limit("game and source resource records exceed configured limits");
    }
    return {};
}

struct Destination {
    std::string directory;
};

// Finds the directory in which the write puts its temporary files. A destination without a
// directory part, such as a plain file name, has an empty parent, which is replaced by "." for the
// current directory. The directory must exist already; it is not created here.
Result<Destination> check_destination(const std::string& destination) {
    if (file_name(destination).empty())
        return invalid("destination must name a file");
    const std::string parent = parent_path(destination);
    Destination place{parent.empty() ? std::string(".") : parent};
    if (!File::open_directory(place.directory)) {
        return fail(WriterErrorKind::Io, "destination parent directory does not exist");
    }
    return place;
}

// ---- memory held for later ------------------------------------------------------

// Room for the Catalog, the Media records and the tables of a small input
// beside the charges below.
constexpr uint64_t kLaterTablesSlack = kMiB;
// The largest charge of one flattened entry beside its path.
constexpr uint64_t kFlatEntryCharge =
    kDirectoryEntryCharge + std::max(kFileSourceCharge, kDirectoryPathCharge);
// The alignment gaps between the Manifest's tables.
constexpr uint64_t kManifestAlignmentSlack = 32;

// The charges that a write makes once its compression pool runs, at most what
// the planned input can make them, from the same per-record charges that the
// streaming, the block store and the Manifest make: flattening every tree (its
// directories and roots, its entries with their full paths), every file's
// record and block references, every new block's record, granule values and
// deduplication entry (at most one block per 64 KiB of input, the smallest
// chunk size, and one more per file, with a granule value per 16 KiB), the
// Manifest's interned names and its serialized section, the read-back buffer
// of the largest stored block, and some slack.
uint64_t charges_after_reading(const WriterOptions& options, const PlanTotals& main,
                               const PlanTotals& extra) {
    const uint64_t files = saturating_add(main.files, extra.files);
    const uint64_t directories = saturating_add(main.directories, extra.directories);
    const uint64_t entries = saturating_add(main.entries, extra.entries);
    const uint64_t names = saturating_add(main.path_pool_bytes, extra.path_pool_bytes);
    const uint64_t paths = saturating_add(main.path_bytes, extra.path_bytes);
    const uint64_t input_bytes = saturating_add(main.input_bytes, extra.input_bytes);
    // The division rounds down over the whole input, and the one block more per file covers the
    // short last chunks. One file of 1 MiB gives 16 + 1 = 17 blocks.
    const uint64_t blocks = saturating_add(input_bytes / 65536, files);
    // Here the extra granule per block covers a short last granule. The same file of 1 MiB gives
    // 64 + 17 = 81 granule values.
    const uint64_t granules = saturating_add(input_bytes / kIntegrityGranule, blocks);
    // The products that depend on the input saturate, as does the sum below, so an enormous plan
    // ends at the largest value and does not wrap round to a small reservation. A new charge made
    // after the pool has started needs its own part here.
    const uint64_t parts[] = {
        // Flattening.
        saturating_mul(directories, kDirectoryRecordCharge + kRootIdentityCharge),
        saturating_mul(entries, kFlatEntryCharge),
        paths,
        // Files and blocks.
        saturating_mul(files, kFileRecordCharge),
        saturating_mul(blocks, kBlockReferenceCharge + kBlockMetadataCharge + kDedupEntryCharge),
        saturating_mul(granules, kGranuleCharge),
        // The Manifest: its interned names, then the section.
        saturating_add(saturating_mul(names, 2), saturating_mul(entries, kInternedStringCharge)),
        kManifestHeaderSize + kManifestAlignmentSlack,
        saturating_mul(directories, kManifestDirectoryRecordSize),
        saturating_mul(files, kManifestFileRecordSize),
        saturating_mul(entries, kManifestEntryRecordSize),
        saturating_mul(blocks, 4),
        names,
        options.verify ? zstd_compress_bound(options.chunk_size) : 0,
        kLaterTablesSlack,
    };
    uint64_t total = 0;
    for (uint64_t part : parts)
        total = saturating_add(total, part);
    return total;
}

// What the compression pool leaves free of the memory limit, whatever its
// worker count: the charges above, the chunk buffers of the shallowest reading
// and the writing thread's compressor, which the first file with a first-chunk
// test makes.
uint64_t charges_after_pool(const WriterOptions& options, uint64_t later) {
    // This is `later` plus what reading itself needs. The pool gets this sum, while the stream
    // buffers get `later` alone as their `held_for_later`.
    uint64_t total = saturating_add(later, smallest_read_charge(options));
    if (options.compressed_chunk_size != 0)
        total = saturating_add(total, bounded_compressor_charge(options));
    return total;
}

// ---- content ------------------------------------------------------------------

// The flush of a finished output to the disk on a helper thread named
// "tq-sync", so that it runs while the output is read back. Without the thread
// the flush runs in `wait`. Dropping it joins the thread.
class BackgroundSync {
  public:
    // For a write that is not durable nothing is started, and `wait` returns success at once.
    BackgroundSync(File& file, bool durable) : file_(file) {
        if (!durable)
            return;
        started_ = true;
        // The thread writes `result_` through `this`, so the object must stay where it is while
        // the thread runs, and `result_` may be read only after the join.
        auto thread = Thread::start("tq-sync", 0, [this] { result_ = file_.sync(); });
        if (thread)
            thread_ = std::move(*thread);
    }
    // The flush's result (success when the write is not durable).
    Status wait() {
        if (!started_)
            return {};
        // A thread that is not joinable was never started, so the flush happens here, on the
        // calling thread.
        if (thread_.joinable())
            thread_.join();
        else
            result_ = file_.sync();
        // From here on a further call returns success without flushing again, so a failure is
        // reported once, to the first caller.
        started_ = false;
        if (!result_)
            return std::unexpected(io_error(result_.error()));
        return {};
    }

  private:
    File& file_;
    bool started_ = false;
    IoResult<void> result_;
    Thread thread_;  // last: joined before the result it writes goes away
};

// Everything one write owns between its output files and its tail.
struct WriteSession {
    // The references name locals of `write_archive`, which must outlive the session. The members
    // after them are the session's own and gather results over all trees and Media.
    const WriterOptions& options;
    WriterMemory& memory;
    OutputWriter& writer;
    BlockStore& store;
    MediaStage& stage;
    WriteStatistics statistics;
    ManifestTables manifest;
    StreamBuffers buffers;
    // Updated by the Media staging and handed to the tail at the end, so that the peak covers both
    // phases.
    uint64_t media_peak = 0;

    // Makes a new chunk store for the tree, but lets it work on the session's block store, tables
    // and buffers. The records of a tree therefore follow those of the trees streamed before it,
    // which the cutting in `write_source_resources` relies on.
    Result<StreamedTree> stream(InputTree tree, const StreamScope& scope,
                                SamePathIndex& same_path) {
        BlockChunkStore chunks(store, memory, options, statistics);
        StreamTarget target{manifest, chunks, buffers, statistics, memory, options};
        return stream_input_files(std::move(tree), scope, same_path, target);
    }
    Result<uint32_t> stage_media(MediaSource& source, MediaType required) {
        return stage_media_payloads(stage, source, static_cast<uint16_t>(required), options, memory,
                                    media_peak, writer.position());
    }
    Result<uint32_t> stage_icon(MediaSource& source) {
        return stage_media_payloads(stage, source, 0, options, memory, media_peak,
                                    writer.position());
    }
};

// A tree without Program, type Unknown, version 0 and a zero content key.
StreamScope unowned_scope(uint32_t application_index, Platform platform, uint64_t application_id) {
    // A source resource passes the index, platform and ID of its owner, while the extra tree
    // passes 0, Unknown and 0. Fields that are not set here keep the defaults of StreamScope.
    StreamScope scope;
    scope.application_index = application_index;
    scope.program_index = kNoProgramIndex;
    scope.platform = platform;
    scope.application_id = application_id;
    scope.snapshot_type = SnapshotType::Unknown;
    return scope;
}

// What writing one snapshot produced, kept until its Catalog row is built.
struct WrittenSnapshot {
    // The fields are filled in stages: `write_snapshots` sets the tree results, the dependencies
    // and the NPDM index, and the two Media passes add the other indices later.
    uint32_t root_directory = 0;
    uint64_t logical_size = 0;
    Digest identity{};
    std::vector<DependencyInput> dependencies;
    SnapshotMediaIndices media;
    // Set by `stage_metadata_sources`, so that `stage_display_media` does not stage the same
    // opaque Media a second time.
    bool opaque_staged = false;
};

using IdentityMap = std::map<Digest, uint32_t>;

// Streams the snapshots in model order and appends one result for each, so `written[i]` belongs to
// `model.snapshots[i]`. Later passes use one index for both lists. `identities` maps a finished
// identity to that same index.
Status write_snapshots(WriteSession& s, CatalogModel& model, std::vector<WrittenSnapshot>& written,
                       IdentityMap& identities) {
    // Reserving up front turns a lack of memory into a reported limit before the first tree is
    // streamed.
    try {
        written.reserve(model.snapshots.size());
    } catch (const std::bad_alloc&) {
        return limit("unable to reserve Snapshot table");
    }
    // The register fills as the loop advances, so a pending dependency can be resolved only to a
    // snapshot that comes earlier in model order.
    PendingRegister pending;
    // One index serves the trees of all snapshots, whereas a source resource and the extra tree
    // each get a fresh one.
    SamePathIndex same_path;
    for (CatalogSnapshot& snapshot : model.snapshots) {
        OW_TRY(check_write_cancelled(s.options));
        SnapshotInput& input = snapshot.input;
        WrittenSnapshot result;
        // The dependencies move into the result, where their pending targets are resolved. The
        // rest of `input`, apart from the tree, stays in the model for the Media passes and the
        // Catalog rows.
        result.dependencies = std::move(input.dependencies);
        const CatalogApplication& application = model.applications[snapshot.application];

        StreamScope scope;
        scope.application_index = snapshot.application;
        scope.program_index = snapshot.program;
        scope.platform = application.platform;
        scope.application_id = application.application_id;
        scope.program_id = input.program_id;
        scope.snapshot_type = input.snapshot_type;
        scope.numeric_version = input.numeric_version;
        scope.content_key = snapshot_content_key(input);
        StreamedTree tree = OW_TRY(s.stream(std::move(input.tree), scope, same_path));
        result.root_directory = tree.root_directory;
        result.logical_size = tree.logical_size;
        result.identity = tree.identity;

        // Taken before the `push_back` below, the size is the position that this snapshot is about
        // to get: 0 for the first one, 1 for the second.
        const uint32_t index = static_cast<uint32_t>(written.size());
        // `emplace` keeps the earlier entry when the identity is known and reports false. An
        // identity must be unique because dependencies name their target by it.
        if (!identities.emplace(tree.identity, index).second) {
            return invalid("two snapshots have the same canonical logical identity");
        }
        if (input.npdm.present())
            result.media.npdm = OW_TRY(s.stage_media(input.npdm, MediaType::Npdm));
        // This runs before the snapshot registers itself, so a pending target with the snapshot's
        // own key cannot resolve to the snapshot itself.
        OW_TRY(resolve_pending_dependencies(result.dependencies, snapshot.application, pending));
        // The key has no field for an add-on title ID, so different add-ons with equal type,
        // version and Program ID would replace one another. Add-ons are left out of the register
        // for that reason.
        if (!input.addon_title_id) {
            pending.record(PendingKey{snapshot.application, input.snapshot_type,
                                      input.numeric_version, input.program_id},
                           tree.identity);
        }
        written.push_back(std::move(result));
    }
    return {};
}

// True when two root directories list the same names, each a file of the same
// size and SHA-256.
bool same_resource_files(const ManifestTables& manifest, uint32_t a, uint32_t b) {
    // The lists are compared place by place, so equal files in a different order count as
    // different. `redirect_dropped_slots` depends on this: equal places hold equal files.
    const auto& left = manifest.directories[a];
    const auto& right = manifest.directories[b];
    if (left.size() != right.size())
        return false;
    for (size_t i = 0; i < left.size(); ++i) {
        if (left[i].name != right[i].name || left[i].kind != EntryKind::File ||
            right[i].kind != EntryKind::File) {
            return false;
        }
        // `target` is used as an index into the File table only now that both entries are known to
        // be files.
        const FileRecord& x = manifest.files[left[i].target];
        const FileRecord& y = manifest.files[right[i].target];
        if (x.logical_size != y.logical_size || x.digest != y.digest)
            return false;
    }
    return true;
}

// The shared file slots that the files of a resource define.
std::vector<std::shared_ptr<SharedFileSlot>> defined_slots(const InputTree& files) {
    // The returned pointers share ownership of the slots, so they remain usable after the tree
    // itself has been moved into the streaming. Files that merely alias a slot are skipped.
    std::vector<std::shared_ptr<SharedFileSlot>> slots;
    for (const InputEntry& entry : files) {
        if (entry.is_file() && entry.file().shared_slot.is_define())
            slots.push_back(entry.file().shared_slot.slot);
    }
    return slots;
}

// A dropped repeat's files are cut from the File table; a slot that one of
// them defined names the earlier resource's file of the same place instead,
// which holds the same bytes, so no later alias points at a reused File ID.
void redirect_dropped_slots(const ManifestTables& manifest, uint32_t dropped, uint32_t kept,
                            size_t kept_files,
                            const std::vector<std::shared_ptr<SharedFileSlot>>& slots) {
    // `same_resource_files` held for these two directories, so they have the same length and
    // order, and `to[i]` exists for each `i` of `from`.
    const auto& from = manifest.directories[dropped];
    const auto& to = manifest.directories[kept];
    for (const auto& slot : slots) {
        // A slot without a File ID has nothing to redirect, and an ID below `kept_files` survives
        // the cut. With 10 files kept, ID 7 is left alone, while ID 11 in the second place of the
        // dropped list becomes the ID in the second place of the kept one.
        if (!slot->file_id || *slot->file_id < kept_files)
            continue;
        for (size_t i = 0; i < from.size(); ++i) {
            if (from[i].target == *slot->file_id) {
                slot->file_id = to[i].target;
                break;
            }
        }
    }
}

// Streams the source resources; a repeat of an earlier resource of the same
// kind and owner that added no block is cut out again. Returns the extensions.
Result<std::vector<CatalogExtension>> write_source_resources(
    WriteSession& s, const CatalogModel& model, std::vector<SourceResourceInput>& resources) {
    // One list per application, holding pairs of resource kind and root directory for the
    // resources that are kept.
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> lists(model.applications.size());
    for (SourceResourceInput& resource : resources) {
        // The owner is looked up again because the extension names it by its index in the model's
        // application table.
        auto owner_it = std::find_if(model.applications.begin(), model.applications.end(),
                                     [&](const CatalogApplication& a) {
                                         return a.platform == resource.platform &&
                                                a.application_id == resource.application_id;
                                     });
        if (owner_it == model.applications.end())
            return invalid("source resource owner is absent");
        const uint32_t owner = static_cast<uint32_t>(owner_it - model.applications.begin());
        // These four sizes mark the state before the resource is streamed. What the streaming
        // appends lies behind them, so shrinking the three Manifest tables to the old sizes
        // removes exactly this resource.
        const size_t directories = s.manifest.directories.size();
        const size_t files = s.manifest.files.size();
        const size_t references = s.manifest.block_references.size();
        const size_t blocks = s.store.blocks().size();

        // Has to happen before the file set is moved away in the call below.
        const std::vector<std::shared_ptr<SharedFileSlot>> slots = defined_slots(resource.files);
        SamePathIndex same_path;
        StreamedTree tree = OW_TRY(s.stream(
            std::move(resource.files),
            unowned_scope(owner, owner_it->platform, owner_it->application_id), same_path));
        auto& list = lists[owner];
        auto earlier =
            std::find_if(list.begin(), list.end(), [&](const std::pair<uint32_t, uint32_t>& p) {
                return p.first == resource.kind &&
                       same_resource_files(s.manifest, p.second, tree.root_directory);
            });
        // Only the Manifest tables are cut back here, not the block store. A repeat that did add a
        // block is therefore kept as a resource of its own, since the cut would leave that block
        // without its references.
        if (earlier != list.end() && s.store.blocks().size() == blocks) {
            // Must come before the cut, because it still reads the directory that the next line
            // removes.
            redirect_dropped_slots(s.manifest, tree.root_directory, earlier->second, files, slots);
            s.manifest.directories.resize(directories);
            s.manifest.files.resize(files);
            s.manifest.block_references.resize(references);
            // The repeat gets no pair in the list, so the extension names the earlier resource
            // once.
            continue;
        }
        list.emplace_back(resource.kind, tree.root_directory);
    }
    std::vector<CatalogExtension> extensions;
    for (uint32_t app = 0; app < lists.size(); ++app) {
        // An application without resources gets no extension. Without any resource the result is
        // empty, which `write_archive` reads as the absence of source resources.
        if (lists[app].empty())
            continue;
        // Pairs sort by kind first and by root directory second, so the serialized order does not
        // depend on the order of the kinds in the input.
        std::sort(lists[app].begin(), lists[app].end());
        extensions.push_back(serialize_source_resource_extension(app, lists[app]));
    }
    return extensions;
}

// Opaque Media of every application's metadata source, staged first so that
// each application's range is contiguous.
Status stage_metadata_sources(WriteSession& s, CatalogModel& model,
                              std::vector<WrittenSnapshot>& written) {
    for (CatalogApplication& application : model.applications) {
        if (application.metadata_source == kNoIndex)
            continue;
        CatalogSnapshot& source = model.snapshots[application.metadata_source];
        if (!source.input.display_metadata)
            continue;
        std::vector<MediaSource>& opaque = source.input.display_metadata->opaque_media;
        if (opaque.size() > UINT32_MAX)
            return limit("opaque metadata count exceeds u32");
        WrittenSnapshot& target = written[application.metadata_source];
        std::vector<uint32_t> indices;
        try {
            indices.reserve(opaque.size());
        } catch (const std::bad_alloc&) {
            return limit("unable to reserve selected opaque metadata");
        }
        // The index that the next new Media record will get, noted before the first opaque payload
        // is staged.
        const uint32_t first = static_cast<uint32_t>(s.stage.records.size());
        for (MediaSource& media : opaque) {
            uint32_t index = OW_TRY(s.stage_media(media, MediaType::Opaque));
            // The application keeps a first index and a count, which cannot describe a gap or a
            // repeat. Indices 5, 6, 7 pass, while 5, 6, 9 or 5, 6, 6 fail.
            if (!indices.empty() && index != indices.back() + 1) {
                return invalid("selected opaque media records are not contiguous");
            }
            indices.push_back(index);
        }
        // Without opaque Media the range is written as first 0 and count 0, not as the current end
        // of the records.
        application.first_opaque_source = indices.empty() ? 0 : first;
        application.opaque_source_count = static_cast<uint32_t>(indices.size());
        // The move empties `indices`, so the range above has to be taken from it first.
        target.media.opaque = std::move(indices);
        target.opaque_staged = true;
    }
    return {};
}

// Icons, NACP, localized icons and the remaining opaque Media of every
// snapshot that carries display metadata, application by application.
Status stage_display_media(WriteSession& s, CatalogModel& model,
                           std::vector<WrittenSnapshot>& written) {
    for (const CatalogApplication& application : model.applications) {
        // An application's snapshots lie side by side in the model: first 3 and count 2 cover the
        // indices 3 and 4, in `model.snapshots` and `written` alike.
        for (uint32_t i = application.first_snapshot;
             i < application.first_snapshot + application.snapshot_count; ++i) {
            std::optional<DisplayMetadataInput>& metadata =
                model.snapshots[i].input.display_metadata;
            if (!metadata)
                continue;
            SnapshotMediaIndices& media = written[i].media;
            if (metadata->icon.present())
                media.icon = OW_TRY(s.stage_icon(metadata->icon));
            if (metadata->nacp.present())
                media.nacp = OW_TRY(s.stage_media(metadata->nacp, MediaType::Nacp));
            try {
                media.localized_icons.reserve(metadata->localized.size());
            } catch (const std::bad_alloc&) {
                return limit("unable to reserve localized metadata");
            }
            for (LocalizedInput& localized : metadata->localized) {
                // A localized entry without an icon still takes a place, so `localized_icons[k]`
                // goes on matching `localized[k]`. With icons for the first and third of three
                // entries, the second place holds `kNoIndex`.
                media.localized_icons.push_back(
                    localized.icon.present() ? OW_TRY(s.stage_icon(localized.icon)) : kNoIndex);
            }
            // Only the opaque Media of a metadata source was staged earlier, so this test has to
            // stay below the icon, NACP and localized icons, which that snapshot still needs.
            if (written[i].opaque_staged)
                continue;
            try {
                media.opaque.reserve(metadata->opaque_media.size());
            } catch (const std::bad_alloc&) {
                return limit("unable to reserve opaque metadata indexes");
            }
            for (MediaSource& opaque : metadata->opaque_media) {
                media.opaque.push_back(OW_TRY(s.stage_media(opaque, MediaType::Opaque)));
            }
        }
    }
    return {};
}

// Runs once the identities of all snapshots are known, so it also checks dependencies on snapshots
// that were written later than the one that names them.
Status check_in_archive_dependencies(const CatalogModel& model,
                                     const std::vector<WrittenSnapshot>& written,
                                     const IdentityMap& identities) {
    for (uint32_t i = 0; i < written.size(); ++i) {
        for (const DependencyInput& dependency : written[i].dependencies) {
            auto target = identities.find(dependency.target_snapshot_identity);
            // A target that is not in this archive is allowed and is not checked further.
            if (target == identities.end())
                continue;
            if (target->second == i)
                return invalid("snapshot cannot depend on itself");
            // The stated Content ID is compared with the target's content key, which for an add-on
            // is built from its title ID: 0x0102 gives the bytes 02 01 followed by 14 zero bytes.
            // A dependency that states no Content ID skips the comparison.
            if (dependency.content_id &&
                *dependency.content_id !=
                    snapshot_content_key(model.snapshots[target->second].input)) {
                return invalid(
                    "dependency Content ID disagrees with the named in-archive snapshot");
            }
        }
    }
    return {};
}

struct BlockTotals {
    // The first two fields count bytes, the last two count blocks by codec.
    uint64_t logical = 0;
    uint64_t stored = 0;
    uint64_t raw = 0;
    uint64_t zstandard = 0;
};

Result<BlockTotals> total_blocks(const std::vector<BlockRecord>& blocks) {
    BlockTotals t;
    for (const BlockRecord& block : blocks) {
        OW_TRY(add_to(t.logical, block.logical_size, "staged logical block byte count overflow"));
        OW_TRY(add_to(t.stored, block.stored_size, "staged stored block byte count overflow"));
        (block.codec == BlockCodec::Raw ? t.raw : t.zstandard) += 1;
    }
    // The counters have 64 bits, so they can be tested after the loop without having wrapped. Past
    // this test the block counts of the report fit in 32 bits unchanged.
    if (t.raw > UINT32_MAX)
        return limit("RAW block count exceeds u32");
    if (t.zstandard > UINT32_MAX)
        return limit("Zstandard block count exceeds u32");
    return t;
}

// The product needs 128 bits, because a byte count times 1,000,000,000 leaves 64 bits at about
// 18.4 GB. For 3,000,000 bytes in 1.5 seconds, 3 * 10^15 / 1.5 * 10^9 gives 2,000,000. No elapsed
// time gives 0 instead of a division by zero.
uint64_t bytes_per_second(uint64_t bytes, const Duration& elapsed) {
    unsigned __int128 nanos = elapsed.total_nanos();
    if (nanos == 0)
        return 0;
    unsigned __int128 rate = static_cast<unsigned __int128>(bytes) * 1'000'000'000u / nanos;
    return rate > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(rate);
}

// Values that do not fit stay at 4,294,967,295. A plain cast would turn 4,294,967,296 into 0.
uint32_t count_u32(uint64_t value) {
    return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
}

}  // namespace

// Consumes `input` and works on temporary files in the destination's directory. The destination
// path itself is handed on only to the check at the start and to the publication at the end, so a
// failure in between returns before anything is published under that name.
Result<WriteReport> write_archive(WriterInput input, const std::string& destination,
                                  const WriterOptions& options, const StoredTwins* twins) {
    // Preparation.
    OW_TRY(validate_writer_options(options));
    Stopwatch total;
    WriterMemory memory = WriterMemory::for_options(options);
    WriteReport report;

    std::vector<SourceResourceInput> resources = std::move(input.source_resources);
    PlanTotals extra_totals;
    // Needs `input.applications` intact, so it comes before the Catalog model takes that list
    // over.
    OW_TRY(check_source_resources(resources, input.applications, options, extra_totals));
    std::optional<InputTree> extra_tree = std::move(input.extra_tree);
    if (extra_tree) {
        if (extra_tree->empty())
            return invalid("extra file tree must not be empty");
        OW_TRY(plan_input_tree(*extra_tree, 0, options, extra_totals));
    }
    // The same `extra_totals` covers the source resources and the extra tree, so this charge has
    // to wait until both are planned.
    OW_TRY(charge_writer_memory(memory, extra_totals.memory_estimate,
                                "source resource input metadata"));
    CatalogModel model =
        OW_TRY(build_catalog_model(std::move(input.applications), options, memory));
    report.input_bytes = OW_TRY(checked_add(model.totals.input_bytes, extra_totals.input_bytes,
                                            "source resource input size overflow"));
    OW_TRY(check_record_limits(model.totals, extra_totals, options));
    // The read-back adds two thirds of the input to the progress total: 300 input bytes give a
    // share of 200 and a total of 500. Dividing first avoids an overflow and drops the remainder,
    // so 100 bytes give 66. `verify_written_archive` receives the same share.
    const uint64_t verification_share = options.verify ? report.input_bytes / 3 * 2 : 0;
    if (options.progress) {
        add_progress_total(*options.progress,
                           saturating_add(report.input_bytes, verification_share));
    }

    // Output files.
    Destination place = OW_TRY(check_destination(destination));
    // What a killed write or edit left in the destination's folder goes first.
    remove_dead_temporaries(place.directory);
    TempFile output = OW_TRY(create_unique_temp_file(place.directory, ".tq-output"));
    OW_TRY(charge_writer_memory(memory, kOutputBufferSize, "buffered output storage"));
    OW_TRY(charge_writer_memory(memory,
                                ZSTD_compressBound(options.chunk_size) + 2ull * options.chunk_size,
                                "dedup comparison buffers"));
    OutputWriter writer = new_output_writer(output.file());
    // A durable write's flush before publication then finds little left to write.
    if (options.durable)
        writer.start_writeback_every(kWritebackStep);
    // Zeros fill the header area first, so that the block payloads begin behind it.
    static const uint8_t kZeroHeader[kHeaderAreaSize] = {};
    OW_TRY(write_output_bytes(writer, ByteSpan(kZeroHeader, sizeof kZeroHeader), options));
    // Computed from the plans alone, before any tree is read, because the pool must know what to
    // leave free when it starts.
    const uint64_t later = charges_after_reading(options, model.totals, extra_totals);
    BlockStore store = OW_TRY(
        BlockStore::start(writer, options, memory, {}, charges_after_pool(options, later), twins));
    TempFile stage_file = OW_TRY(create_unique_temp_file(place.directory, ".tq-stage-media"));
    MediaStage stage(stage_file.file());
    // The empty braces stand for the statistics, the Manifest tables and the stream buffers, in
    // the order in which the session declares them.
    WriteSession s{options, memory, writer, store, stage, {}, {}, {}, 0};
    s.buffers.held_for_later = later;

    // Content.
    std::vector<WrittenSnapshot> written;
    IdentityMap identities;
    OW_TRY(write_snapshots(s, model, written, identities));
    std::vector<CatalogExtension> extensions = OW_TRY(write_source_resources(s, model, resources));
    // Read before the extra tree adds an extension of its own, which would otherwise make an
    // archive without source resources look as if it had some.
    const bool source_resources = !extensions.empty();
    if (extra_tree) {
        SamePathIndex same_path;
        StreamedTree tree = OW_TRY(
            s.stream(std::move(*extra_tree), unowned_scope(0, Platform::Unknown, 0), same_path));
        extensions.push_back(serialize_extra_tree_extension(tree.root_directory));
    }
    // The totals below need the final block table, so the store is finished after the last tree
    // and before they are taken.
    OW_TRY(finish_block_store(store, options, s.statistics));
    const BlockTotals blocks = OW_TRY(total_blocks(store.blocks()));
    // Goes before the display Media, whose icons could otherwise fall between the opaque records
    // of an application and break its range.
    OW_TRY(stage_metadata_sources(s, model, written));
    OW_TRY(stage_display_media(s, model, written));
    // The dependencies have to be checked here, since building the rows moves them out of
    // `written`.
    OW_TRY(check_in_archive_dependencies(model, written, identities));

    // Sections and tail.
    std::vector<CatalogSnapshotRow> rows;
    try {
        rows.reserve(written.size());
    } catch (const std::bad_alloc&) {
        return limit("unable to reserve Snapshot table");
    }
    for (size_t i = 0; i < written.size(); ++i) {
        WrittenSnapshot& w = written[i];
        rows.push_back(catalog_snapshot_row(model.snapshots[i], w.root_directory, w.logical_size,
                                            w.identity, std::move(w.dependencies), w.media));
    }
    Bytes catalog = OW_TRY(
        serialize_catalog(model.applications, model.programs, rows, std::move(extensions), memory));
    Bytes manifest = OW_TRY(serialize_manifest(s.manifest, options, memory));
    MediaLayout media = OW_TRY(build_media_header(stage.records));
    Stopwatch tail_timer;
    // The tail works on the sections, the Media layout and the block tables through this one
    // object, so all of them have to stay alive until it has returned.
    TailContent content{catalog,        manifest,          &media,          &stage,
                        store.blocks(), store.integrity(), source_resources};
    WrittenTail tail = OW_TRY(write_archive_tail(writer, content, options, s.media_peak));
    report.tail_time = tail_timer.elapsed();

    // Verification and publication.
    Stopwatch verify_timer;
    if (options.verify) {
        uint32_t largest = 0;
        for (const BlockRecord& block : store.blocks())
            largest = std::max(largest, block.stored_size);
        // `charges_after_reading` already set room aside for this buffer, at the compressed bound
        // of a whole chunk.
        OW_TRY(charge_writer_memory(memory, largest, "output readback buffer"));
    }
    // Every byte of the output is in the file: it goes to the disk meanwhile.
    // An early data flush that failed is reported with the final flush, after
    // the read-back.
    const Status early_flush = writer.stop_writeback();
    // When the read-back below fails, the function returns through the destructor of `sync`, which
    // joins the thread before `output` and its file go away.
    BackgroundSync sync(output.file(), options.durable != 0);
    OW_TRY(verify_written_archive(output.file(), tail.slot, stage.records, store.blocks(),
                                  writer.payload_crcs(), options, verification_share));
    report.verify_time = verify_timer.elapsed();
    // Measures only the waiting that remains after the read-back, so a flush that ended during it
    // shows as almost no time.
    Stopwatch flush_timer;
    const Status final_flush = sync.wait();
    // Both results are known by now, and the early flush is tested first, so its error is the one
    // reported when both failed.
    OW_TRY(early_flush);
    OW_TRY(final_flush);
    report.flush_time = flush_timer.elapsed();

    // This count comes from the plans, while `manifest_files` counts the File records kept. A
    // repeated source resource that was cut out again still counts here, so the two can differ.
    report.file_count = count_u32(saturating_add(model.totals.files, extra_totals.files));
    report.manifest_files = count_u32(s.manifest.files.size());
    report.manifest_directories = count_u32(s.manifest.directories.size());
    report.block_count = count_u32(store.blocks().size());
    report.raw_blocks = count_u32(blocks.raw);
    report.zstandard_blocks = count_u32(blocks.zstandard);
    report.media_records = count_u32(stage.records.size());
    report.dedup_index_bytes = store.dedup_index_bytes();
    report.deduplicated_chunks = s.buffers.deduplicated_chunks;
    report.logical_block_bytes = blocks.logical;
    report.stored_block_bytes = blocks.stored;
    report.archive_size = tail.archive_size;
    report.peak_temporary_bytes = tail.peak_temporary_bytes;
    const WriteStatistics& st = s.statistics;
    report.input_time = st.input_time;
    report.read_time = st.read_time;
    report.hash_time = st.hash_time;
    report.block_write_time = st.block_write_time;
    report.dedup_time = st.dedup_time;
    report.compression_time = st.compression_time;
    report.peak_pending_bytes = st.peak_pending_bytes;
    report.peak_context_bytes = st.peak_context_bytes;
    report.compressed_blocks = st.compressed_blocks;
    report.stored_twin_blocks = st.stored_twin_blocks;
    // Comes after `sync.wait`, because the helper thread uses the same file, and before the
    // publication by path.
    output.file().close();

    // The last poll for cancellation: a request that arrives after it no longer stops the
    // publication.
    OW_TRY(check_write_cancelled(options));
    Stopwatch publish_timer;
    OW_TRY(publish_file(output.path(), destination, options.durable != 0));
    // Follows a successful publication, so a failed one returns while the temporary output is
    // still armed.
    output.disarm();
    report.publish_time = publish_timer.elapsed();
    report.total_time = total.elapsed();
    // Uses the total time set just above, so the rate covers the whole write with verification,
    // flush and publication.
    report.input_bytes_per_second = bytes_per_second(report.input_bytes, report.total_time);
    report.peak_memory_estimate = memory.peak;
    stage_file.release();
    return report;
}

}  // namespace ordwick
