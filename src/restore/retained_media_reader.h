// The reader of one retained native Media payload of the archive an edited
// folder came from: its bytes from a file range, checked against their digest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/checksum.h"
#include "base/options.h"
#include "base/reader.h"
#include "platform/file.h"

namespace ordwick {

// Opens its file at the first read and closes it once the last byte has been
// checked, so that many readers may wait in a list without holding files. The
// SHA-256 is compared as soon as the last byte is read: a mismatch fails that
// read ("retained native media SHA-256 mismatch") and its bytes are not
// reported. Cancellation fails a read with "archive write cancelled". Reading
// again after the end returns 0.
class RetainedNativeMediaReader final : public ByteSource {
  public:
    RetainedNativeMediaReader(std::string path, uint64_t start, uint64_t length,
                              const Digest& expected_digest, const WriterOptions& options);

    IoResult<size_t> read(MutableByteSpan buffer) override;
    bool is_open() const { return file.has_value(); }

    std::optional<File> file;
    std::optional<Sha256> hasher;
    WriterOptions options;
    std::string path;
    uint64_t start = 0;
    uint64_t remaining = 0;
    Digest expected_digest{};

  private:
    IoResult<void> check_digest();
    uint64_t next_offset_ = 0;  // where the next byte lies in the file
};

}  // namespace ordwick
