// Verified re-reading of inventoried source files and the namespace digest.
#include "import/verified_source.h"

#include <algorithm>

#include "base/bytes.h"

namespace ordwick {

namespace {

// Reads source files again after the inventory and detects whether they have changed.
// open_source_extent checks an extent and positions a handle on it, and VerifiedSourceReader
// streams from that handle, holding back the end of stream until its length and digest checks
// pass. A caller therefore has to read until it gets 0; stopping after the last byte skips those
// checks. Separately, rehash_source_namespace walks the source directories again and compares a
// digest of names, sizes and times, without reading file content.
constexpr size_t kMaxVerifiedRead = 64 * 1024;
constexpr uint64_t kNamespaceEntryCharge = 1024;

WriterError changed_type() {
    return invalid_input_error("source size/type changed");
}

IoError read_failure(const char* text) {
    return IoError::other(text);
}

}  // namespace

Result<File> open_source_extent(const TreeFile& file) {
    if (file.qel_entry) {
        // Offsets in the file's own bytes do not map to positions in a compressed entry, so only
        // codec 0 can be served by seeking into the package.
        if (file.qel_entry->codec != 0)
            return std::unexpected(
                invalid_input_error("compressed QEL file has no positioned access"));
        auto opened = File::open(*file.qel_entry->qel_path, OpenMode::ReadOnly);
        if (!opened)
            return std::unexpected(io_error(opened.error()));
        if (auto sought = opened->seek_set(file.qel_entry->data_offset); !sought)
            return std::unexpected(io_error(sought.error()));
        return std::move(*opened);
    }

    File handle;
    // A pinned root takes precedence over plain_path, and the path is then resolved relative to
    // that root.
    if (file.pinned_root) {
        handle = OW_TRY(open_pinned_relative(*file.pinned_root, file.source_path));
    } else if (!file.plain_path) {
        return std::unexpected(invalid_input_error("source missing"));
    } else {
        auto opened = File::open(*file.plain_path, OpenMode::ReadOnly);
        if (!opened)
            return std::unexpected(io_error(opened.error()));
        handle = std::move(*opened);
    }

    auto info = handle.info();
    if (!info)
        return std::unexpected(io_error(info.error()));
    // Only a regular file has a length to check; a directory, link or device is
    // not the file the inventory listed.
    if (!info->is_regular)
        return std::unexpected(changed_type());
    // The sum is checked because a wrapped end would be small and pass the length test below.
    auto end = checked_add(file.offset, file.size, "source extent overflow");
    if (!end)
        return std::unexpected(invalid_input_error("source extent overflow"));
    info = handle.info();
    if (!info)
        return std::unexpected(io_error(info.error()));
    // An extent at offset 100 with 50 bytes needs a file of at least 150. A longer one is accepted
    // here, since an unpinned extent may be part of a larger file.
    if (info->size < *end)
        return std::unexpected(changed_type());
    // Below a pinned root the extent is the whole file, so even one added byte is a change.
    if (file.pinned_root && info->size != file.size)
        return std::unexpected(invalid_input_error("source file changed length"));
    if (auto sought = handle.seek_set(file.offset); !sought)
        return std::unexpected(io_error(sought.error()));
    return handle;
}

VerifiedSourceReader::VerifiedSourceReader(File handle, uint64_t size,
                                           std::optional<Digest> expected_digest, bool check_length,
                                           CancelToken cancel)
    : handle_(std::move(handle)),
      remaining_(size),
      expected_length_(size),
      cancel_(std::move(cancel)),
      expected_digest_(expected_digest),
      check_length_(check_length) {}

// Delivers data while remaining_ is above zero and runs the closing checks on the first non-empty
// read after that. A read may return less than was asked for, so callers must loop.
IoResult<size_t> VerifiedSourceReader::read(MutableByteSpan buffer) {
    // This 0 says nothing about the end of the file; no check has run.
    if (buffer.empty())
        return 0;
    if (cancel_requested(&cancel_))
        return std::unexpected(read_failure("import cancelled"));
    if (remaining_ > 0) {
        size_t want =
            static_cast<size_t>(std::min<uint64_t>({remaining_, buffer.size(), kMaxVerifiedRead}));
        auto got = handle_.read(buffer.first(want));
        if (!got)
            return got;
        // The handle ended while bytes were still due, so the file shrank after it was opened.
        // Passing the 0 on would look like a proper end of stream.
        if (*got == 0)
            return std::unexpected(read_failure("source truncated"));
        // Hashing is skipped when there is no digest to compare with. Only the bytes really read
        // are added, not the whole request.
        if (expected_digest_)
            hasher_.update(ByteSpan(buffer.data(), *got));
        remaining_ -= *got;
        return got;
    }
    // Repeated reads at the end return 0 without finishing the hasher a second time. The flag is
    // set only after the checks succeed.
    if (finished_)
        return 0;
    if (check_length_) {
        auto info = handle_.info();
        if (!info)
            return std::unexpected(info.error());
        if (info->size != expected_length_)
            return std::unexpected(read_failure("source length changed"));
    }
    Digest digest = hasher_.finish();
    if (expected_digest_ && digest != *expected_digest_)
        return std::unexpected(read_failure("source SHA-256 changed after inventory"));
    finished_ = true;
    return 0;
}

Result<VerifiedSourceReader> open_verified_source_reader(const TreeFile& file,
                                                         const CancelToken& cancel) {
    return open_verified_source_prefix(file, file.size, cancel);
}

Result<VerifiedSourceReader> open_verified_source_prefix(const TreeFile& file, uint64_t length,
                                                         const CancelToken& cancel) {
    if (file.qel_entry)
        return std::unexpected(invalid_input_error("a QEL file is read by the writer only"));
    File handle = OW_TRY(open_source_extent(file));
    const uint64_t delivered = std::min(length, file.size);
    // For a file of 120 bytes and a length of 100 the digest is dropped, because a hash over 100
    // bytes cannot be held against one over 120.
    const std::optional<Digest> digest =
        delivered == file.size ? file.content_sha256 : std::optional<Digest>();
    return VerifiedSourceReader(std::move(handle), delivered, digest, file.pinned_root != nullptr,
                                cancel);
}

void hash_tree_entry(Sha256& state, std::string_view tree_path, const SourceEntry& entry) {
    ByteWriter out;
    // The length in front of the path keeps the boundary between path and following fields
    // unambiguous, so two different entry sequences do not feed the same bytes to the digest.
    out.u32(static_cast<uint32_t>(tree_path.size()));
    out.text(tree_path);
    out.u8(entry.is_dir ? 1 : 0);
    out.u64(entry.is_dir ? 0 : entry.size);
    out.u64(entry.is_dir ? 0 : entry.modified);
    state.update(out.buffer());
}

Status verify_program_view_namespace(const PinnedRoot& root, std::string_view directory,
                                     std::string_view tree_path,
                                     const std::set<std::string>& program_views, Sha256& state,
                                     NamespaceWalkCounters& counters, const ImportLimits& limits,
                                     const CancelToken& cancel) {
    OW_TRY(check_import_cancelled(cancel));
    // Caps the listing by whichever budget is tighter. With 1000 nodes allowed and 400 visited,
    // 600 remain; with 1048576 bytes allowed and 102400 charged, 924 entries fit, so the limit is
    // 600.
    uint64_t entry_limit = std::min(
        saturating_sub(limits.max_nodes, counters.entries_visited),
        saturating_sub(limits.inventory_bytes, counters.memory_charged) / kNamespaceEntryCharge);
    auto entries = OW_TRY(scan_source_tree(root, directory, entry_limit));
    uint64_t charge = entries.size() * kNamespaceEntryCharge;
    counters.memory_charged += charge;
    // Gives the charge back on each way out, errors included. memory_charged thus covers only the
    // listings open along the current recursion path, while entries_visited keeps growing over the
    // whole walk.
    struct Release {
        NamespaceWalkCounters& counters;
        uint64_t charge;
        ~Release() { counters.memory_charged -= charge; }
    } release{counters, charge};

    for (const SourceEntry& entry : entries) {
        counters.entries_visited += 1;
        if (counters.entries_visited > limits.max_nodes)
            return std::unexpected(resource_limit_error("namespace verification budget"));
        std::string child_tree =
            tree_path.empty() ? entry.name : std::string(tree_path) + "/" + entry.name;
        OW_TRY(validate_portable_path(child_tree, limits));
        std::string child_source =
            directory.empty() ? entry.name : std::string(directory) + "/" + entry.name;
        // Hashed before the program view test, so a view's own entry counts although its content
        // does not. The digest depends on the order of entries, which must match the order used at
        // inventory.
        hash_tree_entry(state, child_tree, entry);
        // An empty tree_path marks the top level; a deeper directory with the same name is walked
        // as usual.
        if (tree_path.empty() && program_views.contains(child_tree)) {
            if (!entry.is_dir)
                return std::unexpected(
                    invalid_input_error("child Program view is not a directory"));
            continue;
        }
        if (entry.is_dir) {
            OW_TRY(verify_program_view_namespace(root, child_source, child_tree, program_views,
                                                 state, counters, limits, cancel));
        }
    }
    return {};
}

Status rehash_source_namespace(const DeclaredTree& tree, const ImportLimits& limits,
                               const CancelToken& cancel) {
    if (!tree.source_root)
        return std::unexpected(invalid_input_error("source missing"));
    Sha256 state;
    NamespaceWalkCounters counters;
    // The walk starts at the prefix but with an empty tree path, so hashed paths are relative to
    // the tree and do not include the prefix.
    OW_TRY(verify_program_view_namespace(*tree.source_root, tree.prefix, "", tree.program_views,
                                         state, counters, limits, cancel));
    if (state.finish() != tree.namespace_sha256)
        return std::unexpected(invalid_input_error("source namespace changed during conversion"));
    return {};
}

}  // namespace ordwick
