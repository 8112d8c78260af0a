// Reading a folder's restoration recipe back: the buffered Zstandard stream
// decoder over the recipe file, and a tap below the recipe reader that counts
// the decoded bytes and keeps the last 32 of them (the stored stream digest).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "base/reader.h"
#include "import/pinned_root.h"
#include "platform/file.h"

namespace ordwick {

inline constexpr int kRecipeMaxWindowLog = 23;

// The decoded content of a Zstandard file, read sequentially through a
// 128 KiB input buffer; the decoder refuses windows above 2^23.
class RecipeStreamDecoder final : public ByteSource {
  public:
    static Result<std::unique_ptr<RecipeStreamDecoder>> open(File file);
    ~RecipeStreamDecoder() override;
    IoResult<size_t> read(MutableByteSpan buffer) override;

  private:
    RecipeStreamDecoder(File file, void* stream);
    File file_;
    void* stream_;  // ZSTD_DStream
    Bytes input_;
    size_t input_pos_ = 0;
    size_t input_end_ = 0;
    uint64_t file_offset_ = 0;
    bool file_done_ = false;
    bool frame_done_ = false;
};

// Passes reads through, counting bytes and remembering the last 32.
class RecipeTap final : public ByteSource {
  public:
    explicit RecipeTap(ByteSource& inner) : inner_(&inner) {}
    IoResult<size_t> read(MutableByteSpan buffer) override;
    uint64_t count() const { return count_; }
    // The last 32 bytes read (the stored digest once `End` was accepted).
    Digest last_digest() const;

  private:
    ByteSource* inner_;
    uint64_t count_ = 0;
    std::array<uint8_t, 32> tail_{};
};

// The recipe ".tqrestore.zst" below the pinned folder, opened for reading.
Result<File> open_folder_recipe(const PinnedRoot& root);

}  // namespace ordwick
