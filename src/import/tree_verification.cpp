// Tree verification against sources: node matching, byte comparison and the
// cache warm-up of the read-ahead threads.
#include "import/tree_verification.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/utf8.h"
#include "import/verified_source.h"
#include "platform/file.h"
#include "platform/file_probe.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "reader/archive_index.h"
#include "reader/archive_source.h"
#include "reader/archive_views.h"
#include "reader/archived_file_reader.h"
#include "reader/content_verification.h"
#include "reader/manifest_decoder.h"

namespace ordwick {

namespace {

// Checks an archive against the trees it came from, one snapshot at a time.
// verify_tree_against_sources opens and validates the archive once, then verify_item flattens each
// snapshot into a node list and hands it to verify_tree_worker. That function compares on the
// calling thread while read-ahead threads walk the same files a little further on, steered by the
// atomics in ReadAheadState. The slice buffers and the byte total in Comparison belong to the
// comparing thread alone and are reused for each file.
constexpr uint64_t kSliceBytes = 64 * 1024;
constexpr uint64_t kComparisonScratch = 4 * kMiB + 128 * 1024;
constexpr uint64_t kNodeChargeExtra = 128;

// Estimates the bytes to charge for the node list before it is built: a path of 20 bytes counts 2
// * 20 + 128 = 168. The arithmetic saturates, so a huge tree yields a huge charge and not a small
// wrapped one.
uint64_t node_charge(const DeclaredTree& tree) {
    uint64_t total = 0;
    auto add = [&total](const std::string& path) {
        total =
            saturating_add(total, saturating_add(saturating_mul(2, path.size()), kNodeChargeExtra));
    };
    for (const auto& [path, file] : tree.files)
        add(path);
    for (const std::string& path : tree.directories)
        add(path);
    return total;
}

Result<const SnapshotRow*> find_verified_snapshot(const ArchiveIndex& index,
                                                  const Digest& identity) {
    for (const SnapshotRow& row : index.snapshots) {
        // The returned pointer refers into index.snapshots, so the index must outlive it.
        if (row.identity == identity)
            return &row;
    }
    return std::unexpected(invalid_input_error("tree verification snapshot absent"));
}

// The buffers and counters that one call shares across its snapshots.
struct Comparison {
    // These are references to objects owned by verify_tree_against_sources, so a Comparison must
    // not outlive that call.
    const File& archive;
    const ArchiveIndex& index;
    const WriterOptions& options;
    Bytes source_slice = Bytes(kSliceBytes, 0);
    Bytes archived_slice = Bytes(kSliceBytes, 0);
    uint64_t compared = 0;
};

Status compare_file(Comparison& comparison, const TreeNode& node, const TreeFile& source) {
    const uint32_t file_index = node.file.value_or(0);
    // The index comes from the archived tree and must be checked before it is used to subscript
    // the manifest.
    if (file_index >= comparison.index.manifest.files.size())
        return fail(WriterErrorKind::Integrity, "archived file index is out of range");
    const FileRow& row = comparison.index.manifest.files[file_index];
    // A file below the pinned root that is now longer than the archived one is
    // compared over the archived length first; the source reader's end read then
    // reports that it grew ("source length changed"). Any other length, and a
    // recorded digest that differs, fail before a byte is read.
    const bool grown = source.pinned_root && source.size > row.logical_size;
    // With an archived length of 100, a pinned source of 120 goes on to the byte comparison, while
    // one of 90, or an unpinned one of 120, fails here.
    if ((row.logical_size != source.size && !grown) ||
        (source.content_sha256 && *source.content_sha256 != row.digest)) {
        return fail(WriterErrorKind::InvalidInput, "archived/source file size or digest differs");
    }
    // The prefix length is the archived size, so both readers deliver the same number of bytes.
    // For a grown file this also drops the recorded digest, which covers more than the prefix.
    VerifiedSourceReader source_reader =
        OW_TRY(open_verified_source_prefix(source, row.logical_size, comparison.options.cancel));
    NativeArchiveReader archived = OW_TRY(open_archived_file_reader(
        comparison.archive, comparison.index, file_index, comparison.options));
    uint64_t remaining = row.logical_size;
    while (remaining > 0) {
        OW_TRY(check_write_cancelled(comparison.options));
        // A file of 150000 bytes is compared as 65536, 65536 and 18928 bytes. Both reads must fill
        // exactly n, since a short read would leave bytes of an earlier slice in the buffer.
        const size_t n = static_cast<size_t>(std::min(remaining, kSliceBytes));
        const MutableByteSpan from_source = MutableByteSpan(comparison.source_slice).first(n);
        const MutableByteSpan from_archive = MutableByteSpan(comparison.archived_slice).first(n);
        if (auto read = read_exact(source_reader, from_source); !read)
            return std::unexpected(io_error(read.error()));
        if (auto read = read_exact(archived, from_archive); !read)
            return std::unexpected(io_error(read.error()));
        if (std::memcmp(from_source.data(), from_archive.data(), n) != 0)
            return fail(WriterErrorKind::InvalidInput, "full source/TQ byte comparison failed");
        comparison.compared =
            OW_TRY(checked_add(comparison.compared, n, "comparison byte count overflow"));
        remaining -= n;
    }
    // The read after the last byte makes the source reader prove the file's
    // length and the digest recorded at inventory.
    uint8_t end[1];
    // The buffer has one byte because the source reader answers an empty buffer with 0 before it
    // checks anything. An empty file skips the loop but still reaches this read.
    if (auto tail = source_reader.read(end); !tail)
        return std::unexpected(io_error(tail.error()));
    return {};
}

// The comparing body of one snapshot, on the calling thread.
Status compare_nodes(Comparison& comparison, ReadAheadState& state,
                     const std::vector<TreeNode>& nodes, const DeclaredTree& tree) {
    for (const TreeNode& node : nodes) {
        if (!is_valid_utf8(node.path))
            return fail(WriterErrorKind::InvalidInput, "tree path UTF-8");
        if (node.kind == EntryKind::Directory) {
            // Only presence is checked here; a source directory that the archive lacks shows up in
            // the node count in verify_item.
            if (!tree.directories.contains(node.path))
                return fail(WriterErrorKind::InvalidInput, "unexpected archived directory");
            continue;
        }
        // Counts files only, so that it advances in step with the indexes of state.files, which
        // hold no directories. It moves before the comparison, letting waiting workers go on while
        // this file is read.
        state.comparer_position.fetch_add(1);
        auto source = tree.files.find(node.path);
        if (source == tree.files.end())
            return fail(WriterErrorKind::InvalidInput, "unexpected archived tree file");
        OW_TRY(compare_file(comparison, node, source->second));
    }
    return {};
}

Status verify_tree_worker(Comparison& comparison, ReadAheadState& state,
                          const std::vector<TreeNode>& nodes, const DeclaredTree& tree) {
    std::vector<Thread> threads;
    const unsigned count = read_ahead_thread_count(available_processors());
    for (unsigned i = 0; i < count; ++i) {
        // A thread that cannot be started only means less warming.
        if (auto thread = Thread::start("", 0, [&state] { verify_read_ahead_worker(state); }))
            threads.push_back(std::move(*thread));
    }
    // The outcome is held and not returned at once, because the threads use state, which lives in
    // the caller's frame, and must be joined first.
    Status outcome = compare_nodes(comparison, state, nodes, tree);
    // Must come before the joins: a worker waiting for the window to move would otherwise never
    // leave its loop after an early failure.
    state.finished.store(true, std::memory_order_release);
    for (Thread& thread : threads)
        thread.join();
    return outcome;
}

Status verify_item(Comparison& comparison, WriterMemory& memory, const TreeVerificationItem& item) {
    OW_TRY(check_write_cancelled(comparison.options));
    const SnapshotRow& row = *OW_TRY(find_verified_snapshot(comparison.index, item.identity));
    if (!item.tree)
        return fail(WriterErrorKind::InvalidInput, "tree verification snapshot absent");
    const DeclaredTree& tree = *item.tree;
    // Each item's node charge is temporary. The level is saved here and restored after the body,
    // so charges do not add up across snapshots.
    const uint64_t before = memory.current;
    OW_TRY(charge_writer_memory(memory, node_charge(tree), "tree verification nodes"));
    // The checks sit in a lambda so that each early return inside it still passes through the
    // restore of memory.current.
    auto body = [&]() -> Status {
        std::vector<TreeNode> nodes;
        TreeVisitSet visited;
        uint64_t logical_size = 0;
        OW_TRY(validate_snapshot_tree(row.root_directory, "", 0, comparison.index.manifest, visited,
                                      nodes, logical_size));
        // compare_nodes looks up archived nodes in the source but never the reverse. Equal counts
        // close that gap: with distinct archived paths, a source node absent from the archive
        // makes the numbers differ.
        if (nodes.size() != tree.files.size() + tree.directories.size())
            return fail(WriterErrorKind::InvalidInput,
                        "archived tree node count differs from source");
        ReadAheadState state;
        // Nodes that cannot be matched are left out quietly, as compare_nodes reports them when it
        // gets there. The pointers refer into tree.files, which stays unchanged while the workers
        // run.
        for (const TreeNode& node : nodes) {
            if (node.kind != EntryKind::File || !is_valid_utf8(node.path))
                continue;
            if (auto source = tree.files.find(node.path); source != tree.files.end())
                state.files.push_back(&source->second);
        }
        return verify_tree_worker(comparison, state, nodes, tree);
    };
    Status outcome = body();
    memory.current = before;
    return outcome;
}

}  // namespace

unsigned read_ahead_thread_count(unsigned processors) {
    // Tested before the clamp, which would turn 0 into 2. Known counts of 1, 4 and 16 give 2, 4
    // and 8.
    if (processors == 0)
        return 1;
    return std::clamp(processors, 2u, 8u);
}

void verify_read_ahead_worker(ReadAheadState& state) {
    while (true) {
        // The atomic increment gives each index to one worker only, so no two of them warm the
        // same list entry.
        const uint64_t i = state.next_index.fetch_add(1);
        if (i >= state.files.size())
            return;
        // With the comparer at 10, index 266 goes ahead and 267 waits. This bounds how much is
        // cached before the comparison gets to use it.
        while (i > state.comparer_position.load() + kReadAheadWindow) {
            // Without this test a worker could sleep forever once the comparison has stopped and
            // its position no longer moves.
            if (state.finished.load(std::memory_order_acquire))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Covers an index that never had to wait, so that no further file is opened after the
        // comparison ends.
        if (state.finished.load(std::memory_order_acquire))
            return;
        const TreeFile& file = *state.files[i];
        if (file.qel_entry)
            continue;
        if (auto opened = open_source_extent(file))
            (void)opened->start_reading(file.offset, file.size);
    }
}

void read_ahead_copy(const TreeFile& file) {
    // The package is opened directly because open_source_extent refuses compressed entries. The
    // range is the stored size, that is, the bytes as they lie in the package.
    if (file.qel_entry) {
        if (auto opened = File::open(*file.qel_entry->qel_path, OpenMode::ReadOnly))
            (void)opened->start_reading(file.qel_entry->data_offset, file.qel_entry->stored_size);
        return;
    }
    if (auto opened = open_source_extent(file))
        (void)opened->start_reading(file.offset, file.size);
}

Result<uint64_t> verify_tree_against_sources(const std::string& archive_path,
                                             const std::vector<TreeVerificationItem>& items,
                                             const WriterOptions& options) {
    OW_TRY(validate_writer_options(options));
    const SharedArchiveView view = OW_TRY(open_archive_view(archive_path, options));
    const FileArchiveSource& source = *view->source;
    const ArchiveIndex& index = view->index;
    // A local copy that starts from what opening the view has charged, so the later charges count
    // on top of that and leave the view's own figures alone.
    WriterMemory memory = view->memory;
    memory.limit = options.memory_limit;
    // The archive is proved consistent in itself first, so a difference found later concerns the
    // source and not damaged archive content.
    OW_TRY(verify_archive_contents(source, index, options));
    OW_TRY(charge_writer_memory(memory, kComparisonScratch,
                                "tree byte comparison scratch and decoder"));
    Comparison comparison{view->file, index, options};
    for (const TreeVerificationItem& item : items)
        OW_TRY(verify_item(comparison, memory, item));
    return comparison.compared;
}

}  // namespace ordwick
