// Streaming of one input tree: flattening, the full-path streaming order with
// read-ahead, chunking and hashing of every file, File record reuse, and the
// tree's Manifest directories and identity.
#include "archive/file_streaming.h"
#include "archive/thread_plan.h"
#include "archive/write_charges.h"

#include <algorithm>
#include <deque>
#include <numeric>

#include "archive/input_plan.h"
#include "archive/output_writer.h"
#include "archive/piece_reader.h"
#include "archive/read_ahead.h"
#include "base/checksum.h"

namespace ordwick {

namespace {

constexpr uint64_t kMaxNesting = 256;
constexpr uint32_t kNoFileId = 0xFFFFFFFF;
constexpr uint64_t kMaxLogicalContent = static_cast<uint64_t>(INT64_MAX);

// Runs `body`, turning a failed reservation into ResourceLimit `message`.
template <typename Body>
Status reserving(const char* message, Body&& body) {
    try {
        body();
    } catch (const std::exception&) {
        return fail(WriterErrorKind::ResourceLimit, message);
    }
    return {};
}

struct FlatChild {
    std::string name;
    bool is_file = false;
    uint32_t index = 0;
};

// One file of the flattened tree, numbered in walk order.
struct SourceFile {
    SharedSlotRole shared_slot;
    std::string path;
    std::unique_ptr<ByteSource> reader;
    uint64_t logical_size = 0;
    std::shared_ptr<ReadAheadAction> read_ahead;
    uint32_t chunk_size = 0;
    std::optional<Digest> expected_digest;
};

struct FlatTree {
    std::vector<std::vector<FlatChild>> directories;
    std::vector<SourceFile> files;
    std::vector<IdentityNode> nodes;
};

uint32_t streaming_chunk_size(const FileInput& file, const WriterOptions& options) {
    if (options.adaptive != 0 && file.adaptive_fallback == 1)
        return std::min<uint32_t>(options.chunk_size, 262144);
    return adaptive_chunk_size(file, options);
}

Result<uint32_t> flatten_input_tree(InputTree& entries, const std::string& parent, uint64_t depth,
                                    FlatTree& flat, WriterMemory& memory,
                                    const WriterOptions& options) {
    OW_TRY(check_write_cancelled(options));
    if (depth > kMaxNesting)
        return fail(WriterErrorKind::ResourceLimit, "directory nesting exceeds 256 levels");
    if (flat.directories.size() >= (uint64_t{1} << 32))
        return fail(WriterErrorKind::ResourceLimit, "directory index exceeds u32");
    const uint32_t number = static_cast<uint32_t>(flat.directories.size());
    OW_TRY(reserving("unable to reserve directory table memory",
                     [&] { flat.directories.emplace_back(); }));
    OW_TRY(charge_writer_memory(memory, kDirectoryRecordCharge, "directory record"));
    if (parent.empty() && flat.nodes.empty()) {
        OW_TRY(reserving("unable to reserve directory table memory", [&] {
            flat.nodes.push_back(IdentityNode{"", kIdentityDirectory, std::nullopt});
        }));
        OW_TRY(charge_writer_memory(memory, kRootIdentityCharge, "root identity record"));
    }
    sort_entries_by_name(entries);

    for (InputEntry& entry : entries) {
        OW_TRY(check_write_cancelled(options));
        std::string path = OW_TRY(join_logical_path(parent, entry.name));
        FlatChild child{std::move(entry.name), entry.is_file(), 0};
        if (entry.is_file()) {
            FileInput& file = entry.file();
            if (flat.files.size() >= (uint64_t{1} << 32))
                return fail(WriterErrorKind::ResourceLimit,
                            "snapshot file source index exceeds u32");
            child.index = static_cast<uint32_t>(flat.files.size());
            std::optional<Digest> expected;
            if (file.captured)
                expected = file.captured->sha256;
            uint64_t charge = saturating_add(path.size(), kFileSourceCharge);
            OW_TRY(reserving("unable to reserve source-file table memory", [&] {
                flat.nodes.push_back(IdentityNode{path, kIdentityFile, child.index});
                flat.files.push_back(SourceFile{std::move(file.shared_slot), std::move(path),
                                                std::move(file.reader), file.logical_size,
                                                std::move(file.read_ahead),
                                                streaming_chunk_size(file, options), expected});
            }));
            OW_TRY(charge_writer_memory(memory, charge, "file identity path and source record"));
        } else {
            uint64_t charge = saturating_add(path.size(), kDirectoryPathCharge);
            OW_TRY(reserving("unable to reserve directory table memory", [&] {
                flat.nodes.push_back(IdentityNode{path, kIdentityDirectory, std::nullopt});
            }));
            OW_TRY(charge_writer_memory(memory, charge, "directory identity path"));
            child.index = OW_TRY(
                flatten_input_tree(entry.children(), path, depth + 1, flat, memory, options));
        }
        OW_TRY(reserving("unable to reserve directory table memory",
                         [&] { flat.directories[number].push_back(std::move(child)); }));
        OW_TRY(charge_writer_memory(memory, kDirectoryEntryCharge, "directory entry"));
    }
    return number;
}

Status record_definition(const SourceFile& file, uint32_t id);

// A file whose blocks are stored and whose File record waits for its SHA-256.
struct StoredContent {
    uint32_t file = 0;                   // index into the flattened files
    std::vector<uint32_t> references;    // its block IDs
    std::shared_ptr<FileDigest> digest;  // on its way from the hash lanes
};

class FileWriter {
  public:
    FileWriter(const StreamScope& scope, SamePathIndex& same_path, StreamTarget& target)
        : scope_(scope), same_path_(same_path), t_(target) {}

    // Stores the blocks of the file whose reads `input` yields next.
    Result<StoredContent> store(SourceFile& file, uint32_t index, PieceReader& input);
    // Waits for the stored file's digest, checks it and finds or appends its
    // File record.
    Result<uint32_t> record(SourceFile& file, const StoredContent& content);

  private:
    Status reserve_references(uint64_t blocks);
    Status store_piece(ByteSpan piece, const ChunkHold& hold, std::span<const uint32_t> granules);
    std::optional<uint32_t> find_equal_record(const SamePathKey& key, const Digest& digest,
                                              const SourceFile& file,
                                              const std::vector<uint32_t>& refs) const;
    Result<uint32_t> append_record(SamePathKey key, const Digest& digest, const SourceFile& file,
                                   const std::vector<uint32_t>& refs);

    const StreamScope& scope_;
    SamePathIndex& same_path_;
    StreamTarget& t_;
};

Status FileWriter::reserve_references(uint64_t blocks) {
    return reserving("unable to reserve file block-reference scratch",
                     [&] { t_.buffers.references.reserve(blocks); });
}

Status FileWriter::store_piece(ByteSpan piece, const ChunkHold& hold,
                               std::span<const uint32_t> granules) {
    StoredChunk stored = OW_TRY(t_.chunks.store_chunk(piece, hold, granules));
    if (stored.reused) {
        OW_TRY(add_to(t_.buffers.deduplicated_chunks, 1, "deduplicated block count overflow"));
    }
    t_.buffers.references.push_back(stored.block_id);
    return {};
}

std::optional<uint32_t> FileWriter::find_equal_record(const SamePathKey& key, const Digest& digest,
                                                      const SourceFile& file,
                                                      const std::vector<uint32_t>& refs) const {
    auto found = same_path_.find(key);
    if (found == same_path_.end())
        return std::nullopt;
    const ManifestTables& m = t_.manifest;
    for (uint32_t id : found->second) {
        const FileRecord& record = m.files[id];
        if (record.logical_size != file.logical_size || record.chunk_size != file.chunk_size ||
            record.digest != digest || record.reference_count != refs.size()) {
            continue;
        }
        if (std::equal(refs.begin(), refs.end(),
                       m.block_references.begin() + record.first_reference))
            return id;
    }
    return std::nullopt;
}

Result<uint32_t> FileWriter::append_record(SamePathKey key, const Digest& digest,
                                           const SourceFile& file,
                                           const std::vector<uint32_t>& refs) {
    ManifestTables& m = t_.manifest;
    if (m.files.size() >= kMaxManifestFiles)
        return fail(WriterErrorKind::ResourceLimit, "File record count exceeds TQ 0.1 limit");
    if (m.block_references.size() >= (uint64_t{1} << 32))
        return fail(WriterErrorKind::ResourceLimit, "block reference table exceeds u32");
    if (refs.size() >= (uint64_t{1} << 32))
        return fail(WriterErrorKind::ResourceLimit, "one file block count exceeds u32");
    FileRecord record{digest, file.logical_size, file.chunk_size,
                      static_cast<uint32_t>(m.block_references.size()),
                      static_cast<uint32_t>(refs.size())};
    OW_TRY(reserving("unable to reserve block-reference table", [&] {
        m.block_references.insert(m.block_references.end(), refs.begin(), refs.end());
    }));
    OW_TRY(reserving("unable to reserve file table", [&] { m.files.push_back(record); }));
    uint32_t id = static_cast<uint32_t>(m.files.size() - 1);
    OW_TRY(reserving("unable to reserve file table",
                     [&] { same_path_[std::move(key)].push_back(id); }));
    OW_TRY(charge_writer_memory(t_.memory, kFileRecordCharge, "file record and same-path index"));
    return id;
}

Result<StoredContent> FileWriter::store(SourceFile& file, uint32_t index, PieceReader& input) {
    const WriterOptions& options = t_.options;
    const uint64_t n = file.logical_size;
    uint64_t c = file.chunk_size;

    uint64_t blocks = 0;
    if (n > 0) {
        uint64_t q = (n - 1) / c;
        if (q >= (uint64_t{1} << 62) - 1)
            return fail(WriterErrorKind::ResourceLimit, "file reference estimate overflow");
        blocks = q + 1;
    }
    OW_TRY(charge_writer_memory(t_.memory, blocks * kBlockReferenceCharge,
                                "per-file block reference scratch"));
    t_.buffers.references.clear();
    OW_TRY(reserve_references(blocks));

    // The reads are hashed on the hash lanes while their pieces are stored.
    std::shared_ptr<FileDigest> hashing;
    while (true) {
        OW_TRY(check_write_cancelled(options));
        PieceRead read = OW_TRY(input.next());
        const ByteSpan bytes = read.bytes();
        if (read.first_chunk) {
            const uint64_t k = bytes.size();
            uint64_t o;
            if (read.first_chunk_frame) {
                o = OW_TRY(std::move(*read.first_chunk_frame));
            } else {
                o = OW_TRY(t_.chunks.first_chunk_frame_size(bytes));
                // The test's tools exist now: the reader makes the later tests.
                input.lend_probe();
            }
            if (o < k && (k - o) * 10000 >= k * options.min_gain_bp) {
                c = options.compressed_chunk_size;
                file.chunk_size = static_cast<uint32_t>(c);
                uint64_t new_blocks = (n - 1) / c + 1;
                OW_TRY(charge_writer_memory(t_.memory,
                                            (new_blocks - blocks) * kBlockReferenceCharge,
                                            "per-file block reference scratch"));
                OW_TRY(reserve_references(new_blocks));
            }
        }
        for (uint64_t offset = 0; offset < bytes.size(); offset += c) {
            const size_t size = static_cast<size_t>(std::min<uint64_t>(c, bytes.size() - offset));
            OW_TRY(store_piece(bytes.subspan(offset, size), read.buffer,
                               read.granules_of(static_cast<size_t>(offset), size)));
        }
        if (read.last) {
            hashing = std::move(read.digest);
            break;
        }
    }
    OW_TRY(check_write_cancelled(options));
    return StoredContent{index, std::move(t_.buffers.references), std::move(hashing)};
}

Result<uint32_t> FileWriter::record(SourceFile& file, const StoredContent& content) {
    Duration hashed;
    std::optional<Digest> finished = content.digest ? content.digest->wait(hashed) : std::nullopt;
    t_.statistics.hash_time.add(hashed);
    t_.statistics.input_time.add(hashed);
    // Pieces are skipped only once the write is cancelled.
    if (!finished)
        return fail(WriterErrorKind::Cancelled, "archive write cancelled");
    const Digest digest = *finished;
    if (file.expected_digest && *file.expected_digest != digest) {
        return fail(WriterErrorKind::InvalidInput,
                    "captured profile SHA-256 differs from streamed file");
    }
    SamePathKey key{scope_.application_index, scope_.program_index, file.path};
    if (auto reused = find_equal_record(key, digest, file, content.references))
        return *reused;
    return append_record(std::move(key), digest, file, content.references);
}

// The files of a tree whose blocks are stored while their digests are still
// being computed. Their records are made in streaming order, each as soon as
// its digest is there, so that the writing thread goes on storing the next
// files meanwhile instead of waiting at the end of every file.
//
// Every failure is the one the records made in turn would meet first: a
// record's own failure comes before anything a later file meets, and records
// wait only while the memory estimate has room for everything the next file
// and the waiting records can still charge, so that no charge fails in another
// order than before.
class PendingRecords {
  public:
    PendingRecords(FlatTree& flat, std::vector<uint32_t>& file_ids, FileWriter& writer,
                   const WriterMemory& memory)
        : flat_(flat), file_ids_(file_ids), writer_(writer), memory_(memory) {}

    // Before the file is stored: makes every waiting record unless there is
    // room to let them wait.
    Status before_storing(const SourceFile& file) {
        if (!pending_.empty() && !room_to_wait(file))
            return finish_all();
        return {};
    }
    Status add(StoredContent content) {
        try {
            pending_.push_back(std::move(content));
        } catch (const std::exception&) {
            return fail(WriterErrorKind::ResourceLimit, "unable to reserve file table");
        }
        while (!pending_.empty() &&
               (pending_.size() > kMaxPending || pending_.front().digest == nullptr ||
                pending_.front().digest->ready()))
            OW_TRY(finish_oldest());
        return {};
    }
    // Makes every waiting record.
    Status finish_all() {
        while (!pending_.empty())
            OW_TRY(finish_oldest());
        return {};
    }
    // The error a later step of the tree met, unless a file stored before it
    // fails its record first, as it would have had the records been made in
    // turn. A failure of a record itself is already the first.
    WriterError earlier_failure_or(WriterError later) {
        if (record_failed_)
            return later;
        if (auto finished = finish_all(); !finished)
            return finished.error();
        return later;
    }

  private:
    static constexpr size_t kMaxPending = 64;
    // Beyond the per-block charges below: the writing thread's compressor
    // (made at the first first-chunk test) and slack.
    static constexpr uint64_t kOtherCharges = 64 * kMiB;
    // Per block: reference scratch, block and integrity record, one more
    // granule, a dedup entry and a collision candidate.
    static constexpr uint64_t kBlockCharges = 4 + 40 + 4 + 160 + 32;
    static constexpr uint64_t kRecordCharge = 128;
    static constexpr uint64_t kSmallestChunk = 16384;  // below every chunk size a file can get

    bool room_to_wait(const SourceFile& file) const {
        const uint64_t blocks = file.logical_size / kSmallestChunk + 1;
        const uint64_t granules = file.logical_size / kIntegrityGranule + 1;
        const uint64_t needed =
            saturating_add(saturating_add(kOtherCharges, saturating_mul(blocks, kBlockCharges)),
                           saturating_add(saturating_mul(granules, 4),
                                          saturating_mul(pending_.size() + 1, kRecordCharge)));
        return memory_.current <= memory_.limit && memory_.limit - memory_.current >= needed;
    }

    Status finish_oldest() {
        StoredContent content = std::move(pending_.front());
        pending_.pop_front();
        SourceFile& file = flat_.files[content.file];
        auto made = [&]() -> Status {
            const uint32_t id = OW_TRY(writer_.record(file, content));
            if (file.shared_slot.is_define())
                OW_TRY(record_definition(file, id));
            file_ids_[content.file] = id;
            return {};
        }();
        if (!made) {
            record_failed_ = true;
            pending_.clear();
        }
        return made;
    }

    FlatTree& flat_;
    std::vector<uint32_t>& file_ids_;
    FileWriter& writer_;
    const WriterMemory& memory_;
    std::deque<StoredContent> pending_;
    bool record_failed_ = false;
};

// The reads of every file that is not an alias, in streaming order, with its
// reader taken out of the file.
Result<std::vector<PieceReadJob>> plan_piece_reads(FlatTree& flat,
                                                   const std::vector<uint32_t>& order,
                                                   const WriterOptions& options) {
    std::vector<PieceReadJob> jobs;
    OW_TRY(reserving("unable to reserve source-file table memory",
                     [&] { jobs.reserve(order.size()); }));
    const uint64_t small = options.compressed_chunk_size;
    for (uint32_t f : order) {
        SourceFile& file = flat.files[f];
        if (file.shared_slot.is_alias())
            continue;
        PieceReadJob job;
        job.reader = std::exchange(file.reader, std::make_unique<EmptySource>());
        job.size = file.logical_size;
        job.chunk_size = file.chunk_size;
        job.first_chunk_test = small != 0 && options.compress != 0 && file.chunk_size > small &&
                               file.logical_size > small;
        jobs.push_back(std::move(job));
    }
    return jobs;
}

// The depth that reading uses: `wanted`, made shallower when the memory
// estimate cannot hold its chunk buffers beside what is held for later and
// what storing the tree still charges for the compressor. Its chunk buffers
// are charged and made once any file of the tree has bytes; only when even the
// minimum depth does not fit does the charge fail.
Result<ReadDepth> prepare_chunk_buffers(const std::vector<PieceReadJob>& jobs, ReadDepth wanted,
                                        StreamTarget& t) {
    if (std::none_of(jobs.begin(), jobs.end(), [](const PieceReadJob& j) { return j.size > 0; }))
        return wanted;
    const bool tests = std::any_of(jobs.begin(), jobs.end(),
                                   [](const PieceReadJob& j) { return j.first_chunk_test; });
    StreamBuffers& b = t.buffers;
    const uint64_t ahead =
        saturating_add(b.held_for_later, t.chunks.compressor_charge_ahead(tests));
    const WriterMemory& m = t.memory;
    const uint64_t free = m.current < m.limit ? m.limit - m.current : 0;
    const uint64_t affordable =
        b.charged_chunk_buffers + (free > ahead ? (free - ahead) / t.options.chunk_size : 0);
    const ReadDepth depth =
        wanted.within(static_cast<size_t>(std::min<uint64_t>(affordable, wanted.buffers())));
    for (; b.charged_chunk_buffers < depth.buffers(); ++b.charged_chunk_buffers) {
        OW_TRY(charge_writer_memory(t.memory, t.options.chunk_size,
                                    "reusable logical input chunk buffer"));
    }
    if (!b.chunk_pool)
        b.chunk_pool.emplace(t.options.chunk_size);
    return depth;
}

// The File ID of an aliasing file: the one its slot holds, naming a record of
// the same size.
Result<uint32_t> alias_file_id(const SourceFile& file, const ManifestTables& manifest) {
    const std::optional<uint32_t>& held = file.shared_slot.slot->file_id;
    if (!held)
        return fail(WriterErrorKind::InvalidInput,
                    "aliased file is not written earlier in this archive");
    if (*held >= manifest.files.size() || manifest.files[*held].logical_size != file.logical_size)
        return fail(WriterErrorKind::InvalidInput,
                    "aliased file size differs from its written file");
    return *held;
}

Status record_definition(const SourceFile& file, uint32_t id) {
    std::optional<uint32_t>& held = file.shared_slot.slot->file_id;
    if (!held) {
        held = id;
    } else if (*held != id) {
        return fail(WriterErrorKind::InvalidInput, "one shared file slot names two written files");
    }
    return {};
}

// Appends the tree's directories to the Manifest; the Manifest index of the root.
Result<uint32_t> append_directories(FlatTree& flat, const std::vector<uint32_t>& file_ids,
                                    ManifestTables& manifest) {
    const uint64_t base = manifest.directories.size();
    if (base >= (uint64_t{1} << 32))
        return fail(WriterErrorKind::ResourceLimit, "directory index exceeds u32");
    if (base + flat.directories.size() > kMaxManifestDirectories)
        return fail(WriterErrorKind::ResourceLimit,
                    "Manifest directory count exceeds TQ 0.1 limit");
    std::vector<uint32_t> remap;
    OW_TRY(reserving("unable to reserve directory remap",
                     [&] { remap.reserve(flat.directories.size()); }));
    for (uint64_t i = 0; i < flat.directories.size(); ++i) {
        if (base + i > UINT32_MAX)
            return fail(WriterErrorKind::ResourceLimit, "directory ID overflow");
        remap.push_back(static_cast<uint32_t>(base + i));
    }
    // Room for all of the tree's lists at once, growing geometrically: growing
    // the table by one list at a time would move the whole table for every
    // directory.
    const uint64_t needed = base + flat.directories.size();
    if (needed > manifest.directories.capacity()) {
        OW_TRY(reserving("unable to reserve Manifest entries", [&] {
            uint64_t doubled = 2 * manifest.directories.capacity();
            manifest.directories.reserve(
                std::max(needed, std::min(doubled, kMaxManifestDirectories)));
        }));
    }
    for (std::vector<FlatChild>& children : flat.directories) {
        std::vector<ManifestEntry> list;
        OW_TRY(reserving("unable to reserve Manifest entries",
                         [&] { list.reserve(children.size()); }));
        for (FlatChild& child : children) {
            if (child.is_file) {
                list.push_back(
                    ManifestEntry{std::move(child.name), file_ids[child.index], EntryKind::File});
            } else {
                list.push_back(
                    ManifestEntry{std::move(child.name), remap[child.index], EntryKind::Directory});
            }
        }
        manifest.directories.push_back(std::move(list));
    }
    return remap[0];
}

}  // namespace

uint64_t smallest_read_charge(const WriterOptions& options) {
    return saturating_mul(ReadDepth::minimum().buffers(), options.chunk_size);
}

size_t SamePathKeyHash::operator()(const SamePathKey& key) const {
    size_t h = std::hash<std::string>{}(key.path);
    h ^= (static_cast<size_t>(key.application_index) << 32 | key.program_index) +
         0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h;
}

Result<StreamedTree> stream_input_files(InputTree tree, const StreamScope& scope,
                                        SamePathIndex& same_path, StreamTarget& target) {
    const WriterOptions& options = target.options;
    CapturedScope captured_scope{scope.platform,      scope.application_id,  scope.program_id,
                                 scope.snapshot_type, scope.numeric_version, scope.content_key};
    std::optional<Digest> captured_identity;
    OW_TRY(check_captured_profile(tree, captured_scope, captured_identity));

    FlatTree flat;
    OW_TRY(flatten_input_tree(tree, "", 0, flat, target.memory, options));

    std::vector<uint32_t> file_ids;
    std::vector<uint32_t> order;
    std::vector<uint64_t> sizes;
    std::vector<std::shared_ptr<ReadAheadAction>> actions;
    OW_TRY(reserving("unable to reserve source-file table memory", [&] {
        file_ids.assign(flat.files.size(), kNoFileId);
        order.resize(flat.files.size());
        sizes.reserve(flat.files.size());
        actions.reserve(flat.files.size());
    }));
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return name_less(flat.files[a].path, flat.files[b].path);
    });
    for (uint32_t f : order) {
        sizes.push_back(flat.files[f].logical_size);
        actions.push_back(flat.files[f].read_ahead);
    }
    // Dropping the schedule on any exit stops and joins its threads.
    ReadAheadSchedule read_ahead(std::move(sizes), std::move(actions),
                                 write_thread_plan(options).read_ahead_threads);
    std::vector<PieceReadJob> jobs = OW_TRY(plan_piece_reads(flat, order, options));
    const ReadDepth depth = OW_TRY(prepare_chunk_buffers(
        jobs, ReadDepth::for_chunks(options.chunk_size, target.chunks.compresses_in_background()),
        target));
    ReaderProbe probe;
    if (std::any_of(jobs.begin(), jobs.end(),
                    [](const PieceReadJob& j) { return j.first_chunk_test; }))
        probe = target.chunks.first_chunk_probe_for_reader();
    // Dropping the reader on any exit stops and joins its threads.
    PieceReader input(std::move(jobs), target.buffers.chunk_pool, options, depth, std::move(probe));

    FileWriter writer(scope, same_path, target);
    PendingRecords records(flat, file_ids, writer, target.memory);
    uint64_t total = 0;
    auto stream_file = [&](uint64_t p) -> Status {
        SourceFile& file = flat.files[order[p]];
        OW_TRY(check_write_cancelled(options));
        read_ahead.advance(p);
        OW_TRY(add_to(total, file.logical_size, "snapshot logical content size overflow"));
        if (total > kMaxLogicalContent)
            return fail(WriterErrorKind::ResourceLimit,
                        "snapshot logical content size exceeds INT64_MAX");
        if (file.shared_slot.is_alias()) {
            // The file it names may still wait for its record.
            OW_TRY(records.finish_all());
            const uint32_t id = OW_TRY(alias_file_id(file, target.manifest));
            if (file.shared_slot.is_define())
                OW_TRY(record_definition(file, id));
            file_ids[order[p]] = id;
        } else {
            OW_TRY(records.before_storing(file));
            OW_TRY(records.add(OW_TRY(writer.store(file, order[p], input))));
        }
        read_ahead.consumed(p);
        return {};
    };
    for (uint64_t p = 0; p < order.size(); ++p) {
        if (auto streamed = stream_file(p); !streamed)
            return std::unexpected(records.earlier_failure_or(std::move(streamed.error())));
    }
    OW_TRY(records.finish_all());
    read_ahead.stop();
    input.finish(target.statistics);

    uint32_t root = OW_TRY(append_directories(flat, file_ids, target.manifest));
    SnapshotIdentityScope identity_scope{scope.platform,        scope.application_id,
                                         scope.program_id,      scope.snapshot_type,
                                         scope.numeric_version, scope.content_key};
    Digest identity = OW_TRY(
        compute_snapshot_identity(identity_scope, flat.nodes, file_ids, target.manifest.files));
    if (captured_identity && *captured_identity != identity) {
        return fail(WriterErrorKind::InvalidInput,
                    "captured profile canonical snapshot identity mismatch");
    }
    return StreamedTree{total, root, identity};
}

}  // namespace ordwick
