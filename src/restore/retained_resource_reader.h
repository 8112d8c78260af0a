// The reader of one retained source-resource file of the archive an edited
// folder came from: its stored blocks, staged in the metadata store's file,
// decoded one at a time and checked against their granule CRCs and the file's
// SHA-256.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/block_compression.h"
#include "base/bytes.h"
#include "base/checksum.h"
#include "base/options.h"
#include "base/reader.h"
#include "platform/file.h"
#include "reader/archive_records.h"

namespace ordwick {

// Opens the staging file and makes its decoder at the first read, and closes
// the file and frees its buffers once the last byte has been delivered and the
// file's SHA-256 checked, so that many readers may wait in a plan without
// holding files. `blocks` are the file's block records, each payload offset
// being the block's offset in the staging file. Failures are `Io`: "retained
// resource block is absent", "retained resource data is unavailable or
// corrupt; regenerate the extraction recipe before editing", "retained source
// resource SHA-256 mismatch"; cancellation "archive write cancelled".
class RetainedResourceReader final : public ByteSource {
  public:
    RetainedResourceReader(std::string staging_path, std::vector<StoredBlockRecord> blocks,
                           uint32_t chunk_size, uint64_t size, const Digest& expected_digest,
                           const WriterOptions& options);

    IoResult<size_t> read(MutableByteSpan buffer) override;
    bool is_open() const { return file_.has_value(); }

  private:
    IoResult<void> finish_digest();
    IoResult<void> load_block(uint64_t number);

    std::string path_;
    std::vector<StoredBlockRecord> blocks_;
    uint32_t chunk_size_ = 0;
    uint64_t size_ = 0;
    Digest expected_{};
    WriterOptions options_;
    std::optional<File> file_;
    ZstdDecoder decoder_;
    Bytes frame_;
    Bytes decoded_;
    std::optional<uint64_t> decoded_number_;
    uint64_t position_ = 0;
    Sha256 hasher_;
    bool checked_ = false;
};

}  // namespace ordwick
