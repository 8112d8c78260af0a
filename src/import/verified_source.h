// Reading the files of an inventoried tree again: the extent opened and checked
// against what the inventory saw (kind and length), the reader whose end of stream
// proves the length and digest, and the namespace digest of a whole tree.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/checksum.h"
#include "base/error.h"
#include "base/options.h"
#include "base/reader.h"
#include "import/declared_tree.h"
#include "import/import_limits.h"
#include "import/pinned_root.h"
#include "platform/file.h"

namespace ordwick {

// An owned handle positioned at the start of the file's extent, after checking
// that the file is still a file long enough for it (and, below a pinned root,
// exactly as long as the extent).
Result<File> open_source_extent(const TreeFile& file);

// One open source file read once from start to end. Each read moves at most
// 64 KiB; the read that returns 0 first checks the file's length (below a pinned
// root) and the content digest (when the inventory recorded one). Failures are
// I/O errors carrying only their text.
class VerifiedSourceReader final : public ByteSource {
  public:
    VerifiedSourceReader(File handle, uint64_t size, std::optional<Digest> expected_digest,
                         bool check_length, CancelToken cancel);
    IoResult<size_t> read(MutableByteSpan buffer) override;

  private:
    Sha256 hasher_;
    File handle_;
    uint64_t remaining_;
    uint64_t expected_length_;
    CancelToken cancel_;
    std::optional<Digest> expected_digest_;
    bool finished_ = false;
    bool check_length_;
};

// A reader over `file`; a QEL entry is refused (the writer reads those itself).
Result<VerifiedSourceReader> open_verified_source_reader(const TreeFile& file,
                                                         const CancelToken& cancel);

// A reader over the first `length` bytes of `file` (at most its size), opened
// with the same checks. Its end read proves the length against `length`, so a
// file below a pinned root that is longer fails there with "source length
// changed"; the recorded digest, which covers the whole file, is checked only
// when `length` is the whole size.
Result<VerifiedSourceReader> open_verified_source_prefix(const TreeFile& file, uint64_t length,
                                                         const CancelToken& cancel);

// Feeds one entry to the namespace digest: the tree path's length (u32) and bytes,
// 1 for a directory or 0 for a file, then the size and last-write time (u64, both
// 0 for a directory), little-endian.
void hash_tree_entry(Sha256& state, std::string_view tree_path, const SourceEntry& entry);

// What the namespace re-walk has used so far.
struct NamespaceWalkCounters {
    uint64_t entries_visited = 0;
    uint64_t memory_charged = 0;
};

// Walks the directory `directory` (relative to the pinned root; its tree path is
// `tree_path`, empty at the top) depth first into the digest; top-level program
// views contribute their own entry only.
Status verify_program_view_namespace(const PinnedRoot& root, std::string_view directory,
                                     std::string_view tree_path,
                                     const std::set<std::string>& program_views, Sha256& state,
                                     NamespaceWalkCounters& counters, const ImportLimits& limits,
                                     const CancelToken& cancel);

// Re-walks the tree of `tree` and fails with "source namespace changed during
// conversion" when its digest differs from the one the inventory took.
Status rehash_source_namespace(const DeclaredTree& tree, const ImportLimits& limits,
                               const CancelToken& cancel);

}  // namespace ordwick
