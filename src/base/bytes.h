// Little-endian reads and writes, checked arithmetic and lowercase hex: the one
// place each of these lives.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ordwick {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;
using MutableByteSpan = std::span<uint8_t>;
using Digest = std::array<uint8_t, 32>;

// ---- little-endian --------------------------------------------------------

// Unaligned loads and stores; the byte swap vanishes on little-endian hosts.
template <typename T>
inline T load_le(const uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    if constexpr (std::endian::native == std::endian::big)
        value = std::byteswap(value);
    return value;
}
inline uint16_t load_u16le(const uint8_t* p) {
    return load_le<uint16_t>(p);
}
inline uint32_t load_u32le(const uint8_t* p) {
    return load_le<uint32_t>(p);
}
inline uint64_t load_u64le(const uint8_t* p) {
    return load_le<uint64_t>(p);
}

template <typename T>
inline void store_le(uint8_t* p, T value) {
    if constexpr (std::endian::native == std::endian::big)
        value = std::byteswap(value);
    std::memcpy(p, &value, sizeof(T));
}
inline void store_u16le(uint8_t* p, uint16_t v) {
    store_le(p, v);
}
inline void store_u32le(uint8_t* p, uint32_t v) {
    store_le(p, v);
}
inline void store_u64le(uint8_t* p, uint64_t v) {
    store_le(p, v);
}

// Appends little-endian fields to a growing byte buffer.
class ByteWriter {
  public:
    ByteWriter() = default;
    explicit ByteWriter(Bytes initial) : out_(std::move(initial)) {}

    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v) { append_le(v); }
    void u32(uint32_t v) { append_le(v); }
    void u64(uint64_t v) { append_le(v); }
    void i32(int32_t v) { append_le(static_cast<uint32_t>(v)); }
    void i64(int64_t v) { append_le(static_cast<uint64_t>(v)); }
    void bytes(ByteSpan data) { out_.insert(out_.end(), data.begin(), data.end()); }
    void text(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
    void zeros(size_t n) { out_.insert(out_.end(), n, 0); }
    // Zero bytes up to the next multiple of `alignment` (a power of two).
    void pad_to(size_t alignment) {
        size_t rem = out_.size() % alignment;
        if (rem != 0)
            zeros(alignment - rem);
    }
    size_t size() const { return out_.size(); }
    Bytes& buffer() { return out_; }
    Bytes take() { return std::move(out_); }

  private:
    template <typename T>
    void append_le(T v) {
        uint8_t tmp[sizeof(T)];
        store_le(tmp, v);
        out_.insert(out_.end(), tmp, tmp + sizeof(T));
    }
    Bytes out_;
};

// Reads little-endian fields from a bounded buffer; every read checks the bounds.
class ByteReader {
  public:
    explicit ByteReader(ByteSpan data) : data_(data) {}

    size_t position() const { return pos_; }
    size_t remaining() const { return data_.size() - pos_; }
    bool has(size_t n) const { return n <= remaining(); }
    std::optional<uint8_t> u8() { return take<uint8_t>(); }
    std::optional<uint16_t> u16() { return take<uint16_t>(); }
    std::optional<uint32_t> u32() { return take<uint32_t>(); }
    std::optional<uint64_t> u64() { return take<uint64_t>(); }
    std::optional<ByteSpan> bytes(size_t n) {
        if (!has(n))
            return std::nullopt;
        ByteSpan s = data_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    bool skip(size_t n) {
        if (!has(n))
            return false;
        pos_ += n;
        return true;
    }

  private:
    template <typename T>
    std::optional<T> take() {
        if (!has(sizeof(T)))
            return std::nullopt;
        T v = load_le<T>(data_.data() + pos_);
        pos_ += sizeof(T);
        return v;
    }
    ByteSpan data_;
    size_t pos_ = 0;
};

// ---- checked arithmetic ---------------------------------------------------
// Overflow fails with ResourceLimit and the caller's message, which names the
// quantity and ends in "overflow".

inline Result<uint64_t> checked_add(uint64_t a, uint64_t b, const char* overflow_message) {
    uint64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return fail(WriterErrorKind::ResourceLimit, overflow_message);
    return r;
}
inline Result<uint64_t> checked_mul(uint64_t a, uint64_t b, const char* overflow_message) {
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r))
        return fail(WriterErrorKind::ResourceLimit, overflow_message);
    return r;
}
inline Result<uint64_t> checked_sub(uint64_t a, uint64_t b, const char* overflow_message) {
    if (b > a)
        return fail(WriterErrorKind::ResourceLimit, overflow_message);
    return a - b;
}
// Adds `b` to `total` in place.
inline Status add_to(uint64_t& total, uint64_t b, const char* overflow_message) {
    if (__builtin_add_overflow(total, b, &total)) {
        return fail(WriterErrorKind::ResourceLimit, overflow_message);
    }
    return {};
}
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
// `a - b`, or 0 when `b` exceeds `a`: what is left of a budget after a use.
inline uint64_t saturating_sub(uint64_t a, uint64_t b) {
    return a > b ? a - b : 0;
}
inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
// Rounds `value` up to a multiple of `alignment` (a power of two).
inline Result<uint64_t> checked_align_up(uint64_t value, uint64_t alignment,
                                         const char* overflow_message) {
    uint64_t mask = alignment - 1;
    uint64_t r;
    if (__builtin_add_overflow(value, mask, &r))
        return fail(WriterErrorKind::ResourceLimit, overflow_message);
    return r & ~mask;
}

// ---- hex ------------------------------------------------------------------

// The value of one hex digit, or -1; upper case counts unless `lowercase_only`.
int hex_digit_value(char c, bool lowercase_only = false);
std::string to_hex(ByteSpan bytes);
// Exactly 16 lowercase digits, zero-padded.
std::string hex_u64(uint64_t value);
// Parses exactly 2 × out.size() hexadecimal digits (either case) into `out`.
bool parse_hex(std::string_view text, MutableByteSpan out);
// Parses a 64-digit digest; only lowercase digits are accepted when `lowercase_only`.
std::optional<Digest> parse_digest_hex(std::string_view text, bool lowercase_only);
// Parses exactly 16 hexadecimal digits.
std::optional<uint64_t> parse_hex_u64(std::string_view text);

}  // namespace ordwick
