// The restoration of an extracted folder: the recipe's head, the folder's
// inventory against it, the replay pass and the final rename. An unchanged
// folder is replayed exactly; an edited one goes on to the rebuild that keeps
// the recipe's metadata.
#include "restore/restore_archive.h"

#include <algorithm>

#include "archive/compression_pool.h"
#include "base/checksum.h"
#include "base/indexed_jobs.h"
#include "base/temp_file.h"
#include "import/import_limits.h"
#include "platform/fs.h"
#include "reader/archive_queries.h"
#include "restore/edited_restoration.h"
#include "restore/recipe_decoder.h"
#include "restore/restoration_pieces.h"

namespace ordwick {
namespace {

constexpr uint64_t kTextBudgetCap = 16'777'216;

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
    TempFile temp = OW_TRY(create_unique_temp_file(output_directory(output), ".tqrestore-output"));
    Sha256 output_hash;
    add_progress_total(*options.progress, header.original_size);
    // Blocks are made (read from the files and compressed) on the workers, a
    // run of consecutive blocks at a time, each job with a producer of its
    // own; they are hashed and written in recipe order. A run holds each
    // block's pieces, logical bytes, stored form and its producer's buffer,
    // and ends early where the next block would take its buffers past an
    // eighth of the budget (a block's logical bytes alone may take a
    // sixteenth); a run of one block is what a block-by-block pass holds.
    const uint32_t workers = pool_worker_count(options);
    const uint64_t run_budget = options.memory_limit / 8;
    uint64_t run_bytes = 0;
    const size_t window = std::max<size_t>(2, 2 * size_t{workers});
    std::vector<RestorationPieceProducer> producers;
    for (size_t i = 0; i < window; ++i)
        producers.emplace_back(root, header.nodes, options);
    Bytes piece;
    uint64_t position = 0;
    std::vector<RestorationBlock> pending;
    std::vector<Result<Bytes>> made(window);
    auto flush = [&]() -> Status {
        OW_TRY(
            run_indexed_jobs(pending.size(), workers, "tq-restore-block", [&](size_t j) -> Status {
                made[j] = producers[j].produce_stored_block(pending[j]);
                return {};
            }));
        for (size_t j = 0; j < pending.size(); ++j) {
            const Bytes stored = OW_TRY(std::move(made[j]));
            made[j] = Bytes();
            output_hash.update(stored);
            OW_TRY(io(temp.file().write_all(stored)));
            summary.file_bytes += file_derived_bytes(pending[j]);
            add_progress_done(*options.progress, pending[j].stored_length);
            position += pending[j].stored_length;
        }
        pending.clear();
        run_bytes = 0;
        return {};
    };
    for (;;) {
        auto next = reader.next_operation();
        if (!next) {
            // The blocks read before the failing operation come first.
            OW_TRY(flush());
            return std::unexpected(std::move(next).error());
        }
        RestorationRecipeReader::Operation op = std::move(*next);
        if (op.op == RestorationOp::End)
            break;
        if (op.op == RestorationOp::Literal) {
            OW_TRY(flush());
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
                left -= piece.size();
            }
            add_progress_done(*options.progress, op.literal_length);
            continue;
        }
        if (summary.unchanged) {
            const uint64_t buffers = saturating_add(
                saturating_add(op.block.block_size, op.block.stored_length),
                saturating_add(kRecipeCopyPiece,
                               saturating_mul(op.block.pieces.size(), sizeof(RestorationPiece))));
            if (!pending.empty() && saturating_add(run_bytes, buffers) > run_budget)
                OW_TRY(flush());
            run_bytes = saturating_add(run_bytes, buffers);
            pending.push_back(std::move(op.block));
            if (pending.size() == window)
                OW_TRY(flush());
            continue;
        }
        summary.file_bytes += file_derived_bytes(op.block);
        add_progress_done(*options.progress, op.block.stored_length);
        position += op.block.stored_length;
    }
    OW_TRY(flush());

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
