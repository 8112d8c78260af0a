// Bounded streaming LZ4 decoding into a hashed 64 KiB ring.
#include "import/nso_lz4.h"

#include <algorithm>
#include <cstring>

#include "base/checksum.h"
#include "import/import_limits.h"

namespace ordwick {

namespace {

constexpr size_t kBufferBytes = 64 * 1024;
constexpr uint64_t kRingBytes = 64 * 1024;

std::unexpected<WriterError> lz4_invalid(const char* message) {
    return std::unexpected(invalid_input_error(message));
}

std::unexpected<WriterError> input_ended() {
    return std::unexpected(io_error(IoError::unexpected_eof()));
}

// The most recent 64 KiB of output; every byte is hashed once the ring position
// has passed it, so nothing is overwritten before it reached SHA-256.
class RingOutput {
  public:
    explicit RingOutput(uint64_t expected) : ring_(kRingBytes), expected_(expected) {}

    uint64_t position() const { return position_; }
    uint64_t room() const { return expected_ - position_; }
    // The contiguous ring space at the position, at most `want` bytes.
    MutableByteSpan area(uint64_t want) {
        size_t at = static_cast<size_t>(position_ % kRingBytes);
        size_t n = static_cast<size_t>(std::min({want, room(), kRingBytes - at}));
        return MutableByteSpan(ring_.data() + at, n);
    }
    void advance(size_t n) {
        position_ += n;
        if (position_ % kRingBytes == 0)
            hasher_.update(ring_);
    }
    // Copies `length` bytes starting `distance` bytes back (1 <= distance <=
    // position, distance < 64 KiB), repeating recent bytes when they overlap.
    Status copy_match(uint64_t distance, uint64_t length, const CancelToken& cancel) {
        while (length > 0) {
            OW_TRY(check_import_cancelled(cancel));
            if (room() == 0)
                return lz4_invalid("LZ4 expansion exceeds NSO segment");
            uint64_t from = (position_ - distance) % kRingBytes;
            // No piece is longer than the distance, so it never reads bytes it
            // writes itself; every byte it reads is still in the ring.
            MutableByteSpan to = area(std::min({length, distance, kRingBytes - from}));
            std::memmove(to.data(), ring_.data() + from, to.size());
            advance(to.size());
            length -= to.size();
        }
        return {};
    }
    Digest finish() {
        hasher_.update(ByteSpan(ring_.data(), static_cast<size_t>(position_ % kRingBytes)));
        return hasher_.finish();
    }

  private:
    std::vector<uint8_t> ring_;
    uint64_t expected_;
    uint64_t position_ = 0;
    Sha256 hasher_;
};

Result<std::optional<uint8_t>> next(SegmentReader& reader) {
    auto byte = reader.next_byte();
    if (!byte)
        return std::unexpected(io_error(byte.error()));
    return *byte;
}

Result<uint8_t> required_byte(SegmentReader& reader) {
    std::optional<uint8_t> byte = OW_TRY(next(reader));
    if (!byte)
        return input_ended();
    return *byte;
}

// A token nibble extended by the length bytes that follow a nibble of 15.
Result<uint64_t> sequence_length(SegmentReader& reader, uint8_t nibble, uint64_t expected) {
    uint64_t length = nibble;
    if (nibble != 15)
        return length;
    while (true) {
        uint8_t byte = OW_TRY(required_byte(reader));
        if (__builtin_add_overflow(length, uint64_t{byte}, &length))
            return lz4_invalid("LZ4 length overflow");
        if (length > expected)
            return lz4_invalid("LZ4 length exceeds segment budget");
        if (byte != 255)
            return length;
    }
}

Status copy_literals(SegmentReader& reader, RingOutput& out, uint64_t length,
                     const CancelToken& cancel) {
    while (length > 0) {
        OW_TRY(check_import_cancelled(cancel));
        if (out.room() == 0) {
            // The next literal would pass the expected size; the input is read
            // first, so an input that ends here is reported as such.
            OW_TRY(required_byte(reader));
            return lz4_invalid("LZ4 expansion exceeds NSO segment");
        }
        MutableByteSpan to = out.area(length);
        auto got = reader.read(to);
        if (!got)
            return std::unexpected(io_error(got.error()));
        if (*got == 0)
            return input_ended();
        out.advance(*got);
        length -= *got;
    }
    return {};
}

}  // namespace

SegmentReader::SegmentReader(ByteSource& source, uint64_t limit)
    : source_(source), unread_(limit), buffer_(kBufferBytes) {}

IoResult<bool> SegmentReader::refill() {
    if (unread_ == 0)
        return false;
    size_t want = static_cast<size_t>(std::min<uint64_t>(unread_, buffer_.size()));
    IoResult<size_t> got = source_.read(MutableByteSpan(buffer_.data(), want));
    if (!got)
        return std::unexpected(got.error());
    if (*got == 0)
        return std::unexpected(IoError::unexpected_eof());  // the file ended inside the segment
    unread_ -= *got;
    begin_ = 0;
    end_ = *got;
    return true;
}

IoResult<std::optional<uint8_t>> SegmentReader::next_byte() {
    if (begin_ == end_) {
        bool more = OW_TRY(refill());
        if (!more)
            return std::optional<uint8_t>{};
    }
    return std::optional<uint8_t>{buffer_[begin_++]};
}

IoResult<size_t> SegmentReader::read(MutableByteSpan out) {
    if (out.empty())
        return 0;
    if (begin_ == end_) {
        bool more = OW_TRY(refill());
        if (!more)
            return 0;
    }
    size_t n = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buffer_.data() + begin_, n);
    begin_ += n;
    return n;
}

Result<Digest> lz4_decompress_block(SegmentReader& reader, uint64_t expected_size,
                                    const CancelToken& cancel) {
    RingOutput out(expected_size);
    bool any_match = false;
    uint64_t last_match_start = 0;
    while (true) {
        OW_TRY(check_import_cancelled(cancel));
        uint8_t token = OW_TRY(required_byte(reader));
        uint64_t literals = OW_TRY(sequence_length(reader, token >> 4, expected_size));
        OW_TRY(copy_literals(reader, out, literals, cancel));

        std::optional<uint8_t> low = OW_TRY(next(reader));
        if (!low) {
            // The block ends with this sequence's literals.
            if (literals < std::min<uint64_t>(expected_size, 5) ||
                (any_match && expected_size - last_match_start < 12)) {
                return lz4_invalid("invalid final LZ4 sequence");
            }
            if (out.position() != expected_size)
                return lz4_invalid("NSO decoded segment length mismatch");
            return out.finish();
        }
        uint8_t high = OW_TRY(required_byte(reader));
        uint64_t distance = uint64_t{*low} | uint64_t{high} << 8;
        if (distance == 0 || distance > out.position())
            return lz4_invalid("invalid LZ4 back reference");

        last_match_start = out.position();
        any_match = true;
        uint64_t match = OW_TRY(sequence_length(reader, token & 15, expected_size));
        if (__builtin_add_overflow(match, uint64_t{4}, &match))
            return lz4_invalid("LZ4 match overflow");
        OW_TRY(out.copy_match(distance, match, cancel));
    }
}

}  // namespace ordwick
