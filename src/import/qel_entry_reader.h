// Reading one QEL file entry as a stream that proves at its end that exactly the
// declared number of bytes with the declared SHA-256 came out.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/checksum.h"
#include "base/error.h"
#include "base/options.h"
#include "base/reader.h"
#include "import/qel_source_file.h"

namespace ordwick {

inline constexpr size_t kQelMaxReadBytes = 1 << 20;

// The I/O error "QEL: {entry}: {message}".
IoError qel_read_error(std::string_view entry_name, std::string_view message);

class QelEntryReader final : public ByteSource {
  public:
    QelEntryReader(std::string entry_name, std::unique_ptr<ByteSource> inner, uint64_t size,
                   const Digest& expected, CancelToken cancel);
    // At most 1 MiB per call; 0 only at the verified end.
    IoResult<size_t> read(MutableByteSpan buffer) override;

  private:
    std::string entry_name_;
    std::unique_ptr<ByteSource> inner_;
    uint64_t remaining_ = 0;
    CancelToken cancel_;
    Sha256 hasher_;
    Digest expected_{};
    bool finished_ = false;
};

// The decoded content of an entry whose stored bytes `stored` yields: one
// Zstandard stream when `codec` is 1 and the entry is not empty, else `stored`
// itself. A decoder that cannot be made is an Io error.
Result<std::unique_ptr<ByteSource>> decode_qel_stored(std::unique_ptr<ByteSource> stored,
                                                      uint8_t codec, uint64_t decoded_size);

// Opens a fresh handle on the entry's QEL file positioned at its data, with a
// Zstandard stream decoder over a compressed entry. Failures are Io errors.
Result<std::unique_ptr<QelEntryReader>> open_qel_entry(const QelSourceFile& entry,
                                                       CancelToken cancel);

// The whole verified content of an entry (callers bound its decoded size first).
// Open and read failures are Io errors with the reader's text.
Result<Bytes> read_qel_entry_bytes(const QelSourceFile& entry, CancelToken cancel);

}  // namespace ordwick
