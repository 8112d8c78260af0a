// Byte sources that can also be positioned: the readers under every source
// window, the opened source handle, and the form section readers take.
#pragma once

#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/reader.h"
#include "base/virtual_source.h"

namespace ordwick {

// A seek target: an absolute offset, or a signed distance from the end or
// from the current position.
struct SeekFrom {
    enum class Origin : uint8_t { Start, End, Current };
    Origin origin = Origin::Start;
    uint64_t offset = 0;  // from the start
    int64_t delta = 0;    // from the end or the current position

    static SeekFrom start(uint64_t offset) { return {Origin::Start, offset, 0}; }
    static SeekFrom end(int64_t delta) { return {Origin::End, 0, delta}; }
    static SeekFrom current(int64_t delta) { return {Origin::Current, 0, delta}; }
};

// Resolves a target against a size and a position: none when the sum is
// negative or does not fit in u64.
std::optional<uint64_t> resolve_seek(SeekFrom target, uint64_t size, uint64_t position);

class SeekableSource : public ByteSource {
  public:
    // Moves the position; returns the new absolute position.
    virtual IoResult<uint64_t> seek(SeekFrom target) = 0;
};

// Bytes in memory, owned or viewed; positions past the end read nothing.
class MemorySeekableSource final : public SeekableSource {
  public:
    explicit MemorySeekableSource(Bytes data) : owned_(std::move(data)), view_(owned_) {}
    // Views bytes that the caller keeps alive for longer than this source.
    explicit MemorySeekableSource(ByteSpan view) : view_(view) {}
    MemorySeekableSource(const MemorySeekableSource&) = delete;
    MemorySeekableSource& operator=(const MemorySeekableSource&) = delete;

    IoResult<size_t> read(MutableByteSpan buffer) override;
    IoResult<uint64_t> seek(SeekFrom target) override;

  private:
    Bytes owned_;
    ByteSpan view_;
    uint64_t position_ = 0;
};

// An opened source path (a registered virtual source or a file).
class SourceHandle final : public SeekableSource {
  public:
    explicit SourceHandle(SourceReader reader) : reader_(std::move(reader)) {}

    IoResult<size_t> read(MutableByteSpan buffer) override { return reader_.read(buffer); }
    IoResult<uint64_t> seek(SeekFrom target) override;
    SourceReader& reader() { return reader_; }
    const SourceReader& reader() const { return reader_; }

  private:
    SourceReader reader_;
};

// The declared length of a virtual source, or the file's current size.
IoResult<uint64_t> source_length(const SourceReader& handle);
// The handle's own seek; a virtual source fails with "seek before the start" for
// a negative or overflowing target and allows positions past its end.
IoResult<uint64_t> seek_source_handle(SourceReader& handle, SeekFrom target);

}  // namespace ordwick
