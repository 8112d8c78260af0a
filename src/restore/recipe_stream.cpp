// Hashing and budget checks on the restoration recipe's streams.
#include "restore/recipe_stream.h"

#include <algorithm>

namespace ordwick {

IoResult<size_t> HashingRecipeWriter::hashing_recipe_write(ByteSpan bytes) {
    auto accepted = encoder_->write(bytes);
    if (!accepted)
        return accepted;
    // The count is clamped because `first(n)` must stay inside the buffer even if an encoder
    // reports more than it was given.
    const size_t n = std::min(*accepted, bytes.size());
    hash_.update(bytes.first(n));
    written_ += n;
    return n;
}

IoResult<void> HashingRecipeWriter::write_all(ByteSpan bytes) {
    while (!bytes.empty()) {
        const size_t n = OW_TRY(hashing_recipe_write(bytes));
        // Zero progress leaves `bytes` unchanged, so without this the loop would never end.
        if (n == 0)
            return std::unexpected(IoError::other("failed to write whole buffer"));
        bytes = bytes.subspan(n);
    }
    return {};
}

IoResult<size_t> ExpansionLimitedReader::expansion_limited_read(MutableByteSpan buffer) {
    auto count = decoder_->read(buffer);
    if (!count)
        return count;
    // The size is known only after the decoder has read, so the buffer may be filled already;
    // allowance, hash and count stay as they were.
    if (*count > allowance_)
        return std::unexpected(IoError::other("restoration expansion exceeds budget"));
    allowance_ -= *count;
    hash_.update(ByteSpan(buffer.data(), *count));
    read_ += *count;
    return *count;
}

}  // namespace ordwick
