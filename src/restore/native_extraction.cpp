// Extracting one native snapshot: resolving its NCA, assembling and checking
// its RomFS section, then writing files or recording the ranges they hold.
#include "restore/native_extraction.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "archive/compression_pool.h"
#include "import/import_limits.h"
#include "native/nca_verify.h"
#include "native/source_window.h"
#include "platform/file_probe.h"
#include "platform/fs.h"
#include "reader/archive_views.h"
#include "reader/archived_file_reader.h"
#include "restore/bktr_base.h"
#include "restore/bktr_tables.h"
#include "restore/compressed_ranges.h"
#include "restore/compression_table.h"
#include "restore/exefs_export.h"
#include "restore/ivfc_verified_reader.h"
#include "restore/ivfc_verify.h"
#include "restore/native_snapshot_files.h"
#include "restore/romfs_walk.h"
#include "restore/snapshot_contents.h"

namespace ordwick {
namespace {

// Turns one snapshot's NCA into readable section bytes and then takes one of two routes.
// extract_native_snapshot charges the budget, resolves the NCA, joins patch and base data in a
// BktrSectionReader and checks the headers. In WriteFiles mode it verifies the hash levels and
// copies the RomFS through a verifying reader; otherwise it writes no RomFS file and records which
// stored bytes make up each one. Both routes end with the ExeFS. Fresh section readers come from
// one lambda, open_section, because a stage that is handed a reader may consume it.
constexpr uint64_t kDigestBytes = 32;

bool is_zero(const Digest& digest) {
    return std::all_of(digest.begin(), digest.end(), [](uint8_t b) { return b == 0; });
}

// The ExeFS export; in `WriteFiles` mode each file it wrote goes into
// `written` when given, under the path of its range.
Result<std::vector<RestorationRange>> exefs_files(
    const std::string& archive_path, const ArchiveIndex& index, const SnapshotRow& snapshot,
    const std::string& output_folder, const ExtractionBudget& budget, const WriterOptions& options,
    ExtractionMode mode, WrittenFiles* written) {
    return export_exefs(archive_path, index, snapshot, output_folder, budget, options, mode,
                        verify_program_exefs, written);
}

// The preserved form of a base that needs its update: its stored NCAs, one
// range each.
Result<std::vector<RestorationRange>> preserve_incomplete_base(
    const File& archive, const ArchiveIndex& index, const SnapshotRow& snapshot,
    const std::string& output_folder, const WriterOptions& options, ExtractionMode mode,
    WrittenFiles* written, const ExtractionNotes& notes) {
    // Files and the note belong to WriteFiles mode alone, but the ranges below are built in both
    // modes.
    if (mode == ExtractionMode::WriteFiles) {
        if (notes)
            notes(kIncompleteBaseNote);
        OW_TRY(export_snapshot_files(archive, index, snapshot.root_directory, output_folder,
                                     options, written));
    }
    std::vector<RestorationRange> ranges;
    for (const FlatNcaFile& file : OW_TRY(collect_flat_nca_set(index, snapshot))) {
        // Each range starts at byte 0 of the stored file and covers its whole logical size, so no
        // relocation lookup is needed.
        const uint64_t size = index.manifest.files.at(file.file_index).logical_size;
        ranges.push_back(plain_range(file.name, file.file_index, 0, size, 0));
    }
    return ranges;
}

// Appends one record per relocation run that the virtual bytes [offset,
// offset + length) cross.
Status append_mapped(std::vector<RestorationRange>& out, const BktrSectionReader& section,
                     uint32_t nca_index, const std::string& path, uint64_t offset, uint64_t length,
                     uint64_t file_offset) {
    while (length > 0) {
        const BktrLocation at = OW_TRY(find_bktr_base(section, nca_index, offset));
        // A piece ends at the request's end or at the run's end, whichever comes first. With
        // offset 100, length 50 and a run ending at 120, the first record holds 20 bytes and the
        // next lookup starts at 120 with 30 left.
        const uint64_t piece = std::min(length, at.run_end - offset);
        // A piece of 0 would leave all three counters unchanged and the loop would never end.
        if (piece == 0)
            return fail(WriterErrorKind::Integrity, "BKTR relocations do not cover the offset");
        out.push_back(plain_range(path, at.file_index, at.physical_offset, piece, file_offset));
        offset += piece;
        file_offset += piece;
        length -= piece;
    }
    return {};
}

// The digest records of one file: the data level's whole blocks inside the
// file, mapped to where the hash level stores their digests.
Status append_derived_hashes(std::vector<RestorationRange>& out, const BktrSectionReader& section,
                             uint32_t nca_index, const std::string& path, const RomfsEntry& entry,
                             const IvfcLevel& hash, const IvfcLevel& data,
                             uint64_t remaining_budget) {
    // A file that starts before the data level has no block number there, and the subtraction
    // below would wrap. It gets no digest records, which is not an error.
    if (entry.offset < data.offset)
        return {};
    const uint64_t bs = uint64_t{1} << data.block_power;
    const uint64_t relative = entry.offset - data.offset;
    // Rounds up to the next block boundary, counted from the data level's start. With data.offset
    // 1000, 16384-byte blocks and a file at 21000, relative is 20000, which rounds to 32768, so
    // the first whole block starts at 33768.
    uint64_t block = (relative + bs - 1) / bs * bs + data.offset;  // first whole block
    const uint64_t file_end = entry.offset + entry.size;
    // Partial blocks at either end of the file are left out, since their digests also cover bytes
    // outside it. The first and third tests stop the loop if an offset wraps. Continuing the
    // example, a size of 40000 ends the file at 61000, so the block at 33768 fits and the one at
    // 50152 does not.
    for (; block >= entry.offset && block + bs <= file_end && block + bs > block; block += bs) {
        // Digests lie in block order, 32 bytes each. The block at 33768 is number 2 of the data
        // level, so its digest is at hash.offset + 64, and its place in the file is 12768.
        const uint64_t digest_at = hash.offset + (block - data.offset) / bs * kDigestBytes;
        const uint64_t block_in_file = block - entry.offset;
        uint64_t done = 0;
        // A digest may itself cross a relocation run, so it is collected in pieces. If a run ends
        // 10 bytes into it, one record holds 10 bytes with hash_skip 0 and the next holds 22 bytes
        // with hash_skip 10.
        while (done < kDigestBytes) {
            const BktrLocation at = OW_TRY(find_bktr_base(section, nca_index, digest_at + done));
            const uint64_t piece = std::min(kDigestBytes - done, at.run_end - (digest_at + done));
            if (piece == 0)
                return fail(WriterErrorKind::Integrity, "BKTR relocations do not cover the offset");
            bool extended = false;
            if (piece == kDigestBytes && !out.empty()) {
                // Neighbouring digests share one record if both the stored digests and the blocks
                // they cover continue without a gap. Split digests are kept out, because the
                // record's length must stay a multiple of 32 to give its block count. A record
                // with file_offset 0, length 96 and 16384-byte blocks accepts only the block at
                // 49152.
                RestorationRange& last = out.back();
                extended = last.file_index == at.file_index && last.hash_block_size == bs &&
                           last.hash_skip == 0 && last.length % kDigestBytes == 0 &&
                           last.path == path && last.start + last.length == at.physical_offset &&
                           last.file_offset + last.length / kDigestBytes * bs == block_in_file;
                if (extended)
                    last.length += kDigestBytes;
            }
            if (!extended) {
                RestorationRange range =
                    plain_range(path, at.file_index, at.physical_offset, piece, block_in_file);
                range.hash_block_size = static_cast<uint32_t>(bs);
                range.hash_skip = static_cast<uint8_t>(done);
                out.push_back(std::move(range));
            }
            done += piece;
        }
        // Memory is estimated from this file's path length times all records in out, those of
        // earlier files included. A 72-byte path gives 400 bytes a record, so a remaining budget
        // of 3 MiB, of which a third counts, allows 2621 records. The test follows each block, so
        // the list is stopped soon after it passes the limit.
        const uint64_t per_record = saturating_add(saturating_mul(path.size(), 2), 256);
        if (remaining_budget / 3 < saturating_mul(per_record, out.size()))
            return fail(WriterErrorKind::ResourceLimit,
                        "derived restoration hashes exceed memory budget");
    }
    return {};
}

Status create_new_directory(const std::string& path) {
    if (auto created = create_directory(path); !created)
        return std::unexpected(io_error(created.error()));
    return {};
}

Status write_romfs_file(SeekableSource& reader, const std::string& target, const RomfsEntry& entry,
                        const WriterOptions& options, WrittenFiles* written) {
    // The entry's offset must be in the coordinates of the reader passed in: section offsets for a
    // plain RomFS, decompressed offsets for a compressed one. Each caller therefore walks and
    // copies with the same reader.
    if (auto seeked = reader.seek(SeekFrom::start(entry.offset)); !seeked)
        return std::unexpected(io_error(seeked.error()));
    // The name handed on for the record is the archive path under romfs/, the same form that the
    // range recording uses, and not the target on disk.
    return copy_archived_file(reader, target, entry.size, std::nullopt, options, written,
                              "romfs/" + entry.path);
}

Status write_romfs(SeekableSource& reader, const std::vector<RomfsEntry>& entries,
                   const std::string& output_folder, bool compressed, const WriterOptions& options,
                   WrittenFiles* written) {
    const std::string folder = join_path(output_folder, "romfs");
    // The folder is made before any entry is looked at, so a RomFS without entries still leaves an
    // empty romfs folder.
    OW_TRY(create_new_directory(folder));
    uint64_t total = 0;
    for (const RomfsEntry& entry : entries)
        total = saturating_add(total, entry.kind == RomfsEntry::Kind::File ? entry.size : 0);
    add_progress_total(*options.progress, total);
    if (!compressed) {
        // Entries are taken in the order of the walk. This relies on a directory coming before its
        // contents, since each step creates one directory and then writes straight into it.
        for (const RomfsEntry& entry : entries) {
            OW_TRY(check_write_cancelled(options));
            const std::string target = join_portable_path(folder, entry.path);
            if (entry.kind == RomfsEntry::Kind::Directory)
                OW_TRY(create_new_directory(target));
            else
                OW_TRY(write_romfs_file(reader, target, entry, options, written));
        }
        return {};
    }
    // Directories first, then files in offset order so that each LZ4 block of
    // the compression reader is decoded once.
    std::vector<const RomfsEntry*> files;
    for (const RomfsEntry& entry : entries) {
        if (entry.kind == RomfsEntry::Kind::Directory) {
            OW_TRY(check_write_cancelled(options));
            OW_TRY(create_new_directory(join_portable_path(folder, entry.path)));
        } else {
            files.push_back(&entry);
        }
    }
    // The sort moves pointers into entries, which stays unchanged for the whole call. Files with
    // equal offsets keep the order of the walk.
    std::stable_sort(files.begin(), files.end(), [](const RomfsEntry* a, const RomfsEntry* b) {
        return a->offset < b->offset;
    });
    for (const RomfsEntry* entry : files) {
        OW_TRY(check_write_cancelled(options));
        OW_TRY(write_romfs_file(reader, join_portable_path(folder, entry->path), *entry, options,
                                written));
    }
    return {};
}

// The RomFS written through a reader that checks every data block of the
// IVFC tree as it is read: the walk, the compression table and the files are
// read through it, and the blocks that none of them touched are verified
// after the files, so that the whole tree is verified when this succeeds.
Status write_verified_romfs(std::unique_ptr<BktrSectionReader> section,
                            const NcaHashData& hash_data, const IvfcLevelPlan& data,
                            const RomfsLevel& level, const NcaCompressionInfo& compression,
                            bool compressed, const std::string& output_folder, uint64_t remaining,
                            const WriterOptions& options, WrittenFiles* written,
                            std::vector<std::unique_ptr<BktrSectionReader>> ahead, size_t depth) {
    auto owned = std::make_unique<IvfcVerifiedReader>(std::move(section), hash_data, data, options);
    // The reference stays valid after owned is moved below, because moving a unique_ptr does not
    // move the object it holds. It is needed at the end to verify the untouched blocks.
    IvfcVerifiedReader& verified = *owned;
    // The extra readers are attached before the first read, so the walk can use them as well as
    // the copy.
    verified.read_ahead(std::move(ahead), depth);
    if (!compressed) {
        const std::vector<RomfsEntry> entries =
            OW_TRY(walk_romfs(verified, verified.size(), level.offset, level.size, remaining));
        OW_TRY(write_romfs(verified, entries, output_folder, false, options, written));
        return verified.verify_rest();
    }
    const uint64_t size = verified.size();
    CompressedView view = OW_TRY(parse_compression_table(
        std::make_unique<BktrSectionReader>(BktrSectionReader::window(std::move(owned), 0, size)),
        level.offset, level.size, compression, options.cancel, remaining));
    // From here offsets count decompressed bytes from 0, which is why the walk below gets 0 and
    // the reader's size instead of the level's offset and size.
    BktrSectionReader romfs_reader =
        BktrSectionReader::window(std::move(view.reader), 0, view.decompressed_size);
    const std::vector<RomfsEntry> entries =
        OW_TRY(walk_romfs(romfs_reader, romfs_reader.size(), 0, romfs_reader.size(), remaining));
    OW_TRY(write_romfs(romfs_reader, entries, output_folder, true, options, written));
    // romfs_reader owns the chain that ends in the verifying reader and is still in scope here. If
    // the copy failed, this point is not reached and the caller works out which error to report.
    return verified.verify_rest();
}

// The most that one reader's buffers of a stored block hold: its stored and
// its logical bytes.
uint64_t largest_block_buffers(const ArchiveIndex& index) {
    uint64_t m = 0;
    // Both sizes are taken from the same block, so the result is the largest sum and not the sum
    // of two separate maxima. An index without blocks gives 0.
    for (const StoredBlockRecord& block : index.blocks)
        m = std::max<uint64_t>(m, uint64_t{block.logical_size} + block.stored_size);
    return m;
}

// How many checked data blocks may wait ahead of the copy: none without
// workers; else as many as a quarter of the remaining budget holds beside the
// second thread's own block, digest page and the block buffers of its patch
// and base readers, at most 64, and none when that is fewer than 2.
// How many data blocks may be on their way ahead of the copy, and on how
// many threads; none when the budget leaves too little.
struct AheadPlan {
    size_t depth = 0;
    size_t threads = 0;
};

AheadPlan read_ahead_plan(const ArchiveIndex& index, const IvfcLevelPlan& data, uint64_t remaining,
                          const WriterOptions& options) {
    constexpr uint64_t kMostAhead = 64;
    // Several threads take runs of about this many bytes each, two runs a
    // thread on their way, so that few stored blocks are decoded by two.
    constexpr uint64_t kRunBytes = 1 * kMiB;
    const uint32_t workers = standalone_worker_count(options);
    if (workers < 2)
        return {};
    const uint64_t bs = uint64_t{1} << data.level.block_power;
    // Each thread ahead holds its own block buffers, block and digest page.
    const uint64_t per_thread =
        saturating_add(saturating_mul(2, largest_block_buffers(index)), bs + 32 * kKiB);
    const uint64_t room = remaining / 4;
    // Tries half the workers first and drops one thread at a time until at least two blocks per
    // thread fit. With 8 workers, 64 MiB remaining, 16 KiB blocks and 2 MiB of block buffers, room
    // is 16 MiB. Four threads need slightly more than that, while three leave 3952 KiB, so the
    // plan is 247 blocks on 3 threads.
    for (size_t threads = std::max<uint32_t>(1, workers / 2); threads > 0; --threads) {
        const uint64_t fixed = saturating_mul(per_thread, threads);
        if (room <= fixed)
            continue;
        // A single thread aims at 64 blocks. Several aim at two runs each and never below 64 in
        // total: 4 threads with 16 KiB blocks want 2 * 4 * 64 = 512.
        const uint64_t wanted =
            threads == 1
                ? kMostAhead
                : std::max(kMostAhead, 2 * threads * std::max<uint64_t>(1, kRunBytes / bs));
        const uint64_t depth = std::min(wanted, (room - fixed) / bs);
        if (depth >= 2 * threads)
            return {static_cast<size_t>(depth), threads};
    }
    return {};
}

}  // namespace

uint64_t extraction_transport_estimate(const ArchiveIndex& index) {
    const uint64_t m = largest_block_buffers(index);
    // For a largest block of 2 MiB this gives 3 * 4 MiB + 256 KiB. The export's choice of hash
    // lanes uses the same estimate, so a change here moves both limits.
    return saturating_add(saturating_mul(3, saturating_add(m, 2 * kMiB)), 256 * kKiB);
}

Result<std::vector<RestorationRange>> extract_native_snapshot(
    const std::string& archive_path, const ArchiveIndex& index, const SnapshotRow& snapshot,
    const std::string& output_folder, const ExtractionBudget& budget, const WriterOptions& options,
    ExtractionMode mode, const RecordedFiles& recorded_files, WrittenFiles* written,
    const ExtractionNotes& notes) {
    const bool write = mode == ExtractionMode::WriteFiles;
    const uint64_t committed = saturating_add(budget.used, extraction_transport_estimate(index));
    // Equality fails too, so remaining is at least 1 and the subtraction below cannot wrap.
    if (committed >= budget.limit)
        return fail(WriterErrorKind::ResourceLimit,
                    "native extraction transport exceeds memory budget");
    uint64_t remaining = budget.limit - committed;

    const SnapshotContents contents =
        OW_TRY(resolve_snapshot_contents(archive_path, index, snapshot, budget, options));
    auto first = open_archive_handle(archive_path, options);
    if (!first)
        return std::unexpected(io_error(first.error()));
    // The snapshot's own NCA is read through the first handle and the base NCA through the second.
    // Both are declared before the readers and so are destroyed after them.
    auto second = open_archive_handle(archive_path, options);
    if (!second)
        return std::unexpected(io_error(second.error()));
    auto nca = std::make_unique<NativeArchiveReader>(
        OW_TRY(open_archived_file_reader(*first, index, contents.file_index, options)));
    const uint64_t nca_size = nca->size();
    const NcaHeader header = OW_TRY(read_native_nca_header(*nca, nca_size));

    // This test has to come before the RomFS is chosen, because sparse storage is refused further
    // down. A base that matches is kept as its stored NCAs instead of failing.
    if (snapshot.snapshot_type == SnapshotType::Base && is_zero(snapshot.build_id)) {
        const bool dspf_partition = std::any_of(
            header.sections.begin(), header.sections.end(),
            [](const NcaSection& s) { return s.fs_type == kFsTypePartitionFs && s.dspf; });
        SourceWindow window(*nca, nca_size);
        auto sparse = detect_sparse_program(header, window, extraction_inventory_limits());
        if (!sparse)
            return fail(WriterErrorKind::Integrity, sparse.error().display());
        if (dspf_partition || sparse->has_value())
            return preserve_incomplete_base(*first, index, snapshot, output_folder, options, mode,
                                            written, notes);
    }

    const std::optional<size_t> romfs = OW_TRY(single_romfs_section(header));
    // Only a Program may lack a RomFS, and its result is then the ExeFS alone. Other content types
    // fail, as nothing would be left to extract.
    if (!romfs) {
        if (header.content_type != NcaContentType::Program)
            return fail(WriterErrorKind::InvalidInput, "native Data NCA has no RomFS section");
        if (write && notes)
            notes("Native Program NCA has no RomFS section; exporting its verified ExeFS only.");
        return exefs_files(archive_path, index, snapshot, output_folder, budget, options, mode,
                           written);
    }
    const NcaSection& section = header.sections[*romfs];
    const NcaHashData& hash_data = header.hash_data[*romfs];
    if (section.dspf || header.sparse_or_metadata_hashed[*romfs])
        return fail(WriterErrorKind::InvalidInput,
                    "sparse or unsupported metadata-hashed RomFS storage; export raw NCAs");
    // The metadata is verified before the relocation table is parsed, so a mismatch fails before
    // any relocation is used.
    if (const auto& descriptor = header.metadata_hash_info[*romfs])
        OW_TRY(
            verify_bktr_metadata(*nca, section, *descriptor, header.patch_info[*romfs], options));
    if (section.hash_type != kHashTypeIvfc)
        return fail(WriterErrorKind::InvalidInput, "only IVFC RomFS is supported; export raw NCAs");

    std::vector<RelocationEntry> relocations;
    // Without relocations the virtual section equals the stored one and the list stays empty, so
    // needs_base is false and the same reader serves both cases.
    uint64_t virtual_size = section.size();
    if (section.bktr) {
        SourceWindow window(*nca, nca_size);
        RelocationTable table =
            OW_TRY(parse_relocation_table(window, section, header.patch_info[*romfs], remaining));
        relocations = std::move(table.entries);
        virtual_size = table.virtual_size;
    }
    const bool needs_base = std::any_of(relocations.begin(), relocations.end(),
                                        [](const RelocationEntry& e) { return !e.from_patch; });
    std::optional<uint32_t> base_index;
    uint64_t base_start = 0;
    std::optional<NativeArchiveReader> base_reader;
    if (needs_base) {
        // Resolving the base calls back into the same content lookup that was used for this
        // snapshot, applied to the row it is given.
        ProgramNcaResolver resolver = [&](const SnapshotRow& row) -> Result<uint32_t> {
            return OW_TRY(resolve_snapshot_contents(archive_path, index, row, budget, options))
                .file_index;
        };
        BktrBaseNca found = OW_TRY(resolve_bktr_base(*second, index, snapshot, relocations,
                                                     virtual_size, options, resolver));
        // Relocations into the base need the start of its section within the base NCA. The reader
        // that the lookup opened is kept for the first call of open_section.
        base_start = found.header.sections[found.section].start;
        base_index = found.file_index;
        base_reader.emplace(std::move(found.reader));
    }
    OW_TRY(check_relocation_bounds(relocations, virtual_size, section.size()));
    // A section reader over fresh NCA readers; the first one takes the readers
    // opened above.
    auto open_section = [&]() -> Result<std::unique_ptr<BktrSectionReader>> {
        // An empty nca means that an earlier call moved the reader into its section, so a new one
        // is opened on the same handle.
        if (!nca)
            nca = std::make_unique<NativeArchiveReader>(
                OW_TRY(open_archived_file_reader(*first, index, contents.file_index, options)));
        std::optional<BktrBase> base;
        if (base_index) {
            if (!base_reader)
                base_reader.emplace(
                    OW_TRY(open_archived_file_reader(*second, index, *base_index, options)));
            base = BktrBase{std::make_unique<NativeArchiveReader>(std::move(*base_reader)),
                            *base_index, base_start};
            // A moved-from optional still counts as filled. Without the reset, the next call would
            // skip opening a reader and pass on the emptied one.
            base_reader.reset();
        }
        return std::make_unique<BktrSectionReader>(std::move(nca), section.start, std::move(base),
                                                   relocations, virtual_size);
    };
    std::unique_ptr<BktrSectionReader> section_reader = OW_TRY(open_section());

    OW_TRY(check_ivfc_workspace(hash_data, remaining));
    const RomfsLevel level = OW_TRY(check_romfs_header(hash_data, section_reader->size()));
    const NcaCompressionInfo& compression = header.compression_info[*romfs];
    const bool compressed = !compression_info_is_empty(compression);
    std::vector<RestorationRange> ranges;

    if (write) {
        // The hash levels are verified first; the data level is verified in
        // the pass that copies it, every byte checked before it is used.
        const IvfcLevelPlan data =
            OW_TRY(verify_ivfc_hash_levels(hash_data, *section_reader, options));
        // With workers, further readers of the section read and check the
        // data blocks ahead of the copy, on half the workers; without them the
        // copy checks them.
        const AheadPlan plan = read_ahead_plan(index, data, remaining, options);
        const size_t depth = plan.depth;
        std::vector<std::unique_ptr<BktrSectionReader>> ahead;
        for (size_t t = 0; t < plan.threads; ++t) {
            // An extra reader that cannot be opened is left out without an error, since reading
            // ahead is optional and the copy can go on with fewer.
            if (auto reader = open_section())
                ahead.push_back(std::move(*reader));
        }
        Status done = write_verified_romfs(std::move(section_reader), hash_data, data, level,
                                           compression, compressed, output_folder, remaining,
                                           options, written, std::move(ahead), depth);
        if (!done && !is_cancelled(options.cancel)) {
            // A damaged block fails the extraction as a verification ahead of
            // the copy would have: with the first damaged block in level order,
            // ahead of any later error.
            std::unique_ptr<BktrSectionReader> fresh = OW_TRY(open_section());
            OW_TRY(verify_ivfc_level_blocks(hash_data, data, *fresh, options));
        }
        if (!done)
            return std::unexpected(std::move(done).error());
    } else if (!compressed) {
        const std::vector<RomfsEntry> entries = OW_TRY(walk_romfs(
            *section_reader, section_reader->size(), level.offset, level.size, remaining));
        const uint32_t levels = ivfc_level_count(hash_data);
        for (const RomfsEntry& entry : entries) {
            // Empty files and directories hold no bytes, so they get no range here.
            if (entry.kind != RomfsEntry::Kind::File || entry.size == 0)
                continue;
            OW_TRY(check_write_cancelled(options));
            const std::string path = "romfs/" + entry.path;
            OW_TRY(append_mapped(ranges, *section_reader, contents.file_index, path, entry.offset,
                                 entry.size, 0));
            // The data level is at index levels - 2 and its digests are at levels - 3, so with 7
            // levels these are 5 and 4. With fewer than 3 levels the unsigned subtraction would
            // wrap.
            if (levels >= 3)
                OW_TRY(append_derived_hashes(ranges, *section_reader, contents.file_index, path,
                                             entry, ivfc_level(hash_data, levels - 3),
                                             ivfc_level(hash_data, levels - 2), remaining));
        }
    } else {
        CompressedView view =
            OW_TRY(parse_compression_table(std::move(section_reader), level.offset, level.size,
                                           compression, options.cancel, remaining));
        BktrSectionReader romfs_reader =
            BktrSectionReader::window(std::move(view.reader), 0, view.decompressed_size);
        const std::vector<RomfsEntry> entries = OW_TRY(
            walk_romfs(romfs_reader, romfs_reader.size(), 0, romfs_reader.size(), remaining));
        // The first section reader now belongs to the decompressing view. Recording also needs the
        // stored, still compressed bytes of the section, so a second reader is opened for them.
        std::unique_ptr<BktrSectionReader> plain = OW_TRY(open_section());
        CompressedRangeContext context;
        for (const RomfsEntry& entry : entries) {
            if (entry.kind == RomfsEntry::Kind::File && entry.size > 0)
                context.files.push_back(entry);
        }
        std::stable_sort(
            context.files.begin(), context.files.end(),
            [](const RomfsEntry& a, const RomfsEntry& b) { return a.offset < b.offset; });
        // The context holds pointers to local objects, so it must not be used after this call. The
        // limit is a third of the remaining budget, the same share that append_derived_hashes
        // allows.
        context.options = &options;
        context.out = &ranges;
        context.nca_index = contents.file_index;
        context.recorded = &recorded_files;
        context.limit = remaining / 3;
        OW_TRY(record_compressed_section(context, *plain, level.offset, view.entries,
                                         view.decompressed_size));
    }

    std::vector<RestorationRange> exefs = OW_TRY(
        exefs_files(archive_path, index, snapshot, output_folder, budget, options, mode, written));
    // The ExeFS ranges follow those of the RomFS. In WriteFiles mode no RomFS range was recorded,
    // so the result holds only what the ExeFS export returned.
    ranges.insert(ranges.end(), std::make_move_iterator(exefs.begin()),
                  std::make_move_iterator(exefs.end()));
    return ranges;
}

}  // namespace ordwick
