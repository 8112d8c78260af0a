// The stored blocks of an archive proven for its restoration recipe ahead of
// the recipe, on threads beside the extraction: each decoded, checked against
// its CRC-32C granules and, when compressed, made again with the pair the
// recipe's parameter search tries first.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/options.h"
#include "platform/thread.h"
#include "reader/archive_records.h"
#include "reader/decoded_blocks.h"

namespace ordwick {

// The pair that a recipe's parameter search tries first on its first block.
inline constexpr std::pair<uint8_t, uint8_t> kFirstZstdParameters{3, 20};

// What one thread of the proofs holds at most: a stored frame and its logical
// bytes, the frame made again and the compression context that makes it, a
// block handed over that it proves, and its share of the blocks handed over
// and waiting, and of the buffers kept for the next ones.
inline constexpr uint64_t kAheadProofBytes = 12 * 1024 * 1024;

// One block proven ahead: its record as the proof read it, and, for a
// compressed block of at least the recipe's smallest stored size, whether
// `kFirstZstdParameters` make its stored frame again.
struct AheadProof {
    StoredBlockRecord block;
    bool tried = false;
    bool matches = false;
};

class AheadProofQueue;

// Proves the blocks on `threads` threads ("tq-proof-ahead") from construction
// on. The blocks that the extraction's readers decode and check are handed
// over (`hand_over`) and proven from those bytes, without a second decode;
// the threads take those first and, while none wait, decode the rest
// themselves from the archive's end backwards, so that the two meet. Each
// block is proven once. Only intact blocks are recorded: a block that fails
// is left to the recipe, which meets the failure itself. The threads read the
// archive alone, with buffers for one block each, and the blocks waiting are
// held within their share of `kAheadProofBytes` (the caller makes sure the
// budget holds them). Destroying it stops and waits for the threads.
class BlockProofsAhead {
  public:
    // `before_proving` (for tests) runs on the proofs' first thread once the
    // blocks are known, before any is taken, with what `hand_over` gives.
    BlockProofsAhead(
        const std::string& archive_path, const WriterOptions& options, uint32_t threads,
        std::function<void(const std::shared_ptr<DecodedBlocks>&)> before_proving = {});
    ~BlockProofsAhead();
    BlockProofsAhead(const BlockProofsAhead&) = delete;
    BlockProofsAhead& operator=(const BlockProofsAhead&) = delete;

    // Where the extraction's readers hand their checked blocks (through
    // `WriterOptions::decoded_blocks`); offers made once the proofs stopped
    // are turned down.
    std::shared_ptr<DecodedBlocks> hand_over() const;
    // Stops the threads where they are and gives what they proved, by block
    // id (empty when the archive could not be opened).
    std::vector<std::optional<AheadProof>> take();
    // Waits until every block is proven (tests use it to know what `take`
    // gives).
    void finish();
    // How many blocks were proven from bytes handed over.
    size_t handed_blocks() const { return handed_blocks_.load(); }

  private:
    void stop();

    WriterOptions options_;  // with a cancel token of its own
    std::shared_ptr<AheadProofQueue> queue_;
    std::vector<std::optional<AheadProof>> proofs_;
    std::vector<Thread> threads_;
    std::atomic<size_t> handed_blocks_{0};
};

}  // namespace ordwick
