// The two stream adapters of the restoration recipe: the hashing write in
// front of its Zstandard encoder and the expansion-limited read behind its
// Zstandard decoder.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/checksum.h"
#include "base/reader.h"
#include "platform/file.h"

namespace ordwick {

// A stream encoder's write: takes a prefix of the bytes (possibly none) and
// says how many it accepted.
class RecipeStreamEncoder {
  public:
    virtual ~RecipeStreamEncoder() = default;
    virtual IoResult<size_t> write(ByteSpan bytes) = 0;
};

// Hashes exactly the bytes the encoder accepts: the running SHA-256 is that
// of the decoded recipe content.
class HashingRecipeWriter {
  public:
    explicit HashingRecipeWriter(RecipeStreamEncoder& encoder) : encoder_(&encoder) {}

    // One write of the encoder; its errors are returned unchanged.
    IoResult<size_t> hashing_recipe_write(ByteSpan bytes);
    // Writes the whole buffer; an encoder that accepts nothing fails with
    // "failed to write whole buffer".
    IoResult<void> write_all(ByteSpan bytes);
    uint64_t bytes_written() const { return written_; }
    Digest finish() { return hash_.finish(); }

  private:
    RecipeStreamEncoder* encoder_;
    Sha256 hash_;
    uint64_t written_ = 0;
};

// Reads a stream decoder within an expansion allowance; the running SHA-256 is
// that of the decoded content. A read that would go beyond the allowance fails
// with "restoration expansion exceeds budget" and changes nothing.
class ExpansionLimitedReader final : public ByteSource {
  public:
    ExpansionLimitedReader(ByteSource& decoder, uint64_t allowance)
        : decoder_(&decoder), allowance_(allowance) {}

    IoResult<size_t> read(MutableByteSpan buffer) override {
        return expansion_limited_read(buffer);
    }
    IoResult<size_t> expansion_limited_read(MutableByteSpan buffer);
    uint64_t allowance() const { return allowance_; }
    void set_allowance(uint64_t allowance) { allowance_ = allowance; }
    uint64_t bytes_read() const { return read_; }
    Digest finish() { return hash_.finish(); }

  private:
    ByteSource* decoder_;
    uint64_t allowance_ = 0;
    Sha256 hash_;
    uint64_t read_ = 0;
};

}  // namespace ordwick
