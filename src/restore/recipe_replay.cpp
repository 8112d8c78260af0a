// Replay of rebuild recipes: literal bytes from the recipe's Zstandard frame,
// fill runs from one work buffer, archive files block by block with their
// digests checked; the discarding check, the published rebuild, and the list
// of recipes an archive keeps.
#include "restore/recipe_replay.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "archive/compression_pool.h"
#include "base/checksum.h"
#include "base/indexed_jobs.h"
#include "base/temp_file.h"
#include "base/writeback.h"
#include "platform/file.h"
#include "platform/file_probe.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "reader/archive_queries.h"
#include "reader/archive_views.h"
#include "restore/recipe_builder.h"

namespace ordwick {

namespace {

constexpr int kBlockWindowLog = 20;
// Files from this size on are written on a second thread while their blocks
// are decoded and hashed.
constexpr uint64_t kParallelFileBytes = 4 * 1024 * 1024;
// The decoded bytes a large file's decoding may be ahead of its writing.
constexpr uint64_t kPipelineBytes = 8 * 1024 * 1024;
// The rebuilt file's write-back is started every this many bytes.
constexpr uint64_t kRebuildWritebackStep = 8 * 1024 * 1024;

std::unexpected<WriterError> integrity(const char* message) {
    return fail(WriterErrorKind::Integrity, message);
}

struct DContextFree {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};
using DContext = std::unique_ptr<ZSTD_DCtx, DContextFree>;

// The decoded bytes of the literal area, read like a stream; frames follow
// each other, and the end of the input at a frame boundary is the end.
class LiteralReader {
  public:
    LiteralReader(ByteSpan input, DContext context) : input_(input), context_(std::move(context)) {}

    IoResult<size_t> read(MutableByteSpan out) {
        if (out.empty())
            return 0;
        while (true) {
            if (in_pos_ == input_.size() && !in_frame_)
                return 0;
            ZSTD_inBuffer in{input_.data(), input_.size(), in_pos_};
            ZSTD_outBuffer o{out.data(), out.size(), 0};
            const size_t rc = ZSTD_decompressStream(context_.get(), &o, &in);
            if (ZSTD_isError(rc))
                return std::unexpected(IoError::other(ZSTD_getErrorName(rc)));
            const bool consumed = in.pos != in_pos_;
            in_pos_ = in.pos;
            in_frame_ = rc != 0;
            if (o.pos > 0)
                return o.pos;
            if (!consumed && in_frame_ && in_pos_ == input_.size())
                return std::unexpected(IoError::other("recipe literal frame is incomplete"));
        }
    }

  private:
    ByteSpan input_;
    DContext context_;
    size_t in_pos_ = 0;
    bool in_frame_ = false;
};

// Counts and hashes every byte on its way to the sink.
class HashedOutput {
  public:
    explicit HashedOutput(ReplaySink& sink) : sink_(sink) {}

    Status write(ByteSpan bytes) {
        add(bytes);
        return put(bytes);
    }
    // The two halves of a write, for bytes that are hashed and sent to the
    // sink on different threads (each half in source order).
    void add(ByteSpan bytes) {
        hash_.update(bytes);
        count_ += bytes.size();
    }
    Status put(ByteSpan bytes) {
        if (auto written = sink_.write(bytes); !written)
            return std::unexpected(io_error(written.error()));
        return {};
    }
    uint64_t count() const { return count_; }
    Digest finish() { return hash_.finish(); }

  private:
    ReplaySink& sink_;
    Sha256 hash_;
    uint64_t count_ = 0;
};

Result<DContext> new_context(std::optional<int> window_log);

}  // namespace

struct DecodedBlockShare::State {
    // A block is known by where it is stored and how.
    struct Key {
        uint64_t offset;
        uint32_t stored_size;
        uint32_t logical_size;
        uint8_t codec;
        bool operator==(const Key&) const = default;
    };
    static Key key_of(const ListedBlock& block) {
        return {block.offset, block.stored_size, block.logical_size, block.codec};
    }
    struct Entry {
        Key key;
        std::shared_ptr<const Bytes> data;
    };
    static constexpr size_t kSpareBuffers = 8;

    uint64_t capacity = 0;
    std::mutex mutex;
    std::optional<FileStamp> stamp;  // the archive the blocks come from
    std::deque<Entry> entries;       // oldest first
    uint64_t held = 0;               // bytes of the entries
    std::vector<std::shared_ptr<Bytes>> spare;

    // Whether a replay whose archive handle has `seen` takes part.
    bool admits(const FileStamp& seen) {
        std::lock_guard lock(mutex);
        if (!stamp)
            stamp = seen;
        return *stamp == seen;
    }

    std::shared_ptr<const Bytes> find(const ListedBlock& block) {
        const Key key = key_of(block);
        std::lock_guard lock(mutex);
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            if (it->key == key)
                return it->data;
        }
        return nullptr;
    }

    // A buffer to decode a block into: one that no one holds any more, or a
    // new one.
    std::shared_ptr<Bytes> buffer() {
        std::lock_guard lock(mutex);
        if (spare.empty())
            return std::make_shared<Bytes>();
        std::shared_ptr<Bytes> taken = std::move(spare.back());
        spare.pop_back();
        return taken;
    }

    // Keeps the decoded bytes of `block` (the whole of `data`), which no one
    // changes any more.
    void keep(const ListedBlock& block, std::shared_ptr<const Bytes> data) {
        const uint64_t size = data->size();
        if (size > capacity)
            return;
        const Key key = key_of(block);
        std::lock_guard lock(mutex);
        for (const Entry& entry : entries) {
            if (entry.key == key)
                return;
        }
        while (!entries.empty() && held + size > capacity) {
            Entry& oldest = entries.front();
            held -= oldest.data->size();
            // A buffer that no slot holds any more is used again; no one can
            // take a new hold of it once it left the entries.
            if (oldest.data.use_count() == 1 && spare.size() < kSpareBuffers)
                spare.push_back(std::const_pointer_cast<Bytes>(std::move(oldest.data)));
            entries.pop_front();
        }
        held += size;
        entries.push_back({key, std::move(data)});
    }
};

DecodedBlockShare::DecodedBlockShare(uint64_t capacity) : state_(std::make_unique<State>()) {
    state_->capacity = capacity;
}

DecodedBlockShare::~DecodedBlockShare() = default;

namespace {

class Replay {
  public:
    Replay(const File& archive, const ArchiveFileIndex& index, LiteralReader& literals,
           DContext blocks, HashedOutput& output, const WriterOptions& options,
           DecodedBlockShare::State* share)
        : archive_(archive),
          index_(index),
          literals_(literals),
          blocks_(std::move(blocks)),
          output_(output),
          options_(options),
          share_(share) {}

    Status segment(const RecipeSegment& segment) {
        OW_TRY(recipe_cancelled(options_));
        switch (segment.kind) {
            case RecipeSegmentKind::Literal:
                return literal(segment.length);
            case RecipeSegmentKind::Fill:
                return fill(segment.fill, segment.length);
            case RecipeSegmentKind::ArchiveFile:
                return archive_file(segment);
        }
        return {};
    }

  private:
    // The pipelined pass holds a second pair of block buffers; it runs only
    // where they fit in what the budget leaves beside the work buffer and the
    // first pair, and the file is otherwise done in one pass.
    // The number of block buffer pairs of the pipelined pass: as many as hold
    // about `kPipelineBytes` of the file's largest block (at least two), fewer
    // where the budget beside the work buffer does not hold them; 0 when not
    // even two fit.
    size_t pipeline_slots(const std::vector<ListedBlock>& blocks) const {
        uint64_t buffers = 0;
        for (const ListedBlock& block : blocks)
            buffers = std::max(buffers, uint64_t{block.stored_size} + block.logical_size);
        if (buffers == 0 || kReplayWorkBytes > options_.memory_limit)
            return 0;
        const uint64_t room = (options_.memory_limit - kReplayWorkBytes) / buffers;
        const uint64_t wanted = std::max<uint64_t>(2, kPipelineBytes / buffers);
        const uint64_t slots = std::min(wanted, room);
        return slots < 2 ? 0 : static_cast<size_t>(slots);
    }

    MutableByteSpan work(uint64_t length) {
        if (work_.empty())
            work_.resize(kReplayWorkBytes);
        return MutableByteSpan(work_).first(
            static_cast<size_t>(std::min<uint64_t>(length, work_.size())));
    }

    Status literal(uint64_t length) {
        while (length > 0) {
            MutableByteSpan piece = work(length);
            size_t filled = 0;
            while (filled < piece.size()) {
                auto read = literals_.read(piece.subspan(filled));
                if (!read || *read == 0)
                    return integrity("recipe literal bytes are truncated");
                filled += *read;
            }
            OW_TRY(output_.write(piece));
            length -= piece.size();
        }
        return {};
    }

    Status fill(uint8_t byte, uint64_t length) {
        MutableByteSpan piece = work(length);
        std::memset(piece.data(), byte, piece.size());
        while (length > 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(length, piece.size()));
            OW_TRY(output_.write(piece.first(n)));
            length -= n;
        }
        return {};
    }

    // Reads and decodes one block into `stored` / `decoded`; its logical bytes.
    Result<ByteSpan> decode_block(const ListedBlock& block, Bytes& stored, Bytes& decoded) {
        stored.resize(block.stored_size);
        if (auto read = archive_.read_exact_at(stored, block.offset); !read)
            return std::unexpected(io_error(read.error()));
        ByteSpan data;
        if (block.codec == 0) {
            data = stored;
        } else if (block.codec == 1) {
            decoded.resize(block.logical_size);
            const size_t rc = ZSTD_decompressDCtx(blocks_.get(), decoded.data(), decoded.size(),
                                                  stored.data(), stored.size());
            if (ZSTD_isError(rc))
                return integrity("TQ block does not decode");
            data = ByteSpan(decoded).first(rc);
        } else {
            return fail(WriterErrorKind::InvalidInput, "unknown TQ block codec");
        }
        if (data.size() != block.logical_size)
            return integrity("TQ block size mismatch");
        return data;
    }

    // A large file's blocks are read and decoded on this thread, while up to
    // three more take the blocks decoded before in order (`count` pairs of
    // buffers in turn, so that no thread waits for each block of another):
    // one writes them, one adds them to the output's digest and one to the
    // file's. Each block is decoded once and the two digests and the writing
    // run side by side; where fewer threads start, the ones that do share the
    // three tasks. The error returned is the one a single pass meets first: a
    // failed write of a block comes before the failure of a later block.
    // False when no thread starts (nothing was done then).
    Result<bool> pipelined_file(const std::vector<ListedBlock>& blocks, size_t count,
                                const std::function<void(ByteSpan)>& hash_block) {
        struct Slot {
            Bytes stored;
            Bytes decoded;
            std::shared_ptr<const Bytes> shared;  // a block another replay decoded
            ByteSpan data;
        };
        // The tasks of one taking thread, done block after block.
        struct Lane {
            Thread thread;
            std::vector<std::function<Status(ByteSpan)>> tasks;
            size_t done = 0;  // blocks taken
        };
        std::vector<Slot> slots(count);
        slots[0].stored = std::move(stored_);
        slots[0].decoded = std::move(decoded_);
        std::mutex mutex;
        std::condition_variable changed;
        size_t ready = 0;       // blocks decoded
        bool finished = false;  // no more blocks come
        std::optional<WriterError> write_failure;
        static constexpr const char* kLaneNames[] = {"tq-rebuild-out", "tq-rebuild-sum",
                                                     "tq-rebuild-fsum"};
        constexpr size_t kLanes = std::size(kLaneNames);
        Lane lanes[kLanes];
        size_t started = 0;
        {
            // The lanes take their tasks only once the first block is ready,
            // after the tasks were dealt below.
            std::lock_guard lock(mutex);
            for (size_t l = 0; l < kLanes; ++l) {
                Lane& lane = lanes[started];
                auto thread = Thread::start(kLaneNames[l], 0, [&, &lane = lane] {
                    for (size_t i = 0;; ++i) {
                        {
                            std::unique_lock lock(mutex);
                            changed.wait(lock, [&] { return ready > i || finished; });
                            if (ready <= i)
                                return;
                        }
                        const ByteSpan data = slots[i % count].data;
                        Status status;
                        for (const auto& task : lane.tasks) {
                            status = task(data);
                            if (!status)
                                break;
                        }
                        std::lock_guard lock(mutex);
                        if (!status) {
                            write_failure = std::move(status).error();
                            changed.notify_all();
                            return;
                        }
                        lane.done = i + 1;
                        changed.notify_all();
                    }
                });
                if (thread)
                    lane.thread = std::move(*thread);
                if (lane.thread.joinable())
                    ++started;
            }
            if (started == 0) {
                stored_ = std::move(slots[0].stored);
                decoded_ = std::move(slots[0].decoded);
                return false;
            }
            // The first lane writes; it alone can fail.
            std::function<Status(ByteSpan)> tasks[kLanes] = {
                [&](ByteSpan data) { return output_.put(data); },
                [&](ByteSpan data) -> Status {
                    output_.add(data);
                    return {};
                },
                [&](ByteSpan data) -> Status {
                    hash_block(data);
                    return {};
                }};
            for (size_t t = 0; t < kLanes; ++t)
                lanes[t % started].tasks.push_back(std::move(tasks[t]));
        }
        Status decoding;
        for (size_t i = 0; i < blocks.size(); ++i) {
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] {
                    size_t taken = lanes[0].done;
                    for (size_t l = 1; l < started; ++l)
                        taken = std::min(taken, lanes[l].done);
                    return taken + count > i || write_failure;
                });
                if (write_failure)
                    break;
            }
            Slot& slot = slots[i % count];
            slot.shared = share_ ? share_->find(blocks[i]) : nullptr;
            if (slot.shared) {
                slot.data = *slot.shared;
            } else {
                // Shared blocks are decoded (or, stored raw, read) straight
                // into a buffer of the share.
                std::shared_ptr<Bytes> mine = share_ ? share_->buffer() : nullptr;
                Bytes& stored = mine && blocks[i].codec == 0 ? *mine : slot.stored;
                Bytes& decoded = mine && blocks[i].codec != 0 ? *mine : slot.decoded;
                auto data = decode_block(blocks[i], stored, decoded);
                if (!data) {
                    decoding = std::unexpected(std::move(data).error());
                    break;
                }
                slot.data = *data;
                if (mine) {
                    share_->keep(blocks[i], mine);
                    slot.shared = std::move(mine);
                }
            }
            std::lock_guard lock(mutex);
            ready = i + 1;
            changed.notify_all();
        }
        {
            std::lock_guard lock(mutex);
            finished = true;
            changed.notify_all();
        }
        for (size_t l = 0; l < started; ++l)
            lanes[l].thread.join();
        stored_ = std::move(slots[0].stored);
        decoded_ = std::move(slots[0].decoded);
        if (write_failure)
            return std::unexpected(std::move(*write_failure));
        OW_TRY(std::move(decoding));
        return true;
    }

    Status archive_file(const RecipeSegment& segment) {
        const std::vector<ListedBlock>& blocks = index_.at({segment.length, segment.file_sha256});
        Sha256 file_hash;
        uint64_t produced = 0;
        auto hash_block = [&](ByteSpan data) {
            file_hash.update(data);
            produced += data.size();
        };
        bool done = false;
        if (segment.length >= kParallelFileBytes && standalone_worker_count(options_) >= 2) {
            if (const size_t slots = pipeline_slots(blocks); slots >= 2)
                done = OW_TRY(pipelined_file(blocks, slots, hash_block));
        }
        if (!done) {
            for (const ListedBlock& block : blocks) {
                const ByteSpan data = OW_TRY(decode_block(block, stored_, decoded_));
                hash_block(data);
                OW_TRY(output_.write(data));
            }
        }
        if (produced != segment.length || file_hash.finish() != segment.file_sha256)
            return integrity("TQ file digest mismatch");
        return {};
    }

    const File& archive_;
    const ArchiveFileIndex& index_;
    LiteralReader& literals_;
    DContext blocks_;
    HashedOutput& output_;
    const WriterOptions& options_;
    DecodedBlockShare::State* share_;
    Bytes work_;
    Bytes stored_;
    Bytes decoded_;
};

Result<DContext> new_context(std::optional<int> window_log) {
    DContext context(ZSTD_createDCtx());
    if (!context)
        return fail(WriterErrorKind::Io, "unable to create a Zstandard decompression context");
    if (window_log) {
        const size_t rc = ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, *window_log);
        if (ZSTD_isError(rc))
            return fail(WriterErrorKind::Io, ZSTD_getErrorName(rc));
    }
    return context;
}

class DiscardSink final : public ReplaySink {
  public:
    IoResult<void> write(ByteSpan) override { return {}; }
};

// Writes through a buffer of the work size into a file, starting the file's
// write-back as it grows, so that its flush at the end has little left to write.
class BufferedFileSink final : public ReplaySink {
  public:
    explicit BufferedFileSink(File& file) : file_(file), writeback_(file, kRebuildWritebackStep) {
        buffer_.reserve(kReplayWorkBytes);
    }

    IoResult<void> write(ByteSpan bytes) override {
        if (buffer_.size() + bytes.size() > kReplayWorkBytes) {
            if (auto flushed = flush(); !flushed)
                return flushed;
        }
        if (bytes.size() >= kReplayWorkBytes)
            return write_file(bytes);
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return {};
    }

    IoResult<void> flush() {
        if (buffer_.empty())
            return {};
        auto written = write_file(buffer_);
        buffer_.clear();
        return written;
    }

    // Ends the write-back (after the last flush); the failure of an early data flush.
    std::optional<IoError> stop_writeback() { return writeback_.stop(); }

  private:
    IoResult<void> write_file(ByteSpan bytes) {
        auto written = file_.write_all(bytes);
        if (written) {
            position_ += bytes.size();
            writeback_.reached(position_);
        }
        return written;
    }

    File& file_;
    WritebackStarter writeback_;
    uint64_t position_ = 0;
    Bytes buffer_;
};

}  // namespace

Result<ReplayOutcome> replay_rebuild_recipe(const std::string& archive, ByteSpan recipe,
                                            ReplaySink& sink, const WriterOptions& options,
                                            DecodedBlockShare* share) {
    const RebuildRecipe parsed = OW_TRY(parse_rebuild_recipe(recipe));
    const ArchiveFileIndex index = OW_TRY(index_archive_files(archive, options));
    for (const RecipeSegment& segment : parsed.segments) {
        if (segment.kind == RecipeSegmentKind::ArchiveFile &&
            !index.contains({segment.length, segment.file_sha256})) {
            return fail(WriterErrorKind::InvalidInput,
                        "a file named by the recipe is no longer in the archive");
        }
    }
    LiteralReader literals(recipe.subspan(parsed.literal_offset, parsed.literal_len),
                           OW_TRY(new_context(std::nullopt)));
    auto file = open_archive_handle(archive, options);
    if (!file)
        return std::unexpected(io_error(file.error()));
    DecodedBlockShare::State* taking_part = nullptr;
    if (share) {
        if (auto stamp = file_stamp(*file); stamp && share->state().admits(*stamp))
            taking_part = &share->state();
    }
    HashedOutput output(sink);
    Replay replay(*file, index, literals, OW_TRY(new_context(kBlockWindowLog)), output, options,
                  taking_part);
    for (const RecipeSegment& segment : parsed.segments)
        OW_TRY(replay.segment(segment));

    uint8_t extra = 0;
    auto more = literals.read(MutableByteSpan(&extra, 1));
    if (!more)
        return std::unexpected(io_error(more.error()));
    if (*more != 0)
        return integrity("recipe literal area is longer than its segments");
    ReplayOutcome outcome{output.count(), output.finish()};
    if (outcome.rebuilt_bytes != parsed.source_size ||
        outcome.rebuilt_sha256 != parsed.source_sha256) {
        return integrity("rebuilt file does not match the original SHA-256");
    }
    return outcome;
}

Result<RebuildResult> check_recipe(const std::string& archive, ByteSpan recipe,
                                   const WriterOptions& options) {
    const double start = monotonic_seconds();
    DiscardSink sink;
    const ReplayOutcome outcome = OW_TRY(replay_rebuild_recipe(archive, recipe, sink, options));
    return RebuildResult{outcome.rebuilt_sha256, outcome.rebuilt_bytes,
                         monotonic_seconds() - start};
}

Result<StagedRebuild> stage_rebuild(const std::string& archive, ByteSpan recipe,
                                    const std::string& output, const WriterOptions& options,
                                    DecodedBlockShare* share) {
    const double start = monotonic_seconds();
    if (path_exists(output))
        return fail(WriterErrorKind::InvalidInput, "output already exists");
    const std::string parent = parent_path(output);
    const std::string directory = parent.empty() ? std::string(".") : parent;
    TempFile temp = OW_TRY(create_unique_temp_file(directory, kRebuildTempPrefix));
    BufferedFileSink sink(temp.file());
    const ReplayOutcome outcome =
        OW_TRY(replay_rebuild_recipe(archive, recipe, sink, options, share));
    if (auto flushed = sink.flush(); !flushed)
        return std::unexpected(io_error(flushed.error()));
    if (std::optional<IoError> failed = sink.stop_writeback())
        return std::unexpected(io_error(*failed));
    if (auto synced = temp.file().sync(); !synced)
        return std::unexpected(io_error(synced.error()));
    return StagedRebuild{
        std::move(temp),
        RebuildResult{outcome.rebuilt_sha256, outcome.rebuilt_bytes, monotonic_seconds() - start}};
}

Status publish_rebuild(StagedRebuild& staged, const std::string& output) {
    // A file that appeared at the output since the stage began is kept.
    OW_TRY(publish_new_file(staged.temp.path(), output, true));
    staged.temp.disarm();
    return {};
}

Result<RebuildResult> rebuild_original(const std::string& archive, ByteSpan recipe,
                                       const std::string& output, const WriterOptions& options) {
    const double start = monotonic_seconds();
    StagedRebuild staged = OW_TRY(stage_rebuild(archive, recipe, output, options));
    OW_TRY(publish_rebuild(staged, output));
    staged.result.elapsed = monotonic_seconds() - start;
    return staged.result;
}

Result<std::vector<KeptArchiveRecipe>> load_archive_recipes(const std::string& archive,
                                                            const WriterOptions& options) {
    const ArchiveSummary summary = OW_TRY(load_archive_summary(archive, options, false));
    std::vector<KeptArchiveRecipe> kept;
    for (const ApplicationSummary& app : summary.applications) {
        for (const Bytes& bytes : app.rebuild_recipes) {
            RecipeSummary recipe = OW_TRY(load_rebuild_recipe(bytes));
            kept.push_back({std::move(recipe), bytes, static_cast<Platform>(app.platform),
                            app.application_id});
        }
    }
    return kept;
}

}  // namespace ordwick
