// Proving that an archive holds exactly the files of the source trees it was
// converted from: every archived node matched to a source node and every file
// compared byte for byte, while read-ahead threads warm the source files.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"
#include "import/declared_tree.h"

namespace ordwick {

// One snapshot to verify and the source tree it was converted from.
struct TreeVerificationItem {
    Digest identity{};
    std::shared_ptr<const DeclaredTree> tree;
};

// Read-ahead threads stay at most this many files ahead of the comparison.
inline constexpr uint64_t kReadAheadWindow = 256;

// What the comparing thread and the read-ahead threads of one snapshot share.
struct ReadAheadState {
    std::vector<const TreeFile*> files;  // source files in archived node order
    std::atomic<uint64_t> next_index{0};
    std::atomic<uint64_t> comparer_position{0};
    std::atomic<bool> finished{false};
};

// Opens and fully validates the archive (content included), then for each
// item in order walks the snapshot's archived tree, matches it node for node
// with the source tree and compares every file with its source in 64 KiB
// slices; the source reader proves each file's length and recorded digest at
// its end. Returns the number of bytes compared.
Result<uint64_t> verify_tree_against_sources(const std::string& archive_path,
                                             const std::vector<TreeVerificationItem>& items,
                                             const WriterOptions& options);

// The read-ahead threads per snapshot: the processor count clamped to 2..8,
// 1 when the count is unknown (0).
unsigned read_ahead_thread_count(unsigned processors);

// The body of one read-ahead thread: takes the next list entry while it lies
// within the window ahead of the comparison and asks the system to cache that
// source file, until the list ends or the comparison has finished. QEL-backed
// files are skipped; every failure is dropped.
void verify_read_ahead_worker(ReadAheadState& state);

// Asks the system to bring one source file (or its stretch of a QEL package)
// into the file cache, copying nothing out; every failure is dropped.
void read_ahead_copy(const TreeFile& file);

}  // namespace ordwick
