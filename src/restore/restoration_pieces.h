// Producing the blocks of a restoration recipe's `Block` operations from the
// extracted files: one open file at a time, read through a 128 KiB buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"
#include "import/pinned_root.h"
#include "platform/file.h"
#include "restore/restoration_format.h"

namespace ordwick {

class RestorationPieceProducer {
  public:
    RestorationPieceProducer(const PinnedRoot& root, const std::vector<RestorationNode>& nodes,
                             const WriterOptions& options)
        : root_(&root), nodes_(&nodes), options_(options), buffer_(kRecipeCopyPiece) {}

    // The stored form of `block`: its pieces made from the files, then
    // compressed as recorded on `compressor`; its length must be the
    // recorded one.
    Result<Bytes> produce_stored_block(const RestorationBlock& block,
                                       RestorationCompressor& compressor);

  private:
    Status read_file(uint32_t node, uint64_t offset, MutableByteSpan out);
    Status append_piece(const RestorationPiece& piece, Bytes& block);

    const PinnedRoot* root_;
    const std::vector<RestorationNode>* nodes_;
    WriterOptions options_;
    std::optional<uint32_t> open_node_;
    std::optional<File> file_;
    Bytes buffer_;
    uint64_t buffer_offset_ = 0;
    uint64_t buffer_length_ = 0;
};

// Bytes of a block that come from files (everything but its literal pieces).
uint64_t file_derived_bytes(const RestorationBlock& block);

}  // namespace ordwick
