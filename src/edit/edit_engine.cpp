// The edit engine: one long operation on the calling thread that checks,
// plans and writes a new generation of an archive (in place, committed through
// the other header slot) or a compacting rewrite of it.
#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <set>

#include "archive/manifest.h"
#include "base/temp_file.h"
#include "edit/addition_staging.h"
#include "edit/compaction.h"
#include "edit/edit_paths.h"
#include "edit/edit_plan.h"
#include "edit/edit_request.h"
#include "edit/generation_content.h"
#include "edit/generation_tables.h"
#include "edit/generation_writer.h"
#include "edit/header_commit.h"
#include "edit/kept_recipes.h"
#include "edit/metadata_edit.h"
#include "edit/native_batch.h"
#include "edit/reclaim.h"
#include "platform/fs.h"
#include "platform/thread.h"
#include "reader/archive_index.h"
#include "reader/archive_views.h"
#include "reader/payload_output.h"

namespace ordwick {

namespace {

// Deletes a staged addition on a thread of its own; joined when dropped, so the
// file is gone before the edit returns. Without a thread it is deleted at once.
class StagedRelease {
  public:
    StagedRelease() = default;
    StagedRelease(const StagedRelease&) = delete;
    StagedRelease& operator=(const StagedRelease&) = delete;
    ~StagedRelease() {
        if (thread_.joinable())
            thread_.join();
    }

    void start(std::optional<StagedAddition>& staged) {
        auto held = std::make_shared<std::optional<StagedAddition>>(std::move(staged));
        staged.reset();
        auto thread = Thread::start("tq-stage-remove", 0, [held] { held->reset(); });
        if (thread)
            thread_ = std::move(*thread);
        else
            held->reset();
    }

  private:
    Thread thread_;
};

constexpr uint64_t kRawRewriteCharge = 0xC00000;
constexpr uint64_t kNativeVerificationCharge = 0x400000;

Result<File> open_file(const std::string& path, OpenMode mode) {
    auto file = File::open(path, mode);
    if (!file)
        return std::unexpected(io_error(file.error()));
    return std::move(*file);
}

// An in-place edit reads and writes the archive through handles opened by
// path; each must be the file that carries the edit lock, else the path was
// replaced since the lock was taken.
Status check_locked_file(const std::optional<EditLock>& lock, const File& file) {
    if (!lock)
        return {};
    auto info = file.info();
    if (!info)
        return std::unexpected(io_error(info.error()));
    if (!(info->identity == lock->identity)) {
        return fail(WriterErrorKind::Io,
                    "archive was replaced while acquiring its edit lock; retry the edit");
    }
    return {};
}

// The work an edit announces ahead: 2A + 2(A/3), plus A + 2V when the source
// and the result are verified (wrapping, as the counters do).
uint64_t progress_reservation(const WriterInput& addition, const ArchiveIndex& source,
                              bool verify) {
    uint64_t a = new_content_bytes(addition.applications);
    if (addition.extra_tree)
        a = saturating_add(a, new_content_bytes(*addition.extra_tree));
    uint64_t reservation = 2 * a + 2 * (a / 3);
    if (verify)
        reservation += a + 2 * verification_work_total(source);
    return reservation;
}

// True when nothing would change: no removal, addition or change, and every
// selection names the metadata source its application already has.
bool nothing_to_do(const EditRequest& request, const EditChanges& changes,
                   const ArchiveIndex& source) {
    if (!request.remove.empty() || !request.addition.applications.empty() ||
        !changes.recipes.empty() || !changes.metadata_edits.empty()) {
        return false;
    }
    std::vector<std::pair<Platform, uint64_t>> seen;
    for (const MetadataSourceSelection& s : request.metadata_sources) {
        std::pair<Platform, uint64_t> key{s.platform, s.application_id};
        if (std::find(seen.begin(), seen.end(), key) != seen.end())
            return false;
        seen.push_back(key);
        auto app = std::find_if(
            source.applications.begin(), source.applications.end(), [&](const ApplicationRow& row) {
                return row.platform == s.platform && row.application_id == s.application_id;
            });
        if (app == source.applications.end() || app->metadata_source != s.identity)
            return false;
    }
    return true;
}

void finish_progress(const WriterOptions& options) {
    if (!options.progress)
        return;
    const uint64_t left = options.progress->reserve.exchange(0);
    add_progress_done(*options.progress, left);
}

}  // namespace

Result<EditResult> edit_archive(const std::string& source, const std::string& destination,
                                EditRequest request, const WriterOptions& options,
                                bool verify_source, NativeBatch* native_batch, bool compact,
                                EditChanges changes) {
    OW_TRY(validate_writer_options(options));
    const Stopwatch clock;
    EditResult result;
    EditOutcome& outcome = result.outcome;

    // Paths and the edit lock.
    const EditPaths paths = OW_TRY(resolve_edit_paths(source, destination));
    std::optional<EditLock> lock;
    if (paths.in_place)
        lock.emplace(OW_TRY(acquire_edit_lock(paths.archive_path)));
    // What a killed edit or write left beside the archive goes first.
    remove_dead_temporaries(destination_directory(paths.destination));

    // The source archive.
    WriterMemory memory = WriterMemory::for_options(options);
    const File source_file = OW_TRY(open_file(paths.archive_path, OpenMode::ReadOnly));
    OW_TRY(check_locked_file(lock, source_file));
    const FileArchiveSource source_bytes =
        OW_TRY(FileArchiveSource::open(source_file, ReaderLock::None));
    ArchiveIndex source_index = OW_TRY(open_archive(source_bytes, kSourceArchive, options, memory));
    // Opened past a damaged slot, the edit builds on the other slot's
    // generation, and its commit overwrites the damaged slot: say so.
    report_edit_generation(source_index, options);
    outcome.archive_size = source_index.archive_size;
    const bool raw_rewrite = compact && !options.compress;
    if (raw_rewrite &&
        std::any_of(source_index.blocks.begin(), source_index.blocks.end(),
                    [](const StoredBlockRecord& b) { return b.codec == BlockCodec::Zstandard; })) {
        OW_TRY(charge_writer_memory(memory, kRawRewriteCharge,
                                    "RAW rewrite decoder and block buffers"));
    }
    if (native_batch) {
        OW_TRY(charge_writer_memory(memory, kNativeVerificationCharge,
                                    "native transaction source verification buffers"));
    }
    if (options.progress) {
        const uint64_t reservation =
            progress_reservation(request.addition, source_index, verify_source);
        options.progress->total.fetch_add(reservation);
        options.progress->reserve.fetch_add(reservation);
    }
    if (verify_source) {
        outcome.source_verification =
            OW_TRY(verify_archive_contents(source_bytes, source_index, options));
        outcome.source_verified_bytes = outcome.source_verification.verified_bytes;
    }
    if (native_batch) {
        OW_TRY(native_batch->analyse(source_index, source_bytes, request.addition, memory, options,
                                     result.native));
    }

    if (request.addition.extra_tree && request.addition.applications.empty()) {
        return fail(WriterErrorKind::InvalidInput,
                    "adding extra files without an application is not supported by repack");
    }
    if (paths.in_place && !compact && nothing_to_do(request, changes, source_index)) {
        outcome.retained_snapshots = static_cast<uint32_t>(source_index.snapshots.size());
        outcome.unchanged = true;
        finish_progress(options);
        outcome.elapsed = clock.elapsed();
        return result;
    }

    Bytes icon_buffer;
    OW_TRY(apply_metadata_edits(source_index, changes.metadata_edits, request.metadata_sources,
                                icon_buffer, memory));

    // The staged addition and the edit's own temporary files.
    const std::string directory = destination_directory(paths.destination);
    const std::optional<StoredTwins> twins = OW_TRY(kept_block_twins(
        source_index, source_bytes, request.remove, request.addition, options, memory));
    const uint64_t in_use_before_staging = memory.current;
    std::optional<StagedAddition> staged =
        OW_TRY(stage_addition(std::move(request.addition), directory, options, memory,
                              native_batch != nullptr, twins ? &*twins : nullptr));
    if (staged && native_batch) {
        // The batch's peak: what the edit held when the staging write began
        // plus what that write accounted for itself.
        if (__builtin_add_overflow(in_use_before_staging, staged->accounted_memory,
                                   &result.native.peak_memory_bytes)) {
            return fail(WriterErrorKind::ResourceLimit,
                        "native staging memory accounting overflow");
        }
        OW_TRY(native_batch->graft(source_index, staged->index, memory, result.native));
    }
    // Staged snapshots that the archive holds already, as the caller judges them.
    std::set<Digest> held;
    if (staged && request.screen_addition)
        held = OW_TRY(request.screen_addition(source_index, staged->index));
    if (staged) {
        outcome.staged_block_bytes = staged->stored_block_bytes;
        outcome.staged_compressed_blocks = staged->compressed_blocks;
        outcome.staged_twin_blocks = staged->stored_twin_blocks;
        outcome.compression_time.add(staged->compression_time);
        outcome.peak_temporary_bytes = staged->peak_temporary_bytes;
    }
    TempFile icons = OW_TRY(create_unique_temp_file(directory, ".tq-repack-icons"));
    if (!icon_buffer.empty()) {
        if (auto written = icons.file().write_all_at(icon_buffer, 0); !written)
            return std::unexpected(io_error(written.error()));
    }

    std::vector<const ArchiveIndex*> inputs{&source_index};
    if (staged)
        inputs.push_back(&staged->index);
    if (std::count_if(inputs.begin(), inputs.end(),
                      [](const ArchiveIndex* i) { return i->extra_tree_root.has_value(); }) > 1) {
        return fail(WriterErrorKind::InvalidInput,
                    "cannot merge two extra file trees without an explicit conflict policy");
    }
    if (std::any_of(inputs.begin(), inputs.end(),
                    [](const ArchiveIndex* i) { return !i->retained_extensions.empty(); })) {
        return fail(WriterErrorKind::InvalidInput,
                    "cannot safely remap an archive containing an unknown optional Catalog "
                    "extension");
    }
    EditPlan plan =
        OW_TRY(plan_edit_catalog(inputs, request.remove, request.metadata_sources, held));
    outcome.removed_snapshots = plan.removed;
    outcome.added_snapshots = plan.added;
    outcome.retained_snapshots = plan.retained;
    // An addition whose every snapshot the archive holds already changes nothing.
    if (!held.empty() && paths.in_place && !compact && plan.added == 0 && plan.removed == 0 &&
        changes.recipes.empty() && changes.metadata_edits.empty() && !changes.recipe_provider &&
        request.metadata_sources.empty()) {
        outcome.unchanged = true;
        finish_progress(options);
        outcome.elapsed = clock.elapsed();
        return result;
    }

    // The payload sources by source index; no file holds index 2.
    const File second_handle =
        staged ? File() : OW_TRY(open_file(paths.archive_path, OpenMode::ReadOnly));
    std::optional<FileArchiveSource> second_bytes;
    if (!staged)
        second_bytes.emplace(OW_TRY(FileArchiveSource::open(second_handle, ReaderLock::None)));
    const FileArchiveSource icon_bytes = OW_TRY(FileArchiveSource::open(icons.file()));
    const std::array<const ArchiveSource*, 4> sources{
        &source_bytes,
        staged ? static_cast<const ArchiveSource*>(staged->bytes.get()) : &*second_bytes, nullptr,
        &icon_bytes};

    // The new tables and sections.
    GenerationTables tables(inputs, sources, options, outcome);
    GenerationContent content = OW_TRY(build_generation_content(plan, inputs, tables, options));
    std::vector<CatalogExtension> extensions = std::move(plan.extensions);
    for (CatalogExtension& e : content.extensions)
        extensions.push_back(std::move(e));
    for (CatalogExtension& e :
         OW_TRY(plan_kept_recipes(plan, source_index, changes, content.available_files))) {
        extensions.push_back(std::move(e));
    }
    const Bytes catalog = OW_TRY(serialize_catalog(plan.applications, plan.programs, content.rows,
                                                   std::move(extensions), memory));
    const Bytes manifest = OW_TRY(serialize_manifest(tables.manifest(), options, memory));

    // In place or rewritten.
    const bool forced = compact || !paths.in_place;
    const bool automatic =
        !forced && choose_automatic_rewrite(tables.blocks(), source_index.archive_size,
                                            source_index.claimed_end, options.compaction_threshold);
    GenerationLayout layout;
    layout.raw_rewrite = raw_rewrite;
    layout.staged_size = staged ? staged->index.archive_size : 0;
    layout.staged_temporary_bytes = staged ? staged->peak_temporary_bytes : 0;

    if (!forced && !automatic) {
        layout.mode = GenerationMode::InPlace;
        layout.append_start =
            OW_TRY(append_start_of(source_index.archive_size, source_index.claimed_end));
        if (source_index.generation == UINT64_MAX)
            return fail(WriterErrorKind::ResourceLimit, "archive generation overflow");
        layout.generation = source_index.generation + 1;
        CommitRequest commit;
        commit.archive_path = paths.archive_path;
        commit.commit_slot = static_cast<unsigned>(1 - source_index.committed_slot);
        commit.generation = layout.generation;
        commit.verify = verify_source;
        commit.previous_page.resize(kHeaderPageSize);
        OW_TRY(
            source_bytes.read_exact_at(commit.commit_slot * kHeaderPageSize, commit.previous_page));
        File writable = OW_TRY(open_file(paths.archive_path, OpenMode::ReadWrite));
        OW_TRY(check_locked_file(lock, writable));
        // Bytes past the end that either header slot claims belong to no
        // generation: an edit killed before its commit left them. They are
        // given back before this generation is appended.
        const uint64_t claimed = std::max(source_index.archive_size, source_index.claimed_end);
        uint64_t original_length = source_bytes.length();
        if (original_length > claimed) {
            if (auto cut = writable.set_size(claimed); !cut)
                return std::unexpected(io_error(cut.error()));
            original_length = claimed;
        }
        // The state this generation is based on, read under the lock.
        GenerationCommit record;
        record.archive_path = paths.archive_path;
        record.identity = lock->identity;
        record.before.header_pages.resize(kHeaderAreaSize);
        OW_TRY(source_bytes.read_exact_at(0, record.before.header_pages));
        record.before.end = original_length;
        // A failure before the commit gives the appended bytes back, so the
        // file is as it was.
        auto give_back = [&] {
            if (writable.set_size(original_length))
                (void)writable.sync();
        };
        // Once its payloads are appended the staged addition is only deleted,
        // and dropping a large file's cached pages takes about as long as the
        // flush that follows: a thread deletes it beside the flush.
        StagedRelease release;
        if (staged)
            layout.sources_read = [&] { release.start(staged); };
        auto generation = write_generation(writable, layout, tables.blocks(), tables.media(),
                                           catalog, manifest, sources, options);
        if (!generation) {
            give_back();
            return std::unexpected(generation.error());
        }
        const WrittenGeneration& written = *generation;
        commit.header = written.header;
        bool slot_restored = false;
        auto verified = commit_generation(writable, commit, tables.blocks(), written.written_blocks,
                                          options, slot_restored);
        if (!verified) {
            if (slot_restored)
                give_back();
            return std::unexpected(verified.error());
        }
        outcome.result_verification = *verified;
        outcome.in_place = true;
        outcome.archive_size = written.end;
        outcome.appended_bytes = written.appended_bytes;
        outcome.dead_bytes = written.dead_bytes;
        outcome.peak_temporary_bytes =
            std::max(outcome.peak_temporary_bytes, written.peak_temporary_bytes);
        if (outcome.removed_snapshots != 0 && !is_cancelled(options.cancel)) {
            ReclaimRequest reclaim;
            reclaim.archive_path = paths.archive_path;
            reclaim.header = written.header;
            reclaim.commit_slot = commit.commit_slot;
            reclaim.end = written.end;
            reclaim.data_end = written.data_end;
            for (const StoredBlockRecord& block : tables.blocks())
                reclaim.used.emplace_back(block.payload.offset,
                                          block.payload.offset + block.stored_size);
            outcome.reclaimed_bytes = reclaim_freed_space(writable, reclaim, options);
        }
        // The state it left committed, still under the lock. A failed read only
        // means that no record of the commit is given.
        record.after.header_pages.resize(kHeaderAreaSize);
        record.after.end = written.end;
        if (lock->handle.read_exact_at(record.after.header_pages, 0))
            outcome.commit = std::move(record);
    } else {
        layout.mode = GenerationMode::Rewrite;
        layout.generation = 0;
        TempFile output = OW_TRY(create_unique_temp_file(directory, ".tq-repack-output"));
        const WrittenGeneration written =
            OW_TRY(write_generation(output.file(), layout, tables.blocks(), tables.media(), catalog,
                                    manifest, sources, options));
        outcome.result_verification = OW_TRY(check_rewritten_archive(
            output.path(), written.written_blocks, written.new_media, verify_source, options));
        if (!path_exists(paths.archive_path)) {
            return fail(WriterErrorKind::Io,
                        "source archive disappeared before repack publication");
        }
        if (lock) {
            // In place the rewrite replaces the locked file, and only that.
            const File current = OW_TRY(open_file(paths.archive_path, OpenMode::ReadOnly));
            OW_TRY(check_locked_file(lock, current));
        }
        OW_TRY(check_write_cancelled(options));
        output.file().close();
        OW_TRY(publish_file_durably(output.path(), paths.destination));
        output.disarm();
        outcome.auto_compacted = automatic;
        outcome.archive_size = written.end;
        outcome.appended_bytes = written.appended_bytes;
        outcome.dead_bytes = written.dead_bytes;
        outcome.peak_temporary_bytes =
            std::max(outcome.peak_temporary_bytes, written.peak_temporary_bytes);
    }
    finish_progress(options);
    outcome.elapsed = clock.elapsed();
    return result;
}

}  // namespace ordwick
