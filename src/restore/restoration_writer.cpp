// The restoration recipe writer: folder inventory, block sources, parameter
// search for stored frames, and the operation stream of the whole archive.
#include "restore/restoration_writer.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <map>
#include <memory>

#include "archive/compression_pool.h"
#include "base/checksum.h"
#include "base/indexed_jobs.h"
#include "base/temp_file.h"
#include "import/import_limits.h"
#include "platform/file_probe.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/rename_noreplace.h"
#include "reader/archive_source.h"
#include "reader/archive_views.h"
#include "reader/content_verification.h"
#include "reader/stored_block.h"

namespace ordwick {
namespace {

constexpr uint64_t kEncoderWorkspace = 134'217'728;
constexpr uint64_t kWorkerThreshold = 67'108'864;
constexpr uint64_t kMinBlockPlan = 129;
constexpr uint8_t kSearchLevels[] = {3, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
constexpr uint8_t kSearchWindowLogs[] = {20, 16, 17, 18, 19};

Status zstd_status(size_t code) {
    if (ZSTD_isError(code))
        return fail(WriterErrorKind::Io, ZSTD_getErrorName(code));
    return {};
}

// The recipe's streaming encoder over its temporary file.
class RecipeEncoder final : public RecipeStreamEncoder {
  public:
    static Result<std::unique_ptr<RecipeEncoder>> open(File& file, uint32_t workers) {
        auto encoder = std::unique_ptr<RecipeEncoder>(new RecipeEncoder(file));
        if (!encoder->context_)
            return fail(WriterErrorKind::Io, "unable to create Zstandard compression context");
        ZSTD_CCtx* c = encoder->context_.get();
        OW_TRY(zstd_status(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, kRecipeLevel)));
        OW_TRY(zstd_status(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, kRecipeWindowLog)));
        OW_TRY(zstd_status(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1)));
        if (workers > 0) {
            OW_TRY(zstd_status(ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, int(workers))));
            OW_TRY(zstd_status(ZSTD_CCtx_setParameter(c, ZSTD_c_jobSize, int(kRecipeJobSize))));
        }
        return encoder;
    }

    IoResult<size_t> write(ByteSpan bytes) override {
        ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
        while (in.pos < in.size) {
            ZSTD_outBuffer out{output_.data(), output_.size(), 0};
            const size_t code = ZSTD_compressStream2(context_.get(), &out, &in, ZSTD_e_continue);
            if (ZSTD_isError(code))
                return std::unexpected(IoError::other(ZSTD_getErrorName(code)));
            OW_TRY(file_->write_all(std::span(output_).first(out.pos)));
        }
        return in.pos;
    }
    IoResult<void> finish() {
        ZSTD_inBuffer in{nullptr, 0, 0};
        for (;;) {
            ZSTD_outBuffer out{output_.data(), output_.size(), 0};
            const size_t left = ZSTD_compressStream2(context_.get(), &out, &in, ZSTD_e_end);
            if (ZSTD_isError(left))
                return std::unexpected(IoError::other(ZSTD_getErrorName(left)));
            OW_TRY(file_->write_all(std::span(output_).first(out.pos)));
            if (left == 0)
                return {};
        }
    }

  private:
    explicit RecipeEncoder(File& file)
        : file_(&file),
          context_(ZSTD_createCCtx(), ZSTD_freeCCtx),
          output_(ZSTD_CStreamOutSize()) {}
    File* file_;
    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context_;
    Bytes output_;
};

Status io(const IoResult<void>& result) {
    if (!result)
        return std::unexpected(io_error(result.error()));
    return {};
}

struct BlockSource {
    uint32_t file_index = 0;
    uint64_t chunk_offset = 0;
};

std::map<uint32_t, BlockSource> block_sources(const ArchiveIndex& index,
                                              const RestorationRanges& ranges) {
    std::map<uint32_t, BlockSource> sources;
    const DecodedManifest& manifest = index.manifest;
    for (const auto& [file_index, list] : ranges) {
        if (file_index >= manifest.files.size())
            continue;
        const FileRow& file = manifest.files[file_index];
        for (uint32_t i = 0; i < file.reference_count; ++i) {
            const uint32_t block = manifest.block_references.at(file.first_reference + i);
            const uint64_t chunk = uint64_t{i} * file.chunk_size;
            const size_t j = find_range_end(list, chunk);
            if (j < list.size() && list[j].start < chunk + index.blocks.at(block).logical_size)
                sources.try_emplace(block, BlockSource{file_index, chunk});
        }
    }
    // Blocks of source-resource files are always literals, so that an edited
    // folder's restoration can recover them from the recipe.
    for (const ApplicationRow& application : index.applications) {
        for (const SourceResourceRoot& resource : application.source_resources) {
            for (const EntryRow& entry : manifest.directories.at(resource.directory)) {
                if (entry.kind != EntryKind::File)
                    continue;
                const FileRow& file = manifest.files.at(entry.target);
                for (uint32_t i = 0; i < file.reference_count; ++i)
                    sources.erase(manifest.block_references.at(file.first_reference + i));
            }
        }
    }
    return sources;
}

uint64_t plan_file_bytes(const std::vector<RangePiece>& plan) {
    uint64_t n = 0;
    for (const RangePiece& piece : plan)
        n += piece.kind == RangePiece::Kind::Literal ? 0 : piece.length;
    return n;
}

// The position of a path among the inventory's nodes (sorted by path).
std::optional<uint32_t> node_index(const std::vector<RestorationNode>& nodes,
                                   const std::string& path) {
    auto it =
        std::lower_bound(nodes.begin(), nodes.end(), path,
                         [](const RestorationNode& n, const std::string& p) { return n.path < p; });
    if (it == nodes.end() || it->path != path || it->kind != RestorationNodeKind::File)
        return std::nullopt;
    return static_cast<uint32_t>(it - nodes.begin());
}

// `logical` holds the block's bytes where the plan has literal pieces (it
// may be empty otherwise).
Status write_block_op(HashingRecipeWriter& writer, const std::vector<RestorationNode>& nodes,
                      const std::vector<RangePiece>& plan, ByteSpan logical, uint64_t logical_size,
                      uint8_t level, uint8_t window_log, uint64_t stored_size) {
    OW_TRY(write_recipe_u8(writer, static_cast<uint8_t>(RestorationOp::Block)));
    OW_TRY(write_recipe_u8(writer, level));
    OW_TRY(write_recipe_u8(writer, window_log));
    OW_TRY(write_recipe_u64(writer, logical_size));
    OW_TRY(write_recipe_u64(writer, stored_size));
    OW_TRY(write_recipe_u64(writer, plan.size()));
    uint64_t at = 0;
    for (const RangePiece& piece : plan) {
        OW_TRY(write_recipe_u8(writer, static_cast<uint8_t>(piece.kind)));
        OW_TRY(write_recipe_u64(writer, piece.length));
        if (piece.kind == RangePiece::Kind::Literal) {
            OW_TRY(write_recipe_raw(writer, logical.subspan(at, piece.length)));
            at += piece.length;
            continue;
        }
        const std::optional<uint32_t> node = node_index(nodes, piece.path);
        if (!node) {
            if (piece.kind == RangePiece::Kind::DerivedLz4)
                return fail(WriterErrorKind::InvalidInput, "LZ4 source file is absent");
            return fail(WriterErrorKind::InvalidInput,
                        "restoration source file missing from extraction: " + piece.path);
        }
        OW_TRY(write_recipe_u32(writer, *node));
        OW_TRY(write_recipe_u64(writer, piece.offset));
        if (piece.kind == RangePiece::Kind::DerivedHash) {
            OW_TRY(write_recipe_u32(writer, piece.hash_block_size));
            OW_TRY(write_recipe_u8(writer, piece.skip));
        } else if (piece.kind == RangePiece::Kind::DerivedLz4) {
            OW_TRY(write_recipe_u32(writer, piece.source_length));
            OW_TRY(write_recipe_u32(writer, piece.encoded_length));
            OW_TRY(write_recipe_u32(writer, piece.encoded_offset));
            OW_TRY(write_recipe_u8(writer, piece.hash_log));
        }
        at += piece.length;
    }
    return {};
}

Status write_literal_op(HashingRecipeWriter& writer, const File& archive, uint64_t offset,
                        uint64_t count, const WriterOptions& options) {
    OW_TRY(write_recipe_u8(writer, static_cast<uint8_t>(RestorationOp::Literal)));
    OW_TRY(write_recipe_u64(writer, count));
    OW_TRY(copy_source_range(archive, offset, writer, count, options));
    add_progress_done(*options.progress, count);
    return {};
}

bool same_inventory(const std::vector<RestorationNode>& a, const std::vector<RestorationNode>& b) {
    return a == b;
}

// One block of the recipe as a worker prepares it: decoded and checked, its
// range plan, and the trial of the parameter pair that the search tries first
// (the most recently successful one), so that the calling thread only has to
// search itself when that trial does not settle the block.
// A block proven ahead (`early`) is not decoded again unless its bytes are
// needed: its stored bytes are read as they are for a literal, and only a
// plan with literal pieces, or parameters that its trial did not settle, need
// its logical bytes. `held` tells which of them the proof holds.
struct BlockProof {
    enum class Held : uint8_t { None, Stored, Decoded };
    Bytes frame;
    Bytes logical;
    Held held = Held::None;
    Status decoded;
    bool intact = false;
    std::vector<RangePiece> plan;
    bool wants_parameters = false;
    bool tried = false;  // the trial of `front` ran without an error
    bool tried_matches = false;
};

bool has_literal_piece(const std::vector<RangePiece>& plan) {
    return std::any_of(plan.begin(), plan.end(), [](const RangePiece& piece) {
        return piece.kind == RangePiece::Kind::Literal;
    });
}

// Decodes the block into the proof and checks its granules.
void decode_into(BlockProof& proof, const FileArchiveSource& source, const StoredBlockRecord& block,
                 const WriterOptions& options) {
    thread_local ZstdDecoder decoder;
    proof.intact = false;
    proof.held = BlockProof::Held::None;
    auto decoded = decode_stored_block(source, block, proof.frame, proof.logical, decoder, options);
    if (!decoded) {
        proof.decoded = std::unexpected(std::move(decoded).error());
        return;
    }
    proof.decoded = {};
    proof.intact = matches_crc32c_granules(block, proof.logical);
    proof.held = BlockProof::Held::Decoded;
}

void prove_block(BlockProof& proof, const FileArchiveSource& source, const StoredBlockRecord& block,
                 const RestorationRanges& ranges, const std::map<uint32_t, BlockSource>& sources,
                 uint32_t id, const std::optional<std::pair<uint8_t, uint8_t>>& front,
                 const AheadProof* early, const WriterOptions& options) {
    proof.plan.clear();
    proof.wants_parameters = false;
    proof.tried = false;
    proof.tried_matches = false;
    proof.intact = false;
    proof.held = BlockProof::Held::None;
    if (early && early->block == block) {
        proof.decoded = {};
        proof.intact = true;
        if (early->tried && front == kFirstZstdParameters) {
            proof.tried = true;
            proof.tried_matches = early->matches;
        }
    } else {
        early = nullptr;
        decode_into(proof, source, block, options);
        if (!proof.intact)
            return;
    }
    auto it = sources.find(id);
    if (it != sources.end()) {
        proof.plan = decode_restoration_ranges(ranges.at(it->second.file_index),
                                               it->second.chunk_offset, block.logical_size);
        proof.wants_parameters =
            plan_file_bytes(proof.plan) >= kMinBlockPlan && block.stored_size >= kMinBlockPlan;
    }
    const bool raw = block.codec == BlockCodec::Raw;
    if (early) {
        const bool settled = raw || (proof.tried && proof.tried_matches);
        if (proof.wants_parameters && (has_literal_piece(proof.plan) || !settled)) {
            decode_into(proof, source, block, options);
            if (!proof.intact)
                return;
        } else if (!proof.wants_parameters) {
            // A literal of the stored bytes: read as they are.
            Bytes& stored = raw ? proof.logical : proof.frame;
            stored.resize(block.stored_size);
            auto read = source.read_exact_at(block.payload.offset, MutableByteSpan(stored));
            if (!read) {
                proof.decoded = std::unexpected(std::move(read).error());
                return;
            }
            proof.held = BlockProof::Held::Stored;
            return;
        } else {
            return;
        }
    }
    if (!proof.wants_parameters || raw || !front || proof.tried)
        return;
    ZstdCandidates unused;
    auto matches =
        try_zstd_parameters(unused, proof.logical, ByteSpan(proof.frame).first(block.stored_size),
                            front->first, front->second, options);
    if (matches) {
        proof.tried = true;
        proof.tried_matches = *matches;
    }
}

// Two passes run side by side when the run has workers.
uint32_t beside_workers(const WriterOptions& options) {
    return standalone_worker_count(options) >= 2 ? 2 : 1;
}

// The written file at `path`, when it has the size the folder lists.
const WrittenFile* known_file(const std::map<std::string, WrittenFile>* known,
                              const std::string& path, uint64_t size) {
    if (!known)
        return nullptr;
    auto it = known->find(path);
    return it != known->end() && it->second.size == size ? &it->second : nullptr;
}

}  // namespace

ArchiveDigestAhead::ArchiveDigestAhead(const std::string& archive_path,
                                       const WriterOptions& options)
    : options_(options) {
    options_.cancel = new_cancel_token();
    options_.progress = new_progress_counters();
    auto started = Thread::start("tq-archive-hash", 0, [this, archive_path] {
        auto file = open_archive_handle(archive_path, options_);
        if (!file)
            return;
        auto stamp = file_stamp(*file);
        if (auto digest = sha256_of_file(*file, options_))
            digest_ = ArchiveDigest{*digest, stamp ? std::optional(*stamp) : std::nullopt};
    });
    if (started)
        thread_ = std::move(*started);
}

ArchiveDigestAhead::~ArchiveDigestAhead() {
    set_cancelled(options_.cancel);
    if (thread_.joinable())
        thread_.join();
}

std::optional<ArchiveDigest> ArchiveDigestAhead::take() {
    if (thread_.joinable())
        thread_.join();
    return digest_;
}

Result<Digest> sha256_of_file(const File& file, const WriterOptions& options) {
    Sha256 hash;
    Bytes buffer(kRecipeCopyPiece);
    uint64_t offset = 0;
    for (;;) {
        OW_TRY(check_write_cancelled(options));
        auto n = file.read_at(buffer, offset);
        if (!n)
            return std::unexpected(io_error(n.error()));
        if (*n == 0)
            return hash.finish();
        hash.update(ByteSpan(buffer).first(*n));
        offset += *n;
    }
}

bool StampTrust::unchanged(const FileStamp& then, const FileStamp& now) const {
    if (!changes_show || then != now || now.identity.device != device)
        return false;
    return std::pair(now.changed_seconds, now.changed_nanos) <
           std::pair(start_seconds, start_nanos);
}

bool StampTrust::unchanged(const WrittenFile& written, const FileStamp& now) const {
    return written.stamp && now.size == written.size && unchanged(*written.stamp, now);
}

Result<StampTrust> probe_stamp_trust(const File& probe) {
    StampTrust trust;
    trust.changes_show = true;
    std::optional<FileStamp> before;
    for (int i = 0; i < 4; ++i) {
        if (auto set = set_times_to_now(probe); !set)
            return std::unexpected(io_error(set.error()));
        auto stamp = file_stamp(probe);
        if (!stamp)
            return std::unexpected(io_error(stamp.error()));
        if (!before) {
            trust.device = stamp->identity.device;
            trust.start_seconds = stamp->changed_seconds;
            trust.start_nanos = stamp->changed_nanos;
        } else if (std::pair(stamp->changed_seconds, stamp->changed_nanos) <=
                   std::pair(before->changed_seconds, before->changed_nanos)) {
            trust.changes_show = false;
        }
        before = *stamp;
    }
    return trust;
}

Result<std::vector<RestorationNode>> build_file_inventory(
    const PinnedRoot& root, const WriterOptions& options,
    const std::map<std::string, WrittenFile>* known, const StampTrust* trust) {
    ImportLimits limits = default_import_limits();
    limits.max_path_bytes = 4096;
    limits.max_path_depth = 64;
    // The folders that the walk opened are closed when it ends, so that a
    // second walk of the folder (the check after the recipe is written) or
    // the rest of the run finds the open-file limit as the walk found it.
    struct ForgetDirectories {
        const PinnedRoot& root;
        ~ForgetDirectories() { root.forget_directories(); }
    } forget{root};
    std::vector<RestorationNode> nodes;
    std::vector<size_t> files;  // the nodes whose digest the hashing below fills
    std::vector<std::string> stack = {""};
    uint64_t budget = 0;
    while (!stack.empty()) {
        const std::string directory = std::move(stack.back());
        stack.pop_back();
        OW_TRY(check_write_cancelled(options));
        for (const SourceEntry& entry :
             OW_TRY(scan_source_tree(root, directory, options.max_entries))) {
            if (directory.empty() && entry.name == kRestorationRecipeName)
                continue;
            std::string path = directory.empty() ? entry.name : directory + "/" + entry.name;
            OW_TRY(validate_portable_path(path, limits));
            budget = saturating_add(budget, saturating_add(saturating_mul(path.size(), 4), 256));
            if (nodes.size() >= options.max_entries || budget > options.memory_limit / 4)
                return fail(WriterErrorKind::ResourceLimit,
                            "restoration file inventory exceeds memory budget");
            RestorationNode node;
            node.path = path;
            if (entry.is_dir) {
                node.kind = RestorationNodeKind::Directory;
                stack.push_back(std::move(path));
            } else {
                // Opened here, in walk order, so that a file that cannot be
                // opened fails the walk where it stands; hashed below.
                (void)OW_TRY(open_pinned_relative(root, node.path));
                node.kind = RestorationNodeKind::File;
                node.size = entry.size;
                const WrittenFile* same = known_file(known, node.path, node.size);
                if (same && !trust)
                    node.digest = same->digest;
                else
                    files.push_back(nodes.size());
            }
            nodes.push_back(std::move(node));
        }
    }
    // The files are hashed on the workers, each file by one of them.
    OW_TRY(run_indexed_jobs(files.size(), standalone_worker_count(options), "tq-file-hash",
                            [&](size_t i) -> Status {
                                RestorationNode& node = nodes[files[i]];
                                const File file = OW_TRY(open_pinned_relative(root, node.path));
                                if (const WrittenFile* same =
                                        trust ? known_file(known, node.path, node.size) : nullptr) {
                                    auto now = file_stamp(file);
                                    if (now && trust->unchanged(*same, *now)) {
                                        node.digest = same->digest;
                                        return {};
                                    }
                                }
                                node.digest = OW_TRY(sha256_of_file(file, options));
                                return {};
                            }));
    std::stable_sort(
        nodes.begin(), nodes.end(),
        [](const RestorationNode& a, const RestorationNode& b) { return a.path < b.path; });
    return nodes;
}

Result<bool> try_zstd_parameters(ZstdCandidates&, ByteSpan logical, ByteSpan frame, uint8_t level,
                                 uint8_t window_log, const WriterOptions& options) {
    OW_TRY(check_write_cancelled(options));
    const Bytes made = OW_TRY(compress_restoration_block(logical, level, window_log));
    return std::equal(made.begin(), made.end(), frame.begin(), frame.end());
}

Result<std::optional<std::pair<uint8_t, uint8_t>>> find_zstd_parameters(
    ZstdCandidates& candidates, ByteSpan logical, ByteSpan frame, const WriterOptions& options) {
    using Pair = std::pair<uint8_t, uint8_t>;
    for (size_t i = 0; i < candidates.recent.size(); ++i) {
        const Pair pair = candidates.recent[i];
        if (OW_TRY(try_zstd_parameters(candidates, logical, frame, pair.first, pair.second,
                                       options))) {
            candidates.recent.erase(candidates.recent.begin() + static_cast<ptrdiff_t>(i));
            candidates.recent.insert(candidates.recent.begin(), pair);
            return pair;
        }
    }
    if (candidates.full_searches == 0)
        return std::nullopt;
    --candidates.full_searches;
    for (uint8_t level : kSearchLevels) {
        for (uint8_t window_log : kSearchWindowLogs) {
            const Pair pair{level, window_log};
            if (std::find(candidates.recent.begin(), candidates.recent.end(), pair) !=
                candidates.recent.end())
                continue;
            if (OW_TRY(
                    try_zstd_parameters(candidates, logical, frame, level, window_log, options))) {
                candidates.recent.insert(candidates.recent.begin(), pair);
                if (candidates.recent.size() > 4)
                    candidates.recent.resize(4);
                return pair;
            }
        }
    }
    return std::nullopt;
}

uint32_t recipe_encoder_workers(const WriterOptions& options, uint64_t memory_estimate,
                                uint64_t archive_size) {
    if (archive_size < kWorkerThreshold || options.workers == 1)
        return 0;
    uint64_t wanted = options.workers;
    if (wanted == 0) {
        const unsigned processors = available_processors();
        wanted = processors == 0 ? 1 : std::min<uint64_t>(processors, 4);
    }
    const uint64_t reserved = saturating_add(memory_estimate, kEncoderWorkspace);
    const uint64_t cap =
        options.memory_limit > reserved
            ? std::min<uint64_t>((options.memory_limit - reserved) / kEncoderWorkspace, 8)
            : 0;
    const uint64_t workers = std::min(wanted, cap);
    return workers < 2 ? 0 : static_cast<uint32_t>(workers);
}

Status move_into_place(const std::string& temporary, const std::string& final_path) {
    {
        auto file = File::open(temporary, OpenMode::ReadOnly);
        if (!file)
            return std::unexpected(io_error(file.error()));
        OW_TRY(io(file->sync()));
    }
    OW_TRY(io(rename_no_replace(temporary, final_path)));
    return io(sync_parent_directory(final_path));
}

Result<RestoreSummary> create_restoration_recipe(
    const std::string& archive_path, const std::string& folder,
    const std::vector<ExtractedSnapshot>& snapshots, const std::string& manifest,
    const WriterOptions& options, const WrittenFiles& extracted,
    std::optional<ArchiveDigest> archive_digest, BlockProofsAhead* ahead) {
    OW_TRY(validate_writer_options(options));
    const std::string final_path = join_path(folder, std::string(kRestorationRecipeName));
    if (path_exists(final_path))
        return fail(WriterErrorKind::InvalidInput, "restoration recipe already exists");
    // The files the extraction wrote keep the digests of the bytes it wrote;
    // the inventory at the end reads again every file whose stamp does not
    // tell that it is unchanged since it was written, so that a file changed
    // since is found.
    const PinnedRoot root = with_declared_files(OW_TRY(pin_source_root(folder)), extracted.paths());
    const std::vector<RestorationNode> nodes =
        OW_TRY(build_file_inventory(root, options, &extracted.files()));

    auto opened = open_archive_handle(archive_path, options);
    if (!opened)
        return std::unexpected(io_error(opened.error()));
    const File archive = std::move(*opened);
    Digest original_digest{};
    std::optional<FileArchiveSource> opened_source;
    WriterMemory memory = WriterMemory::for_options(options);
    std::optional<ArchiveIndex> opened_index;
    RestorationRanges ranges;
    // The archive's digest is worked out on a second thread while the archive
    // is opened and its ranges are collected; a failure is the one that the
    // digest first, then the rest, would meet.
    OW_TRY(
        run_indexed_jobs(2, beside_workers(options), "tq-recipe-open", [&](size_t job) -> Status {
            if (job == 0) {
                if (!archive_digest) {
                    auto stamp = file_stamp(archive);
                    archive_digest = ArchiveDigest{OW_TRY(sha256_of_file(archive, options)),
                                                   stamp ? std::optional(*stamp) : std::nullopt};
                }
                original_digest = archive_digest->digest;
                return {};
            }
            const FileArchiveSource& source =
                opened_source.emplace(OW_TRY(FileArchiveSource::open(archive)));
            const ArchiveIndex& index =
                opened_index.emplace(OW_TRY(open_archive(source, kSourceArchive, options, memory)));
            // The recipe rebuilds the generation that the command extracted:
            // one committed since is a different archive.
            if (const SharedArchiveView kept = kept_archive_view(archive_path, options);
                kept && kept->index.generation != index.generation)
                return fail(WriterErrorKind::InvalidInput,
                            "the archive was edited during the extraction");
            if (saturating_add(options.memory_limit / 3, memory.current) > options.memory_limit)
                return fail(WriterErrorKind::ResourceLimit,
                            "restoration parser exceeds memory budget");
            // A restoration checks the whole archive it rebuilds. The block walk
            // below proves every block; the Media payloads are proven here, so that
            // a recipe is only written for an archive that its restoration can
            // accept.
            for (const MediaRecord& media : index.media) {
                OW_TRY(check_write_cancelled(options));
                OW_TRY(verify_media_payload(source, media, options));
            }
            ranges = OW_TRY(collect_restoration_ranges(
                archive_path, index, snapshots, {memory.current, options.memory_limit}, options));
            return {};
        }));
    const FileArchiveSource& source = *opened_source;
    const ArchiveIndex& index = *opened_index;
    // The recipe rebuilds the whole file, which may run past the committed
    // archive_size (bytes that an interrupted edit appended): its original
    // digest covers every byte, so its length has to as well.
    const uint64_t file_length = source.length();
    const std::map<uint32_t, BlockSource> sources = block_sources(index, ranges);

    uint64_t estimate = memory.current;
    bool lz4 = false;
    for (const RestorationNode& node : nodes)
        estimate =
            saturating_add(estimate, saturating_add(saturating_mul(node.path.size(), 4), 256));
    for (const auto& [file, list] : ranges) {
        for (const RestorationRange& range : list) {
            estimate = saturating_add(estimate, restoration_range_measure(range));
            lz4 = lz4 || range.lz4_piece != nullptr || range.lz4_literals != nullptr;
        }
    }
    if (saturating_add(estimate, kEncoderWorkspace) > options.memory_limit)
        return fail(WriterErrorKind::ResourceLimit,
                    "Zstd level 13 restoration workspace exceeds memory budget");

    // Beside the folder, never inside it: the parent of its pinned absolute
    // path, so that a folder named "out/" or "out//" is not its own parent.
    const std::string beside = parent_path(root.root_path());
    remove_dead_temporaries(beside);
    TempFile temp = OW_TRY(create_unique_temp_file(beside, ".tqrestore"));
    const uint32_t workers = recipe_encoder_workers(options, estimate, file_length);
    std::unique_ptr<RecipeEncoder> encoder = OW_TRY(RecipeEncoder::open(temp.file(), workers));
    HashingRecipeWriter writer(*encoder);

    const std::string_view magic = lz4 ? kRestorationMagicLz4 : kRestorationMagicLegacy;
    OW_TRY(write_recipe_raw(writer, ByteSpan(reinterpret_cast<const uint8_t*>(magic.data()), 8)));
    OW_TRY(write_recipe_u64(writer, file_length));
    OW_TRY(write_recipe_raw(writer, original_digest));
    OW_TRY(write_recipe_bytes(
        writer, ByteSpan(reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size())));
    OW_TRY(write_recipe_u64(writer, nodes.size()));
    OW_TRY(write_recipe_raw(writer, inventory_digest(nodes)));
    RestoreSummary summary;
    summary.bytes = file_length;
    for (const RestorationNode& node : nodes) {
        OW_TRY(write_recipe_bytes(
            writer,
            ByteSpan(reinterpret_cast<const uint8_t*>(node.path.data()), node.path.size())));
        OW_TRY(write_recipe_u8(writer, static_cast<uint8_t>(node.kind)));
        OW_TRY(write_recipe_u64(writer, node.size));
        summary.files += node.kind == RestorationNodeKind::File;
    }

    std::vector<uint32_t> order(index.blocks.size());
    for (uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return index.blocks[a].payload.offset < index.blocks[b].payload.offset;
    });
    ZstdCandidates candidates = initial_zstd_candidates();
    // The proofs made beside the extraction, for the blocks that the index
    // still records as they were proven.
    const std::vector<std::optional<AheadProof>> proven_ahead =
        ahead ? ahead->take() : std::vector<std::optional<AheadProof>>{};
    add_progress_total(*options.progress, file_length);
    // The blocks are decoded, checked and tried on the workers a window at a
    // time; one thread writes the window proven before in order meanwhile,
    // searching parameters itself only where the trial ahead did not settle
    // them, so the recipe is what a block-by-block pass makes. Each place
    // holds a block's stored frame and its logical bytes; the places take
    // what the budget leaves beside the estimate and the encoder's
    // workspaces. Two windows are held where at least two places fit; with
    // one place the windows are proven and written in turn (a block-by-block
    // pass).
    const uint32_t proof_workers = standalone_worker_count(options);
    uint64_t block_buffers = 0;
    for (const StoredBlockRecord& block : index.blocks)
        block_buffers = std::max(block_buffers, saturating_add(uint64_t{block.stored_size},
                                                               uint64_t{block.logical_size}));
    const uint64_t held =
        saturating_add(estimate, saturating_mul(kEncoderWorkspace, uint64_t{workers} + 1));
    const size_t places = affordable_jobs(
        2 * std::max<size_t>(2, 2 * size_t{proof_workers}),
        options.memory_limit > held ? options.memory_limit - held : 0, block_buffers);
    const bool overlap = places >= 2;
    const size_t window = overlap ? places / 2 : 1;
    const size_t per_set = std::min(window, order.size());
    std::vector<BlockProof> proofs((overlap ? 2 : 1) * per_set);
    // A window of blocks: its first place in `order`, its length, its set of
    // places and the parameters its trials tried.
    struct Window {
        size_t start = 0;
        size_t count = 0;
        size_t set = 0;
        std::optional<std::pair<uint8_t, uint8_t>> front;
    };
    uint64_t position = 0;
    auto write_window = [&](const Window& done) -> Status {
        const size_t start = done.start;
        const size_t count = done.count;
        const std::optional<std::pair<uint8_t, uint8_t>>& front = done.front;
        for (size_t j = 0; j < count; ++j) {
            const uint32_t id = order[start + j];
            BlockProof& proof = proofs[done.set + j];
            OW_TRY(check_write_cancelled(options));
            const StoredBlockRecord& block = index.blocks[id];
            if (block.payload.offset < position)
                return fail(WriterErrorKind::Integrity, "overlapping restoration source blocks");
            if (block.payload.offset > position)
                OW_TRY(write_literal_op(writer, archive, position, block.payload.offset - position,
                                        options));
            OW_TRY(proof.decoded);
            if (!proof.intact)
                return fail(WriterErrorKind::Integrity,
                            "restoration source block integrity mismatch");
            const bool raw = block.codec == BlockCodec::Raw;
            // A block proven ahead whose settled trial the search cannot
            // take after all (an earlier block of the window moved the
            // recent pairs) is decoded here.
            auto decoded = [&]() -> Status {
                if (proof.held != BlockProof::Held::Decoded) {
                    decode_into(proof, source, block, options);
                    OW_TRY(proof.decoded);
                    if (!proof.intact)
                        return fail(WriterErrorKind::Integrity,
                                    "restoration source block integrity mismatch");
                }
                return {};
            };
            auto stored = [&]() -> ByteSpan {
                return raw ? ByteSpan(proof.logical)
                           : ByteSpan(proof.frame).first(block.stored_size);
            };

            std::optional<std::pair<uint8_t, uint8_t>> parameters;
            if (proof.wants_parameters) {
                if (raw) {
                    parameters = std::pair<uint8_t, uint8_t>{0, 0};
                } else if (proof.tried && proof.tried_matches && front &&
                           !candidates.recent.empty() && candidates.recent.front() == *front) {
                    parameters = *front;  // the search's first try, which keeps its place
                } else {
                    OW_TRY(decoded());
                    parameters =
                        OW_TRY(find_zstd_parameters(candidates, proof.logical, stored(), options));
                }
            }
            if (parameters) {
                OW_TRY(write_block_op(writer, nodes, proof.plan, proof.logical, block.logical_size,
                                      parameters->first, parameters->second, block.stored_size));
                summary.file_bytes += plan_file_bytes(proof.plan);
            } else {
                if (proof.held == BlockProof::Held::None)
                    OW_TRY(decoded());
                const ByteSpan stored_bytes = stored();
                OW_TRY(write_recipe_u8(writer, static_cast<uint8_t>(RestorationOp::Literal)));
                OW_TRY(write_recipe_u64(writer, stored_bytes.size()));
                OW_TRY(write_recipe_raw(writer, stored_bytes));
            }
            add_progress_done(*options.progress, block.stored_size);
            position = block.payload.offset + block.stored_size;
            auto info = temp.file().info();
            if (!info)
                return std::unexpected(io_error(info.error()));
            if (info->size > options.temp_disk_budget)
                return fail(WriterErrorKind::ResourceLimit,
                            "restoration recipe exceeds disk budget");
        }
        return {};
    };
    Window previous;
    // The windows' threads are started once for the whole walk.
    std::optional<JobTeam> team;
    team.emplace(proof_workers + (overlap ? 1 : 0), "tq-recipe-proof");
    for (size_t start = 0;; start += window) {
        Window current;
        current.start = start;
        current.count = start < order.size() ? std::min(window, order.size() - start) : 0;
        current.set = overlap ? ((start / window) % 2) * per_set : 0;
        if (!candidates.recent.empty())
            current.front = candidates.recent.front();
        if (current.count == 0 && previous.count == 0)
            break;
        OW_TRY(team->run(1 + current.count, [&](size_t j, uint32_t) -> Status {
            if (j == 0)
                return overlap ? write_window(previous) : Status{};
            const uint32_t id = order[current.start + j - 1];
            const AheadProof* early =
                id < proven_ahead.size() && proven_ahead[id] ? &*proven_ahead[id] : nullptr;
            prove_block(proofs[current.set + j - 1], source, index.blocks[id], ranges, sources, id,
                        current.front, early, options);
            return {};
        }));
        if (!overlap) {
            OW_TRY(write_window(current));
            current.count = 0;
        }
        previous = current;
    }
    team.reset();
    if (position < file_length)
        OW_TRY(write_literal_op(writer, archive, position, file_length - position, options));

    OW_TRY(write_recipe_u8(writer, static_cast<uint8_t>(RestorationOp::End)));
    const Digest digest = writer.finish();
    // The end digest goes past the hashing writer: it does not hash itself.
    if (auto written = encoder->write(digest); !written)
        return std::unexpected(io_error(written.error()));
    OW_TRY(io(encoder->finish()));
    OW_TRY(io(temp.file().sync()));
    auto info = temp.file().info();
    if (!info)
        return std::unexpected(io_error(info.error()));
    summary.recipe_bytes = info->size;
    if (summary.recipe_bytes > options.temp_disk_budget)
        return fail(WriterErrorKind::ResourceLimit, "restoration recipe exceeds disk budget");

    // The archive and the folder are read again side by side, each file only
    // where its stamp (identity, size, modification and change times) cannot
    // tell that it is unchanged. A stamp tells when it is still the one read
    // earlier, the file lies on the file system of the probe (the recipe's
    // temporary, beside the folder), the probe showed that there a change
    // made after a stamp was read always gets a later change time (every
    // file is hashed again on a file system whose clock is too coarse for
    // that), and the change time lies strictly before the check began. The
    // archive's stamp was read before the first byte of its digest, so any
    // change since shows. A written file's stamp was read through the writing
    // handle right after its last write; only a change between that write
    // and that read, to a file this run created exclusively, stays unseen.
    const StampTrust trust = OW_TRY(probe_stamp_trust(temp.file()));
    Digest after{};
    std::vector<RestorationNode> nodes_after;
    OW_TRY(
        run_indexed_jobs(2, beside_workers(options), "tq-recipe-check", [&](size_t job) -> Status {
            if (job == 0) {
                auto now = file_stamp(archive);
                if (now && archive_digest->stamp && trust.unchanged(*archive_digest->stamp, *now))
                    after = original_digest;
                else
                    after = OW_TRY(sha256_of_file(archive, options));
                return {};
            }
            const PinnedRoot again =
                with_declared_files(OW_TRY(pin_source_root(folder)), extracted.paths());
            nodes_after = OW_TRY(build_file_inventory(again, options, &extracted.files(), &trust));
            return {};
        }));
    if (after != original_digest || !same_inventory(nodes, nodes_after))
        return fail(WriterErrorKind::Integrity,
                    "extracted files changed while creating restoration recipe");
    encoder.reset();
    temp.file().close();
    OW_TRY(move_into_place(temp.path(), final_path));
    temp.disarm();
    return summary;
}

}  // namespace ordwick
