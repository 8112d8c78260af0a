// The restoration recipe's stream decoder and the tap that measures it.
#include "restore/recipe_decoder.h"

#include <zstd.h>

#include <algorithm>

#include "restore/restoration_format.h"

namespace ordwick {

// Streams the decoded bytes of a Zstandard recipe file in pieces no larger than the caller's
// buffer. The stream object takes over both the file and the Zstandard context once the window
// limit is set, and carries its input position and frame state from one read to the next. The tap
// wraps a byte source and describes only what has been read through it so far.
Result<std::unique_ptr<RecipeStreamDecoder>> RecipeStreamDecoder::open(File file) {
    ZSTD_DStream* stream = ZSTD_createDStream();
    if (stream == nullptr)
        return fail(WriterErrorKind::Io, "unable to create Zstandard decompression context");
    const size_t code = ZSTD_DCtx_setParameter(stream, ZSTD_d_windowLogMax, kRecipeMaxWindowLog);
    if (ZSTD_isError(code)) {
        ZSTD_freeDStream(stream);
        return fail(WriterErrorKind::Io, ZSTD_getErrorName(code));
    }
    return std::unique_ptr<RecipeStreamDecoder>(new RecipeStreamDecoder(std::move(file), stream));
}

RecipeStreamDecoder::RecipeStreamDecoder(File file, void* stream)
    : file_(std::move(file)), stream_(stream), input_(kRecipeCopyPiece) {}

RecipeStreamDecoder::~RecipeStreamDecoder() {
    ZSTD_freeDStream(static_cast<ZSTD_DStream*>(stream_));
}

IoResult<size_t> RecipeStreamDecoder::read(MutableByteSpan buffer) {
    if (buffer.empty())
        return size_t{0};
    auto* stream = static_cast<ZSTD_DStream*>(stream_);
    for (;;) {
        // Input left over from an earlier call is used up first. After end of file the decoder is
        // still called, since it may hold output that did not fit before.
        if (input_pos_ == input_end_ && !file_done_) {
            const size_t n = OW_TRY(file_.read_at(input_, file_offset_));
            file_offset_ += n;
            input_pos_ = 0;
            input_end_ = n;
            file_done_ = n == 0;
        }
        ZSTD_inBuffer in{input_.data(), input_end_, input_pos_};
        ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
        const size_t code = ZSTD_decompressStream(stream, &out, &in);
        input_pos_ = in.pos;
        if (ZSTD_isError(code))
            return std::unexpected(IoError::other(ZSTD_getErrorName(code)));
        // Zero means a frame is complete and flushed. A later call without progress returns
        // nonzero and must not clear the flag, or a complete file would end as cut short. An empty
        // file never sets it and fails.
        if (code == 0)
            frame_done_ = true;
        else if (out.pos > 0 || in.pos < in.size)
            frame_done_ = false;
        if (out.pos > 0)
            return out.pos;
        if (file_done_ && input_pos_ == input_end_) {
            // The whole file was consumed: a frame cut short is an error.
            if (!frame_done_)
                return std::unexpected(IoError::unexpected_eof());
            return size_t{0};
        }
    }
}

IoResult<size_t> RecipeTap::read(MutableByteSpan buffer) {
    const size_t n = OW_TRY(inner_->read(buffer));
    count_ += n;
    if (n >= tail_.size()) {
        std::copy_n(buffer.begin() + static_cast<ptrdiff_t>(n - tail_.size()), tail_.size(),
                    tail_.begin());
    } else if (n > 0) {
        // For n = 5, kept bytes 5 to 31 move to 0 to 26 and the new ones fill 27 to 31.
        std::move(tail_.begin() + static_cast<ptrdiff_t>(n), tail_.end(), tail_.begin());
        std::copy_n(buffer.begin(), n, tail_.end() - static_cast<ptrdiff_t>(n));
    }
    return n;
}

Digest RecipeTap::last_digest() const {
    Digest digest{};
    std::copy(tail_.begin(), tail_.end(), digest.begin());
    return digest;
}

Result<File> open_folder_recipe(const PinnedRoot& root) {
    return open_pinned_relative(root, kRestorationRecipeName);
}

}  // namespace ordwick
