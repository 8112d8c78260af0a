// The chunk buffer pool's free list and the held chunk's own copy.
#include "archive/chunk_buffer.h"

#include <new>

namespace ordwick {

Result<HeldChunk> HeldChunk::copy_of(ByteSpan bytes, const char* message) {
    HeldChunk chunk;
    try {
        chunk.own_.assign(bytes.begin(), bytes.end());
    } catch (const std::bad_alloc&) {
        return fail(WriterErrorKind::ResourceLimit, message);
    }
    chunk.view_ = chunk.own_;
    return chunk;
}

ChunkBufferPool::ChunkBufferPool(size_t buffer_bytes) : shared_(std::make_shared<Shared>()) {
    shared_->buffer_bytes = buffer_bytes;
}

Result<std::shared_ptr<Bytes>> ChunkBufferPool::take(const char* message) {
    std::unique_ptr<Bytes> buffer;
    try {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->free.empty()) {
            buffer = std::move(shared_->free.back());
            shared_->free.pop_back();
        } else {
            buffer = std::make_unique<Bytes>(shared_->buffer_bytes);
            // Room on the free list for every buffer made, so that giving one
            // back never allocates.
            shared_->free.reserve(shared_->made + 1);
            shared_->made += 1;
        }
    } catch (const std::bad_alloc&) {
        return fail(WriterErrorKind::ResourceLimit, message);
    }
    // Should the holder's bookkeeping fail to allocate, the deleter already
    // took the buffer back.
    try {
        return std::shared_ptr<Bytes>(buffer.release(), [shared = shared_](Bytes* b) {
            std::lock_guard lock(shared->mutex);
            shared->free.emplace_back(b);
        });
    } catch (const std::bad_alloc&) {
        return fail(WriterErrorKind::ResourceLimit, message);
    }
}

size_t ChunkBufferPool::made() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->made;
}

}  // namespace ordwick
