// The restoration of an extracted folder: the recipe's head, the folder's
// inventory against it, the replay pass and the final rename. An unchanged
// folder is replayed exactly; an edited one goes on to the rebuild that keeps
// the recipe's metadata.
#include "restore/restore_archive.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "archive/compression_pool.h"
#include "base/checksum.h"
#include "base/indexed_jobs.h"
#include "base/temp_file.h"
#include "base/writeback.h"
#include "import/import_limits.h"
#include "platform/fs.h"
#include "reader/archive_queries.h"
#include "restore/edited_restoration.h"
#include "restore/recipe_decoder.h"
#include "restore/restoration_pieces.h"

namespace ordwick {
namespace {

constexpr uint64_t kTextBudgetCap = 16'777'216;
// The restored archive's write-back is started every this many bytes.
constexpr uint64_t kRestoreWritebackStep = 8 * 1024 * 1024;

Status io(const IoResult<void>& result) {
    if (!result)
        return std::unexpected(io_error(result.error()));
    return {};
}

std::string output_directory(const std::string& output) {
    const std::string parent = parent_path(output);
    return parent.empty() ? std::string(".") : parent;
}

// Files the folder scan keeps although they look like macOS metadata.
std::set<std::string> recipe_declared_files(const std::vector<RestorationNode>& nodes) {
    std::set<std::string> files;
    for (const RestorationNode& node : nodes) {
        if (node.kind != RestorationNodeKind::File)
            continue;
        const size_t slash = node.path.rfind('/');
        const std::string_view name = slash == std::string::npos
                                          ? std::string_view(node.path)
                                          : std::string_view(node.path).substr(slash + 1);
        if (name == ".DS_Store" || name.starts_with("._"))
            files.insert(node.path);
    }
    return files;
}

// The replay of an unchanged folder's blocks: they are made (read from the
// files and compressed) on kept workers a run of consecutive blocks at a time,
// each job with a producer of its own and each worker with its compression
// context, while the run made before is hashed and written in recipe order on
// one more thread. A compressed block is mostly followed by a literal of a few
// bytes, so literals up to one copy piece join the run as bytes already made
// instead of ending it. A run holds each block's pieces, logical bytes, stored
// form and its producer's buffer, and each literal's bytes. The run being
// filled ends where the next item would take it past a sixteenth of the
// budget, so the two runs held at once stay within an eighth; a run above a
// sixteenth (one large block) is made only once the run before it has been
// written.
class BlockRuns {
  public:
    BlockRuns(const PinnedRoot& root, const std::vector<RestorationNode>& nodes,
              const WriterOptions& options, File& output, WritebackStarter& writeback, Sha256& hash,
              RestoreSummary& summary, uint64_t& position)
        : options_(options),
          output_(output),
          writeback_(writeback),
          hash_(hash),
          summary_(summary),
          position_(position),
          workers_(standalone_worker_count(options)),
          budget_(options.memory_limit / 8),
          window_(std::max<size_t>(2, 8 * size_t{workers_})),
          team_(workers_ + 1, "tq-restore-block"),
          compressors_(team_.size()) {
        for (size_t i = 0; i < window_; ++i)
            producers_.emplace_back(root, nodes, options);
    }

    Status add_literal(Bytes bytes) {
        OW_TRY(take(bytes.size()));
        runs_[filling_].items.push_back(Item{std::nullopt, std::move(bytes)});
        return {};
    }

    Status add_block(RestorationBlock block) {
        OW_TRY(take(saturating_add(
            saturating_add(block.block_size, block.stored_length),
            saturating_add(kRecipeCopyPiece,
                           saturating_mul(block.pieces.size(), sizeof(RestorationPiece))))));
        Run& run = runs_[filling_];
        run.blocks.push_back(run.items.size());
        run.items.push_back(Item{std::move(block), {}});
        if (run.blocks.size() == window_)
            OW_TRY(step());
        return {};
    }

    // Makes and writes everything held.
    Status finish() {
        OW_TRY(step());
        return step();
    }

  private:
    struct Item {
        std::optional<RestorationBlock> block;
        Bytes literal;
    };
    struct Run {
        std::vector<Item> items;
        std::vector<size_t> blocks;  // the items that are blocks
        std::vector<Result<Bytes>> made;
        uint64_t bytes = 0;
    };

    // Takes `bytes` more into the run being filled, ending it first where they
    // would not fit.
    Status take(uint64_t bytes) {
        Run& run = runs_[filling_];
        if (!run.items.empty() && saturating_add(run.bytes, bytes) > budget_ / 2)
            OW_TRY(step());
        runs_[filling_].bytes = saturating_add(runs_[filling_].bytes, bytes);
        return {};
    }

    // Makes the run being filled while the run made before is written.
    Status step() {
        Run& current = runs_[filling_];
        Run& made = runs_[1 - filling_];
        if (saturating_add(current.bytes, made.bytes) > budget_)
            OW_TRY(write(made));
        current.made.resize(current.blocks.size());
        // The blocks to compress go first, the largest first, and the blocks
        // stored as they are last, so that the run's cheap jobs fill its end
        // instead of one long job ending it alone.
        std::vector<size_t> order(current.blocks.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        auto block_of = [&](size_t i) -> const RestorationBlock& {
            return *current.items[current.blocks[i]].block;
        };
        std::ranges::stable_sort(order, [&](size_t a, size_t b) {
            const RestorationBlock& x = block_of(a);
            const RestorationBlock& y = block_of(b);
            const uint64_t x_work = x.level == 0 ? 0 : x.block_size;
            const uint64_t y_work = y.level == 0 ? 0 : y.block_size;
            return x_work > y_work;
        });
        OW_TRY(team_.run(1 + order.size(), [&](size_t j, uint32_t worker) -> Status {
            if (j == 0)
                return write(made);
            const size_t i = order[j - 1];
            current.made[i] = producers_[i].produce_stored_block(block_of(i), compressors_[worker]);
            return {};
        }));
        filling_ = 1 - filling_;
        return {};
    }

    // Hashes and writes a made run in recipe order; a block that could not be
    // made fails here, after everything before it was written.
    Status write(Run& run) {
        size_t next_block = 0;
        for (Item& item : run.items) {
            if (!item.block) {
                OW_TRY(write_bytes(item.literal));
                add_progress_done(*options_.progress, item.literal.size());
                continue;
            }
            const Bytes stored = OW_TRY(std::move(run.made[next_block++]));
            OW_TRY(write_bytes(stored));
            summary_.file_bytes += file_derived_bytes(*item.block);
            add_progress_done(*options_.progress, item.block->stored_length);
        }
        run = Run();
        return {};
    }

    Status write_bytes(ByteSpan bytes) {
        hash_.update(bytes);
        OW_TRY(io(output_.write_all(bytes)));
        position_ += bytes.size();
        writeback_.reached(position_);
        return {};
    }

    const WriterOptions& options_;
    File& output_;
    WritebackStarter& writeback_;
    Sha256& hash_;
    RestoreSummary& summary_;
    uint64_t& position_;
    const uint32_t workers_;
    const uint64_t budget_;
    const size_t window_;
    std::vector<RestorationPieceProducer> producers_;
    JobTeam team_;
    std::vector<RestorationCompressor> compressors_;  // by worker
    Run runs_[2];
    size_t filling_ = 0;
};

}  // namespace

Result<RestoreSummary> restore_archive(const std::string& folder, const std::string& output,
                                       const WriterOptions& options) {
    OW_TRY(validate_writer_options(options));
    if (path_exists(output))
        return fail(WriterErrorKind::InvalidInput, "restoration output already exists");

    PinnedRoot pinned = OW_TRY(pin_source_root(folder));
    File recipe_file = OW_TRY(open_folder_recipe(pinned));
    const auto recipe_info = recipe_file.info();
    if (!recipe_info)
        return std::unexpected(io_error(recipe_info.error()));
    RestoreSummary summary;
    summary.recipe_bytes = recipe_info->size;

    std::unique_ptr<RecipeStreamDecoder> decoder =
        OW_TRY(RecipeStreamDecoder::open(std::move(recipe_file)));
    RecipeTap tap(*decoder);
    RestorationRecipeReader reader(tap, options);
    // The reader refuses an original size above the archive-size limit as soon
    // as it has read it.
    const RestorationHeader header = OW_TRY(reader.read_header());
    const uint64_t header_length = tap.count();

    const std::set<std::string> declared = recipe_declared_files(header.nodes);
    const PinnedRoot root = with_declared_files(std::move(pinned), declared);
    const std::vector<RestorationNode> inventory = OW_TRY(build_file_inventory(root, options));
    summary.unchanged = inventory_digest(inventory) == header.folder_digest;
    if (summary.unchanged && header.original_size > options.temp_disk_budget)
        return fail(WriterErrorKind::ResourceLimit, "restored TQ exceeds disk budget");

    for (const RestorationNode& node : header.nodes)
        summary.files += node.kind == RestorationNodeKind::File;
    MetadataStore store(header.original_size);
    remove_dead_temporaries(output_directory(output));
    TempFile temp = OW_TRY(create_unique_temp_file(output_directory(output), ".tqrestore-output"));
    Sha256 output_hash;
    add_progress_total(*options.progress, header.original_size);
    Bytes piece;
    uint64_t position = 0;
    // The restored archive goes to the disk while it is made, so that its
    // flush at the end has little left to write.
    WritebackStarter writeback(temp.file(), kRestoreWritebackStep);
    std::optional<BlockRuns> runs;
    runs.emplace(root, header.nodes, options, temp.file(), writeback, output_hash, summary,
                 position);
    for (;;) {
        auto next = reader.next_operation();
        if (!next) {
            // The blocks read before the failing operation come first.
            OW_TRY(runs->finish());
            return std::unexpected(std::move(next).error());
        }
        RestorationRecipeReader::Operation op = std::move(*next);
        if (op.op == RestorationOp::End)
            break;
        if (op.op == RestorationOp::Literal && summary.unchanged &&
            op.literal_length <= kRecipeCopyPiece) {
            Bytes literal(static_cast<size_t>(op.literal_length));
            OW_TRY(reader.read_literal(literal));
            OW_TRY(runs->add_literal(std::move(literal)));
            continue;
        }
        if (op.op == RestorationOp::Literal) {
            OW_TRY(runs->finish());
            uint64_t left = op.literal_length;
            while (left > 0) {
                piece.resize(static_cast<size_t>(std::min(left, kRecipeCopyPiece)));
                OW_TRY(reader.read_literal(piece));
                if (summary.unchanged) {
                    output_hash.update(piece);
                    OW_TRY(io(temp.file().write_all(piece)));
                } else {
                    OW_TRY(parse_restored_header(store, temp.file(), position, piece, options));
                }
                position += piece.size();
                if (summary.unchanged)
                    writeback.reached(position);
                left -= piece.size();
            }
            add_progress_done(*options.progress, op.literal_length);
            continue;
        }
        if (summary.unchanged) {
            OW_TRY(runs->add_block(std::move(op.block)));
            continue;
        }
        summary.file_bytes += file_derived_bytes(op.block);
        add_progress_done(*options.progress, op.block.stored_length);
        position += op.block.stored_length;
    }
    OW_TRY(runs->finish());
    // Its threads, producers and compression contexts go before the
    // verification.
    runs.reset();
    if (std::optional<IoError> failed = writeback.stop())
        return std::unexpected(io_error(*failed));

    TempFile* finished = &temp;
    std::optional<TempFile> modified;
    if (summary.unchanged) {
        OW_TRY(io(temp.file().set_size(header.original_size)));
        if (output_hash.finish() != header.original_digest)
            return fail(WriterErrorKind::Integrity, "restored TQ SHA-256 differs from original");
        OW_TRY(io(temp.file().sync()));
        temp.file() = File();
        OW_TRY(load_archive_summary(temp.path(), options, true));
    } else {
        EditedRestoration edited{root,
                                 header,
                                 header_length,
                                 tap.last_digest(),
                                 store,
                                 temp,
                                 output_directory(output),
                                 declared,
                                 inventory};
        modified = OW_TRY(restore_edited_folder(edited, options));
        summary.metadata_staged_bytes = store.staged_bytes;
        finished = &*modified;
    }

    OW_TRY(check_write_cancelled(options));
    OW_TRY(move_into_place(finished->path(), output));
    finished->disarm();
    const auto info = path_info(output);
    if (!info)
        return std::unexpected(io_error(info.error()));
    summary.bytes = info->size;
    return summary;
}

Result<ImportManifest> load_restoration_manifest(const std::string& folder,
                                                 const WriterOptions& options) {
    const PinnedRoot root = OW_TRY(pin_source_root(folder));
    std::unique_ptr<RecipeStreamDecoder> decoder =
        OW_TRY(RecipeStreamDecoder::open(OW_TRY(open_folder_recipe(root))));
    uint8_t head[48];
    if (auto read = read_exact(*decoder, head); !read)
        return std::unexpected(io_error(read.error()));
    const std::string_view magic(reinterpret_cast<const char*>(head), 8);
    if (magic != kRestorationMagicLegacy && magic != kRestorationMagicLz4)
        return fail(WriterErrorKind::Integrity, "unsupported restoration recipe");
    RestorationRecipeReader reader(*decoder, options);
    const std::string text =
        OW_TRY(reader.read_recipe_text(std::min(options.memory_limit / 8, kTextBudgetCap)));
    ImportLimits limits = default_import_limits();
    limits.max_manifest_bytes = 16'777'216;
    limits.max_snapshots = 1024;
    limits.max_nodes = 1'000'000;
    limits.max_path_bytes = 4096;
    limits.max_path_depth = 64;
    limits.max_file_bytes = uint64_t{1} << 40;
    limits.max_total_bytes = uint64_t{1} << 42;
    limits.max_segment_bytes = 268'435'456;
    limits.max_image_bytes = 536'870'912;
    limits.max_work_bytes = uint64_t{1} << 32;
    limits.inventory_bytes = std::min<uint64_t>(options.memory_limit / 4, 1'073'741'824);
    limits.paranoid = 0;
    return parse_import_manifest_text(text, limits);
}

}  // namespace ordwick
