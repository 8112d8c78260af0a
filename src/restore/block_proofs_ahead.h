// The stored blocks of an archive proven for its restoration recipe ahead of
// the recipe, on threads beside the extraction: each decoded, checked against
// its CRC-32C granules and, when compressed, made again with the pair the
// recipe's parameter search tries first.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/options.h"
#include "platform/thread.h"
#include "reader/archive_records.h"

namespace ordwick {

// The pair that a recipe's parameter search tries first on its first block.
inline constexpr std::pair<uint8_t, uint8_t> kFirstZstdParameters{3, 20};

// What one thread of the proofs holds at most: a stored frame and its logical
// bytes, the frame made again and the compression context that makes it.
inline constexpr uint64_t kAheadProofBytes = 8 * 1024 * 1024;

// One block proven ahead: its record as the proof read it, and, for a
// compressed block of at least the recipe's smallest stored size, whether
// `kFirstZstdParameters` make its stored frame again.
struct AheadProof {
    StoredBlockRecord block;
    bool tried = false;
    bool matches = false;
};

// Proves the blocks in archive order on `threads` threads ("tq-proof-ahead")
// from construction on. Only intact blocks are recorded: a block that fails
// is left to the recipe, which meets the failure itself. The threads read the
// archive alone, with buffers for one block each (the caller makes sure the
// budget holds them). Destroying it stops and waits for the threads.
class BlockProofsAhead {
  public:
    BlockProofsAhead(const std::string& archive_path, const WriterOptions& options,
                     uint32_t threads);
    ~BlockProofsAhead();
    BlockProofsAhead(const BlockProofsAhead&) = delete;
    BlockProofsAhead& operator=(const BlockProofsAhead&) = delete;

    // Stops the threads where they are and gives what they proved, by block
    // id (empty when the archive could not be opened).
    std::vector<std::optional<AheadProof>> take();
    // Waits until every block is proven (tests use it to know what `take`
    // gives).
    void finish();

  private:
    void stop();

    WriterOptions options_;  // with a cancel token of its own
    std::vector<std::optional<AheadProof>> proofs_;
    std::vector<Thread> threads_;
};

}  // namespace ordwick
