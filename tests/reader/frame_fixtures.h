// Zstandard frames for reader tests: frames made by the library, and frames
// assembled by hand to carry a chosen window, size declaration or fault.
#pragma once

#include <zstd.h>

#include <cstdint>

#include "base/bytes.h"

namespace ordwick::write_testing {

// One frame by the library (level 3, content size declared).
inline Bytes zstd_frame(ByteSpan content) {
    Bytes out(ZSTD_compressBound(content.size()));
    const size_t n = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3);
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}

struct FrameShape {
    unsigned window_log = 20;     // the window the frame header declares
    bool declare_size = true;     // a 4-byte frame content size field
    bool single_segment = false;  // the window is the content size (no window descriptor)
};

inline void append_frame_header(Bytes& out, const FrameShape& shape, uint32_t declared) {
    const uint8_t magic[4] = {0x28, 0xB5, 0x2F, 0xFD};
    out.insert(out.end(), magic, magic + 4);
    uint8_t descriptor = shape.declare_size ? 0x80 : 0x00;  // content size field of 4 bytes
    if (shape.single_segment)
        descriptor |= 0x20;
    out.push_back(descriptor);
    if (!shape.single_segment)
        out.push_back(static_cast<uint8_t>((shape.window_log - 10) << 3));
    if (shape.declare_size) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(declared >> (8 * i)));
    }
}

// Block header: last-block bit, type (0 raw, 2 compressed), size.
inline void append_block_header(Bytes& out, uint32_t size, uint32_t type) {
    const uint32_t header = (size << 3) | (type << 1) | 1;
    for (int i = 0; i < 3; ++i)
        out.push_back(static_cast<uint8_t>(header >> (8 * i)));
}

// A frame whose single raw block holds the first `block_bytes` bytes of
// `content` (all of it by default) while the header declares content.size().
// `content` is at most 128 KiB.
inline Bytes raw_block_frame(ByteSpan content, const FrameShape& shape,
                             size_t block_bytes = SIZE_MAX) {
    const size_t n = block_bytes == SIZE_MAX ? content.size() : block_bytes;
    Bytes out;
    append_frame_header(out, shape, static_cast<uint32_t>(content.size()));
    append_block_header(out, static_cast<uint32_t>(n), 0);
    out.insert(out.end(), content.begin(), content.begin() + static_cast<ptrdiff_t>(n));
    return out;
}

// A well-formed frame of `declared` bytes whose compressed block cannot be
// decoded: its literals refer to a Huffman table that was never sent.
inline Bytes corrupt_block_frame(uint32_t declared) {
    Bytes out;
    append_frame_header(out, FrameShape{}, declared);
    append_block_header(out, 10, 2);
    out.insert(out.end(), 10, 0xFF);
    return out;
}

}  // namespace ordwick::write_testing
