// Source windows: bounded positioned reads and fallible buffer reservation.
#include "native/source_window.h"

#include <cstdio>
#include <new>
#include <stdexcept>

namespace ordwick {

// Gives parsers positioned reads that are checked against a declared length before the source is
// touched. A window either owns its reader or borrows one, and access goes through a plain pointer
// in both cases; moving an owning window keeps that pointer valid because the reader itself stays
// where it is on the heap. Bounded reads build on this by checking a limit, reserving the buffer
// and then filling it. Failures come back as parse errors, except in the field readers, which
// throw.
SourceWindow::SourceWindow(std::unique_ptr<SeekableSource> reader, uint64_t length)
    : length(length), owned_(std::move(reader)), reader_(owned_.get()) {}

// The owning pointer stays empty, so destroying the window leaves the caller's reader alone.
SourceWindow::SourceWindow(SeekableSource& reader, uint64_t length)
    : length(length), reader_(&reader) {}

SourceWindow new_source_window(SourceReader handle, uint64_t length) {
    return SourceWindow(std::make_unique<SourceHandle>(std::move(handle)), length);
}

SourceWindow new_source_window(std::unique_ptr<SeekableSource> reader, uint64_t length) {
    return SourceWindow(std::move(reader), length);
}

SourceWindow new_source_window(SeekableSource& borrowed, uint64_t length) {
    return SourceWindow(borrowed, length);
}

std::string hex_prefixed(uint64_t value) {
    // The longest result is "0x", 16 digits and the terminator, 19 bytes in all.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

ParseResult<void> read_range_at(SourceWindow& window, uint64_t offset, MutableByteSpan buffer) {
    uint64_t n = buffer.size();
    uint64_t end;
    // A wrapped end would look small and pass the length check below, so overflow is ruled out
    // first.
    if (__builtin_add_overflow(offset, n, &end)) {
        return std::unexpected(parse_invalid("read range overflows"));
    }
    // The end is exclusive: in a window of 0x100 bytes, 16 bytes at 0xf0 fit and 17 do not.
    if (end > window.length) {
        return std::unexpected(parse_truncated("read of " + std::to_string(n) + " bytes at " +
                                               hex_prefixed(offset) + " exceeds source size " +
                                               hex_prefixed(window.length)));
    }
    if (auto seeked = window.reader().seek(SeekFrom::start(offset)); !seeked) {
        return std::unexpected(parse_io_error(seeked.error()));
    }
    if (auto done = read_exact(window.reader(), buffer); !done) {
        return std::unexpected(parse_io_error(done.error()));
    }
    // Counted only once the whole buffer is filled, so a failed read adds nothing even if some
    // bytes arrived.
    window.bytes_read += n;
    return {};
}

ParseResult<void> reserve_zeroed(Bytes& buffer, uint64_t size, std::string_view label) {
    try {
        // The vector reports a failed allocation and a size beyond its maximum with different
        // exceptions; both become the same ResourceLimit error.
        buffer.assign(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc&) {
        return std::unexpected(parse_resource_limit("unable to reserve " + std::string(label)));
    } catch (const std::length_error&) {
        return std::unexpected(parse_resource_limit("unable to reserve " + std::string(label)));
    }
    return {};
}

ParseResult<Bytes> read_bounded_range(SourceWindow& window, uint64_t offset, uint64_t length,
                                      uint64_t limit, std::string_view label) {
    // The limit is tested before anything is allocated, so an oversized length costs no memory. A
    // length equal to the limit is accepted.
    if (length > limit) {
        return std::unexpected(parse_resource_limit(std::string(label) + " is " +
                                                    std::to_string(length) + " bytes, above the " +
                                                    std::to_string(limit) + "-byte limit"));
    }
    Bytes buffer;
    OW_TRY(reserve_zeroed(buffer, length, label));
    OW_TRY(read_range_at(window, offset, buffer));
    return buffer;
}

namespace {

template <typename T>
T le_at(ByteSpan bytes, size_t offset) {
    // The offset is compared first so that the subtraction can't wrap below zero, and no sum is
    // formed that could overflow. In a 10-byte slice at offset 8, two bytes remain: a 16-bit field
    // is read, a 32-bit one throws.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
        throw std::out_of_range("little-endian field read outside its slice");
    }
    return load_le<T>(bytes.data() + offset);
}

}  // namespace

uint16_t le_u16_at(ByteSpan bytes, size_t offset) {
    return le_at<uint16_t>(bytes, offset);
}
uint32_t le_u32_at(ByteSpan bytes, size_t offset) {
    return le_at<uint32_t>(bytes, offset);
}
uint64_t le_u64_at(ByteSpan bytes, size_t offset) {
    return le_at<uint64_t>(bytes, offset);
}

}  // namespace ordwick
