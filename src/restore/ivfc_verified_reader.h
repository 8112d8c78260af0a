// A virtual section whose IVFC data level is handed out only from whole blocks
// checked against the tree as they are read, so that an extraction verifies
// the data it copies in the same pass that copies it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"
#include "base/seekable_source.h"
#include "restore/bktr_section_reader.h"
#include "restore/ivfc_verify.h"

namespace ordwick {

// Presents the whole of `section`. A read inside the data level loads each
// block it touches whole, checks it (IvfcBlockCheck) and serves its bytes; the
// last block stays loaded. Bytes outside the data level come from the section
// as they are. A failed check is an I/O error with the check's text, and the
// position is then kept. Seeking follows the section's rules.
class IvfcVerifiedReader final : public SeekableSource {
  public:
    IvfcVerifiedReader(std::unique_ptr<BktrSectionReader> section, const NcaHashData& hash_data,
                       const IvfcLevelPlan& data, const WriterOptions& options);
    ~IvfcVerifiedReader() override;

    // From now on the blocks after the last one loaded are read and checked
    // ahead on threads of their own ("tq-ivfc-ahead"), one per reader of
    // `ahead` (further readers of the same section), with at most `depth`
    // blocks being checked or waiting. A load takes its block from there when
    // it is on its way, and starts the threads again after its block
    // otherwise. Without a thread, nothing changes.
    void read_ahead(std::vector<std::unique_ptr<BktrSectionReader>> ahead, size_t depth);

    IoResult<size_t> read(MutableByteSpan buffer) override;
    IoResult<uint64_t> seek(SeekFrom target) override;
    uint64_t size() const { return section_->size(); }

    // Verifies, in order, every block of the data level that no read loaded.
    Status verify_rest();

  private:
    class Ahead;
    Status load(uint64_t block);

    std::unique_ptr<BktrSectionReader> section_;
    NcaHashData hash_data_;
    IvfcBlockCheck check_;
    const WriterOptions* options_;
    std::vector<bool> verified_;
    std::optional<uint64_t> loaded_;
    ByteSpan loaded_bytes_;  // the loaded block, zero-padded to the block size
    Bytes taken_;            // its bytes when the thread ahead checked it
    std::unique_ptr<Ahead> ahead_;
    uint64_t position_ = 0;
};

}  // namespace ordwick
